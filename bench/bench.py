#!/usr/bin/env python3
"""Benchmarks the stub operation against cp -r and rsync -aX on the same files between the
same places, on local volumes, on GlusterFS, and on GlusterFS a network away (every packet
delayed). The stub run syncs every copy before it marks its live file, so its peers are
the durable ones: cp -r followed by sync -f, and rsync -aX --fsync; the unsynced forms
of all three are shown beside them for reference. Run it through bench/run.sh, which
builds what it needs and gives it a private mount namespace."""

import argparse
import contextlib
import datetime
import os
import platform
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "out", "bin", "tarn-stubber")
LIST_READ = os.path.join(ROOT, "build", "tarn-bench-list-read")
GFAPI_FLOOR = os.path.join(ROOT, "build", "tarn-bench-gfapi-floor")
LOCAL_FLOOR = os.path.join(ROOT, "build", "tarn-bench-local-floor")
# Calls in flight for the bare gfapi copy: as many as a stub run's window on GlusterFS, and
# a few, which moves 1 MiB files faster (64 whole-file writes at once only contend).
FLOOR_THREADS = (4, 64)
# The bare local steps' variants: threads a collect file, one as a worker alone and as many
# as a worker and its helpers use on this machine's cores; and those threads taking every
# collect file's files through each step together, with two syncs of the file system for
# the whole run ("shared").
LOCAL_FLOOR_THREADS = (1, max(2, os.cpu_count() or 1))
LOCAL_FLOOR_VARIANTS = (*map(str, LOCAL_FLOOR_THREADS), f"{LOCAL_FLOOR_THREADS[-1]} shared")

# name: (collect files, files per collect file, bytes per file)
SETS = {
    "large": (4, 50, 1 << 20),
    "small": (4, 500, 4096),
    "one": (1, 2000, 4096),
    "many": (1000, 10, 4096),
}
# Under network delay each small file costs cp several round trips: only the one-list set.
DELAYED_SETS = ("one",)
DELAY_MS = 1
NETNS = "tarn-bench-delay"
DELAYED_NETWORK = os.path.join(ROOT, "scripts", "delayed-network.sh")
NET_DELAY = os.path.join(ROOT, "build", "tarn-net-delay")
LONG_LIST = 100_000
SCRATCH = "/var/lib/tarn-bench"


class Volumes:
    """Where the three volumes are, as directories of this machine, and the core
    library's settings that reach them by name."""

    def __init__(self, backend, live, backup, snapshot, env, inside=()):
        self.backend, self.live, self.backup, self.snapshot = backend, live, backup, snapshot
        self.env = dict(os.environ, **env)
        self.inside = list(inside)  # the command prefix that runs a tool a network away


@contextlib.contextmanager
def scratch_filesystem():
    """A fresh ext4 file system (with the journal that mkfs gives it) on a sparse image,
    mounted at SCRATCH for one backend's runs. Creating files soon after many were deleted
    costs several times more on some file systems (a journal-less ext4 scans past every
    recently freed inode), so on a shared file system the figures would depend on what ran
    before; on a fresh one every tool meets the same empty file system. The loop device
    does direct I/O, so that the image's own pages do not double the page cache."""
    image = SCRATCH + ".img"
    os.makedirs(SCRATCH, exist_ok=True)
    if os.path.ismount(SCRATCH):
        raise SystemExit(f"{SCRATCH} is in use (another bench run?)")
    try:
        with open(image, "xb") as f:
            f.truncate(32 << 30)
    except FileExistsError:
        raise SystemExit(f"{image} exists: another bench run is using it, or one was killed "
                         "before it could remove it (then remove it)")
    try:
        # Inode tables and journal written now: left to the kernel's background pass after
        # mounting, they compete with the first set's writes.
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image],
                       check=True)
        device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image],
                                check=True, capture_output=True, text=True).stdout.strip()
        try:
            subprocess.run(["mount", device, SCRATCH], check=True)
            try:
                yield SCRATCH
            finally:
                subprocess.run(["umount", SCRATCH], check=True)
        finally:
            subprocess.run(["losetup", "--detach", device], check=True)
    finally:
        os.unlink(image)


def local_volumes(scratch):
    root = scratch + "/local"
    for name in ("live", "backup", ".snaps/livesnap"):
        os.makedirs(os.path.join(root, name))
    return Volumes("local", root + "/live", root + "/backup", root + "/.snaps/livesnap",
                   {"TARNCORE_BACKEND": "local", "TARNCORE_LOCAL_ROOT": root, "TARNCORE_LOG": "stderr"})


def gluster_volumes(state, inside=()):
    """The test cluster's volumes; with `inside`, glusterd, the bricks and the FUSE clients
    run in the delayed network namespace, and so does every tool."""
    subprocess.run([*inside, os.path.join(ROOT, "scripts", "gluster-test-cluster.sh"), "start", state],
                   check=True, env=dict(os.environ, TARN_CLUSTER_DEFAULT_OPTIONS="1"))
    mnt = state + "/mnt"
    return Volumes("glusterfs", mnt + "/live", mnt + "/backup", mnt + "/livesnap",
                   {"TARNCORE_BACKEND": "glusterfs", "TARNCORE_GLUSTER_SERVER": socket.gethostname(),
                    "TARNCORE_GLUSTERD_DIR": state + "/glusterd", "TARNCORE_LOG": "stderr"}, inside)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_set(v, name, lists, per_list, size, rounds):
    """The files of a data set in the live volume and its snapshot, and for each round r three
    containers, lists/<name>r<r>, lists/<name>r<r>n (for the run without sync) and
    lists/<name>r<r>c (for the cold-cache run), with collect files of their own, so that
    every stub run copies to fresh targets."""
    collect = {l: [f"/bench/{name}/d{l}/f{i}" for i in range(per_list)] for l in range(lists)}
    for paths in collect.values():
        for path in paths:
            data = os.urandom(size)
            write_file(v.live + path, data)
            write_file(v.snapshot + path, data)
    for run in (f"r{r}{tag}" for r in range(rounds) for tag in ("", "n", "c")):
        container = []
        for l, paths in collect.items():
            write_file(f"{v.live}/lists/{name}{l}{run}-1", ("\n".join(paths) + "\n").encode())
            container.append(f"lists/{name}{l}{run}-1")
        write_file(f"{v.live}/lists/{name}{run}", ("\n".join(container) + "\n").encode())


def timed(command, env, inside=()):
    """Wall time and peak resident memory (MiB) of one run of `command`."""
    with tempfile.NamedTemporaryFile("r") as peak:
        started = time.monotonic()
        result = subprocess.run([*inside, "/usr/bin/time", "-f", "%M", "-o", peak.name] + command, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        elapsed = time.monotonic() - started
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed: {result.stderr[-2000:]}")
        return elapsed, int(peak.read().split()[-1]) / 1024


def remove_children(directory, names):
    for name in names:
        shutil.rmtree(os.path.join(directory, name), ignore_errors=True)


def drop_client_cache(directory):
    """Drops what the FUSE client's page cache holds of the files under `directory`: a
    stub run reads the snapshot from the bricks each time, and cp and rsync must as well,
    not from what the kernel kept of the previous round (the bricks' own caches stay warm
    for every tool)."""
    for parent, _, names in os.walk(directory):
        for name in names:
            fd = os.open(os.path.join(parent, name), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def drop_caches():
    """Written out, then dropped: the next run reads every file from the disk, as a stub run
    meets a snapshot's files that nobody read lately."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def undo_second_half(v, name, lists, per_list, rsync_target):
    """The state that a run which failed half-way leaves: the second half of each collect
    file's files has neither copy nor marks (the stub's), or no copy (rsync's)."""
    for l in range(lists):
        for i in range(per_list // 2, per_list):
            path = f"/bench/{name}/d{l}/f{i}"
            target = os.getxattr(v.live + path, "trusted.riridized.uuid").decode()
            os.unlink(v.backup + "/" + target)
            for attribute in ("trusted.farstow.mtime", "trusted.riridized.uuid"):
                os.removexattr(v.live + path, attribute)
            os.unlink(f"{rsync_target}/d{l}/f{i}")


def run_set(v, name, rounds):
    """Each tool copies the set once a round, into targets that no earlier run used, with
    the dirty pages of earlier runs written out first. A run's copies are removed after
    it (uncounted) so that the page cache stays the same size from run to run: on a VM,
    pages that the guest never touched before are slow to fill."""
    lists, per_list, size = SETS[name]
    files, total = lists * per_list, lists * per_list * size
    source = f"{v.snapshot}/bench/{name}"

    def stub(run, env=()):
        return ([*env, HOST, "-q", "stub", "live", "backup", f"lists/{name}{run}"],
                [f"{name}{l}{run}" for l in range(lists)])

    def cp(r, sync):
        target = f"{v.backup}/cp-{name}{r}"
        command = f"cp -r '{source}' '{target}'" + (f" && sync -f '{target}'" if sync else "")
        return ["sh", "-c", command], [f"cp-{name}{r}"]

    def rsync(r, sync):
        return (["rsync", "-aX", *(["--fsync"] if sync else []), source + "/", f"{v.backup}/rsync-{name}{r}/"],
                [f"rsync-{name}{r}"])

    tools = {
        "stub": lambda r: stub(f"r{r}"),
        "cp+sync": lambda r: cp(r, True),
        "rsync-fsync": lambda r: rsync(r, True),
        "stub-nosync": lambda r: stub(f"r{r}n", ["env", "TARNCORE_SYNC_COPIES=off"]),
        "cp": lambda r: cp(r, False),
        "rsync": lambda r: rsync(r, False),
    }
    cold = {
        "stub-cold": lambda r: stub(f"r{r}c"),
        "cp+sync-cold": lambda r: cp(f"{r}c", True),
        "rsync-fsync-cold": lambda r: rsync(f"{r}c", True),
    }
    runs = {tool: [] for tool in [*tools, *cold]}

    def take_turns(tools, prepare, keep_last):
        order = list(tools)
        for r in range(rounds):
            for tool in order[r % len(order):] + order[:r % len(order)]:  # alternate who goes first
                command, outputs = tools[tool](r)
                prepare()
                runs[tool].append(timed(command, v.env, v.inside))
                if r < rounds - 1 or not keep_last:
                    remove_children(v.backup, outputs)

    def written_out():
        if v.backend == "glusterfs":
            drop_client_cache(source)
        os.sync()

    take_turns(tools, written_out, True)
    take_turns(cold, drop_caches, False)
    # Re-runs over sound copies, the usual answer to a failed run: the last round's stub
    # container again, and rsync over the last round's copy again. The live files' marks
    # name the copies of whichever stub form ran last; one untimed run makes them name the
    # stub's, as a first run leaves them.
    last = rounds - 1
    timed(stub(f"r{last}")[0], v.env, v.inside)
    for tool, (command, _) in (("stub-rerun", stub(f"r{last}")), ("rsync-fsync-rerun", rsync(last, True))):
        runs[tool] = []
        for _ in range(rounds):
            os.sync()
            runs[tool].append(timed(command, v.env, v.inside))
    # The same after a run that failed half-way: each round undoes the second half of
    # every collect file's copies, and the stub and rsync run again.
    runs["stub-half"], runs["rsync-fsync-half"] = [], []
    for _ in range(rounds):
        undo_second_half(v, name, lists, per_list, f"{v.backup}/rsync-{name}{last}")
        for tool, (command, _) in (("stub-half", stub(f"r{last}")), ("rsync-fsync-half", rsync(last, True))):
            os.sync()
            runs[tool].append(timed(command, v.env, v.inside))
    results = {}
    for tool, samples in runs.items():
        elapsed = statistics.median(s[0] for s in samples)
        results[tool] = {"seconds": elapsed, "mb_s": total / elapsed / 1e6, "files_s": files / elapsed,
                         "peak_mib": max(s[1] for s in samples)}
    check_copies(v, name, lists, per_list)
    return results


def check_copies(v, name, lists, per_list):
    """The last stub run left byte-identical copies and exact marks."""
    for l in (0, lists - 1):
        path = f"/bench/{name}/d{l}/f{per_list - 1}"
        target = os.getxattr(v.live + path, "trusted.riridized.uuid").decode()
        with open(v.snapshot + path, "rb") as a, open(v.backup + "/" + target, "rb") as b:
            if a.read() != b.read():
                raise RuntimeError(f"copy of {path} differs")


def long_list(v, whole_run):
    entries = [f"/bench/long/f{i}" for i in range(LONG_LIST)]
    write_file(v.live + "/lists/long-1", ("\n".join(entries) + "\n").encode())
    write_file(v.live + "/lists/long", b"lists/long-1\n")
    seconds = []
    for _ in range(3):
        out = subprocess.run([LIST_READ, "live", "lists/long-1"], env=v.env, check=True,
                             capture_output=True, text=True).stdout.split()
        assert int(out[0]) == LONG_LIST
        seconds.append(float(out[1]))
    result = {"list_read_s": statistics.median(seconds)}
    if whole_run:
        for e in entries:
            write_file(v.live + e, b"x")
            write_file(v.snapshot + e, b"x")
        remove_children(v.backup, ["long"])
        os.sync()
        result["whole_run_s"], result["peak_mib"] = timed([HOST, "-q", "stub", "live", "backup", "lists/long"], v.env)
        source, target = v.snapshot + "/bench/long", v.backup + "/long-peers"
        for tool, command in (("cp+sync", f"cp -r '{source}' '{target}' && sync -f '{target}'"),
                              ("rsync-fsync", f"rsync -aX --fsync '{source}/' '{target}/'")):
            os.sync()
            result[tool], _ = timed(["sh", "-c", command], v.env)
            remove_children(v.backup, ["long-peers"])
    return result


def floors_of(v, sets, rounds, variants, command, prepare=None):
    """Files a second, for each set, of a floor tool's copy of its files: the median of the
    rounds for each variant (`command(set, target, variant)` runs one, after the untimed
    `prepare(set, target)` where given), the best variant counting. Each run is timed whole,
    start-up and connections included, as the stub and its peers are. The tools print:
    files, variant, seconds."""
    floors = {}
    for name in sets:
        lists, per_list, _ = SETS[name]
        seconds = {variant: [] for variant in variants}
        for r in range(rounds[name]):
            for variant in variants:
                os.sync()
                target = f"floor-{name}{r}-{variant.replace(' ', '-')}"
                if prepare:
                    prepare(name, target)
                started = time.monotonic()
                out = subprocess.run(command(name, target, variant), env=v.env, check=True,
                                     capture_output=True, text=True).stdout.split()
                seconds[variant].append(time.monotonic() - started)
                assert int(out[0]) == lists * per_list
                remove_children(v.backup, [target])
        floors[name] = lists * per_list / min(statistics.median(s) for s in seconds.values())
    return floors


def gfapi_floor(v, sets, rounds, steps):
    """The bare gfapi copy of each set, the better of FLOOR_THREADS calls in flight: with
    `copy` read, create, write, fsync, close and nothing else, the most any copier through
    gfapi gets out of this machine; with `durable` also the stub's partial name with its
    source attribute, rename, two marks and directory syncs, the most that a copier which
    keeps the stub's promises gets."""
    return floors_of(v, sets, rounds, tuple(map(str, FLOOR_THREADS)),
                     lambda name, target, threads: gfapi_floor_command(v, name, target, threads, steps))


def gfapi_floor_command(v, name, target, threads, steps):
    return [*v.inside, GFAPI_FLOOR, v.env["TARNCORE_GLUSTER_SERVER"], "live", f"/bench/{name}", "backup",
            "/" + target, str(threads), steps]


def gfapi_rerun_floor(v, sets, rounds):
    """The checks of a re-run over sound copies done bare through gfapi (`check`: under a
    lock byte, the copy's source attribute, the source's version and its two marks, by
    path, nothing written), each over a fresh `durable` copy of the floor tool's own. The
    stub's re-run, which looks each file up once and reads its attributes through that
    handle, can beat these checks by path."""
    def copy(name, target):
        subprocess.run(gfapi_floor_command(v, name, target, FLOOR_THREADS[-1], "durable"), env=v.env, check=True,
                       capture_output=True)
    return floors_of(v, sets, rounds, tuple(map(str, FLOOR_THREADS)),
                     lambda name, target, threads: gfapi_floor_command(v, name, target, threads, "check"),
                     prepare=copy)


def local_floor(v, sets, rounds):
    """The stub's durable steps done bare on local volumes (a partial copy with its source
    attribute, one sync of the file system, the renames, one directory sync and two marks
    a file; the best of LOCAL_FLOOR_VARIANTS): the most that a copier which keeps the
    stub's promises gets out of this machine."""
    return floors_of(v, sets, rounds, LOCAL_FLOOR_VARIANTS, lambda name, target, variant: [
        LOCAL_FLOOR, f"{v.snapshot}/bench/{name}", f"{v.backup}/{target}", f"{v.live}/bench/{name}",
        *variant.split()])


def local_rerun_floor(v, sets, rounds):
    """The checks of a re-run over sound copies done bare on local volumes (`check`: under
    a lock byte, the copy's source attribute, the source's version and the live file's two
    marks, nothing written), each over a fresh copy of the floor tool's own: the most that
    a re-run which checks what the stub's re-run checks gets out of this machine."""
    def arguments(name, target):
        return [LOCAL_FLOOR, f"{v.snapshot}/bench/{name}", f"{v.backup}/{target}", f"{v.live}/bench/{name}"]

    def copy(name, target):
        subprocess.run([*arguments(name, target), str(LOCAL_FLOOR_THREADS[-1]), "shared"], env=v.env, check=True,
                       capture_output=True)
    return floors_of(v, sets, rounds, LOCAL_FLOOR_VARIANTS, lambda name, target, variant: [
        *arguments(name, target), *variant.split(), "check"], prepare=copy)


def floors_shown(floors, results):
    return "; ".join(f"{name} {floor:.0f} files/s, {floor / results[name]['cp+sync']['files_s']:.2f} x cp+sync, "
                     f"the stub makes {results[name]['stub']['files_s'] / floor:.0%} of it"
                     for name, floor in floors.items())


def rerun_floors_shown(floors, results):
    return "; ".join(f"{name} {floor:.0f} files/s, {floor / results[name]['rsync-fsync-rerun']['files_s']:.2f} x "
                     f"rsync -aX --fsync re-run, {floor / results[name]['stub']['files_s']:.1f} x the first stub "
                     f"run, the stub's re-run makes {results[name]['stub-rerun']['files_s'] / floor:.0%} of it"
                     for name, floor in floors.items())


def floor_text(backend, longrun, results):
    shown = floors_shown(longrun["floor"], results)
    if backend == "local":
        return ("the stub's durable steps done bare (`tarn-bench-local-floor`: partial copy with its "
                "source attribute, one syncfs, the renames, one directory sync and two marks a file, "
                f"the best of {' and '.join(map(str, LOCAL_FLOOR_THREADS))} threads a collect file and of "
                f"{LOCAL_FLOOR_THREADS[-1]} threads taking every collect file through each step together with "
                "two syncfs for the whole run, as a perfect group commit would; "
                "no target lookups, earlier marks or windows), median of the rounds: "
                f"{shown}.\n\nA re-run's checks done bare (`tarn-bench-local-floor ... check` over the "
                "floor tool's own fresh copy: a lock byte, the copy's source attribute, the source's "
                "fstatat and the live file's two marks a file, read by path, nothing written; the same "
                f"variants): {rerun_floors_shown(longrun['rerun_floor'], results)}")
    return (f"bare gfapi copy of each set (`tarn-bench-gfapi-floor`: read, create, write, fsync, close, "
            f"the better of {' and '.join(map(str, FLOOR_THREADS))} in flight, no partial name, rename or marks): "
            f"{shown}. With the stub's durable steps added (`durable`: partial name with its source attribute, "
            "rename once synced, two marks a file, directory syncs; no target lookups, earlier marks or windows): "
            f"{floors_shown(longrun['durable_floor'], results)}.\n\nA re-run's checks done bare "
            "(`tarn-bench-gfapi-floor ... check` over the floor tool's own fresh durable copy: a lock byte and its "
            "release, the copy's source attribute, the source's lstat and its two marks a file, by path, nothing "
            f"written; the same numbers in flight): {rerun_floors_shown(longrun['rerun_floor'], results)}")


def profiled_run(v, name, run):
    """The core library's call counts and times for one more stub run of the set."""
    lists = SETS[name][0]
    os.sync()
    result = subprocess.run([*v.inside, HOST, "-q", "stub", "live", "backup", f"lists/{name}r{run}"],
                            env=dict(v.env, TARNCORE_PROFILE="1"), capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"profiled run failed: {result.stderr[-2000:]}")
    rows = []
    for line in result.stderr.splitlines():
        fields = line.split()
        if line.startswith("tarncore profile:") and fields[2] != "operation":
            rows.append((fields[2], int(fields[3]), float(fields[5])))
    remove_children(v.backup, [f"{name}{l}r{run}" for l in range(lists)])
    return rows


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{os.cpu_count()} cores ({model}), {memory:.0f} GiB, Linux {platform.release()}"


# Each stub form against its peers: synced with synced, unsynced with unsynced; a re-run
# against the first run and against rsync's re-run.
PEERS = {"stub": ("cp+sync", "rsync-fsync"), "stub-nosync": ("cp", "rsync"),
         "stub-cold": ("cp+sync-cold", "rsync-fsync-cold"),
         "stub-rerun": ("stub", "rsync-fsync-rerun"), "stub-half": ("stub", "rsync-fsync-half")}


def ratios(tools, tool):
    """Stub speed over each peer's speed (above 1: stub is faster)."""
    return [tools[peer]["seconds"] / tools[tool]["seconds"] for peer in PEERS[tool]]


def profile_text(rows, files):
    """Calls a file and mean time a call, from the profiled run."""
    return ", ".join(f"{op} {calls / files:.1f} x {mean:.0f} us" if calls >= files / 2
                     else f"{op} {calls} calls in all x {mean:.0f} us" for op, calls, mean in rows)


def long_run_text(longrun):
    if "list_read_s" not in longrun:
        return ""
    text = f"long list ({LONG_LIST:,} entries): read in {longrun['list_read_s']:.3f} s"
    if "whole_run_s" in longrun:
        text += (f"; whole stub run {longrun['whole_run_s']:.1f} s (peak {longrun['peak_mib']:.1f} MiB), "
                 f"cp -r + sync -f {longrun['cp+sync']:.1f} s, rsync -aX --fsync {longrun['rsync-fsync']:.1f} s")
    return text


def print_table(backend, results, longrun):
    print(f"\n{backend}: median of the runs")
    print(f"{'set':<7}{'tool':<18}{'MB/s':>9}{'files/s':>10}{'peak MiB':>10}{'vs cp':>8}{'vs rsync':>10}")
    for name, tools in results.items():
        for tool, r in tools.items():
            shown = "".join(f"{x:>8.2f}" if i == 0 else f"{x:>10.2f}"
                            for i, x in enumerate(ratios(tools, tool))) if tool in PEERS else ""
            print(f"{name:<7}{tool:<18}{r['mb_s']:>9.1f}{r['files_s']:>10.0f}{r['peak_mib']:>10.1f}{shown}")
    if longrun.get("list_read_s"):
        print(long_run_text(longrun))
    print("one stub run of the one-list set, per file: " + profile_text(longrun["profile"], SETS["one"][1]))
    if "floor" in longrun:
        print(floor_text(backend, longrun, results))


def write_report(all_results, rounds, path):
    lines = [
        "# Benchmark results", "",
        f"Made by `bench/run.sh` on {datetime.date.today().isoformat()}: {machine()}.",
        f"Median of {rounds} alternating runs of each tool (3 under delay); speeds are of the "
        "whole run (MB/s and files per second); ratios are stub speed over the peer's speed "
        "(above 1: stub is faster). Peak memory is the largest resident set of a run.", "",
        "Sets: large, 200 files of 1 MiB in 4 collect files; small, 2,000 files of 4 KiB in 4 "
        "collect files; one, 2,000 files of 4 KiB in one collect file; many, 1,000 collect "
        "files of 10 files of 4 KiB (1,000 worker threads).",
        "`stub` syncs each copy to stable storage before it marks the live file (the default), "
        "so it is compared with the durable peers: `cp -r` followed by `sync -f` of the "
        "target, and `rsync -aX --fsync`. `stub-nosync` (`sync_copies = off`, unsafe) is "
        "compared with plain `cp -r` and `rsync -aX`, for reference only. `stub-rerun` runs "
        "the last stub container again over its sound copies; its ratios are against the "
        "first `stub` run (the \"vs cp\" column) and against `rsync-fsync-rerun`, rsync -aX "
        "--fsync run again over its own copy (the \"vs rsync\" column). `stub-half` runs it "
        "again after the second half of each collect file's copies and marks were undone, as "
        "a run that failed half-way leaves them, against the first `stub` run and against "
        "`rsync-fsync-half`, rsync -aX --fsync over its copy with the same files removed. The "
        "`-cold` rows are the durable tools again with the page cache dropped before each run "
        "(`echo 3 > /proc/sys/vm/drop_caches`), as a snapshot's files that nobody read lately "
        "are; the others run with the snapshot's files in the page cache.",
        "On local volumes the tools copy between the same directories; on GlusterFS between "
        "FUSE mounts of the same volumes. Each backend ran on a fresh ext4 file system "
        "(journal on, a direct-I/O loop device); every run wrote fresh targets after the "
        "dirty pages of earlier runs were written out. On GlusterFS the FUSE client's page "
        "cache of the snapshot's files was dropped before each run, so that cp and rsync "
        "read them from the bricks as a stub run does. A FUSE mount of GlusterFS has no "
        "syncfs: there `sync -f` writes the client's dirty pages to the bricks but asks for no "
        "fsync (the backup volume's profile counts none), so cp+sync on GlusterFS is not "
        "durable; rsync --fsync is.",
        f"`glusterfs, {DELAY_MS} ms delay`: glusterd, the bricks, the FUSE clients and every "
        f"tool run in a network namespace whose loopback holds each packet for {DELAY_MS} ms "
        "(`scripts/delayed-network.sh`), so a round trip takes twice that.", "",
    ]
    for backend, (results, longrun) in all_results.items():
        lines += [f"## {backend}", "",
                  "| set | tool | MB/s | files/s | peak MiB | vs cp | vs rsync |",
                  "|---|---|---:|---:|---:|---:|---:|"]
        for name, tools in results.items():
            for tool, r in tools.items():
                shown = "| " + " | ".join(f"{x:.2f}" for x in ratios(tools, tool)) + " |" if tool in PEERS else "| | |"
                lines.append(f"| {name} | {tool} | {r['mb_s']:.1f} | {r['files_s']:.0f} | {r['peak_mib']:.1f} {shown}")
        if longrun.get("list_read_s"):
            text = long_run_text(longrun)
            lines += ["", text[0].upper() + text[1:] + "."]
        lines += ["", "Where a small file's time goes: one more stub run of the one-list set with "
                  "`TARNCORE_PROFILE=1`, calls a file x mean time a call (calls of a window "
                  "overlap, so the times add up to more than the run): "
                  + profile_text(longrun["profile"], SETS["one"][1]) + ".", ""]
        if "floor" in longrun:
            text = floor_text(backend, longrun, results)
            lines += [text[0].upper() + text[1:] + ".", ""]
    lines += ["![stub speed over its peers](ratios.png)", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def chart(all_results, path):
    rows = []
    for backend, (results, _) in all_results.items():
        for name, tools in results.items():
            label = f"{backend.replace(', 1 ms delay', '+delay')}-{name}"
            rows.append(f"{label} " + " ".join(f"{r:.3f}" for r in ratios(tools, "stub") + ratios(tools, "stub-cold")))
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        data.write("\n".join(rows) + "\n")
    script = f"""set terminal png size 1200,480
set output '{path}'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'stub speed / peer speed'
set yrange [0:*]
set offsets 0, 0, 0.6, 0
set key top left
set grid ytics
set xtics rotate by -20
set title 'Synced stub runs against durable peers (above 1: stub is faster)'
plot '{data.name}' using 2:xtic(1) title 'stub / cp -r + sync -f', '' using 3 title 'stub / rsync -aX --fsync', \\
     '' using 4 title 'cold caches: stub / cp -r + sync -f', '' using 5 title 'cold caches: stub / rsync -aX --fsync', \\
     1 notitle lc rgb 'black'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.unlink(data.name)


def run_backend(backend, scratch, rounds_wanted):
    state = scratch + "/gluster"
    delayed = backend.endswith("delay")
    inside = [DELAYED_NETWORK, "run", NETNS] if delayed else []
    if delayed:
        subprocess.run([DELAYED_NETWORK, "start", NETNS, str(DELAY_MS)], check=True,
                       env=dict(os.environ, TARN_NET_DELAY=NET_DELAY))
    try:
        v = local_volumes(scratch) if backend == "local" else gluster_volumes(state, inside)
        try:
            sets = DELAYED_SETS if delayed else list(SETS)
            rounds = {name: rounds_wanted if name != "many" else max(1, rounds_wanted // 2) for name in sets}
            if delayed:
                rounds = {name: min(3, rounds_wanted) for name in sets}
            print(f"== {backend}: making the data sets", flush=True)
            for name in sets:  # one more round of "one" for the profiled run
                make_set(v, name, *SETS[name], rounds[name] + (name == "one"))
            results = {}
            for name in sets:
                print(f"== {backend}: {name}", flush=True)
                results[name] = run_set(v, name, rounds[name])
            longrun = None if delayed else long_list(v, whole_run=backend == "local")
            longrun = dict(longrun or {}, profile=profiled_run(v, "one", rounds["one"]))
            if backend == "local":
                longrun["floor"] = local_floor(v, sets, rounds)
                longrun["rerun_floor"] = local_rerun_floor(v, sets, rounds)
            else:
                longrun["floor"] = gfapi_floor(v, sets, rounds, "copy")
                longrun["durable_floor"] = gfapi_floor(v, sets, rounds, "durable")
                longrun["rerun_floor"] = gfapi_rerun_floor(v, sets, rounds)
            print_table(backend, results, longrun)
            return results, longrun
        finally:
            if backend != "local":
                subprocess.run([*inside, os.path.join(ROOT, "scripts", "gluster-test-cluster.sh"), "stop", state])
    finally:
        if delayed:
            subprocess.run([DELAYED_NETWORK, "stop", NETNS])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--backend", choices=["local", "glusterfs", "delayed", "all"], default="all",
                        help="delayed: GlusterFS a network away; all: the three in turn")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--report", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    args = parser.parse_args()
    with open("/run/gluster/shared_storage/livefs.json", "w") as f:
        f.write('{"livefsvolname": "live", "backupvolname": "backup", "nodes": []}\n')

    all_results = {}
    names = {"local": "local", "glusterfs": "glusterfs", "delayed": f"glusterfs, {DELAY_MS} ms delay"}
    for backend in names.values() if args.backend == "all" else [names[args.backend]]:
        with scratch_filesystem() as scratch:
            all_results[backend] = run_backend(backend, scratch, args.rounds)
    write_report(all_results, args.rounds, args.report)
    chart(all_results, os.path.join(os.path.dirname(args.report), "ratios.png"))
    print(f"\nwritten: {args.report}")


if __name__ == "__main__":
    main()
