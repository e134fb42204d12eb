#!/usr/bin/env python3
"""Power cuts at every point of a real stub run, and of a delete run: records the host program's calls (or, on
GlusterFS, the backup volume's bricks' calls) with strace, replays them on a model of what
a file system that honours fsync may keep, and checks after every call that changed or
synced the backup volume, or changed a live file's marks, that every marked live file
names a copy that survives complete, byte for byte the snapshot's version its mark
records, with its source attribute.

Runs as root in a private mount namespace of its own. Usage:
  powercut.py --host BUILD/tarn-stubber --skip-syncs BUILD/tests/libskip_syncs.so [--files N]
              [--backend glusterfs]   (with TARN_TEST_GLUSTER naming the test cluster)
With --controls only, the runs whose syncs are taken away, each of which must be caught.
"""
import argparse
import copy
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

TRACED = ("openat,openat2,mkdirat,copy_file_range,pwrite64,write,ftruncate,fsetxattr,fremovexattr,"
          "renameat2,renameat,linkat,unlinkat,fsync,fdatasync,syncfs,sync")
# What a brick does to its file system (its sockets' writev left out).
BRICK_CALLS = ("open,openat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,unlink,unlinkat,rmdir,"
               "pwrite64,pwritev,pwritev2,ftruncate,fsetxattr,lsetxattr,setxattr,fremovexattr,lremovexattr,"
               "removexattr,fsync,fdatasync,syncfs,sync")
CONFIG = '{"livefsvolname": "live", "backupvolname": "backup", "glustersnapname": "livesnap", "nodes": []}\n'


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def marks_of(path):
    names = os.listxattr(path)
    return {m: os.getxattr(path, m).decode() for m in model.MARKS if m in names}


def files_under(root):
    for directory, subdirectories, names in os.walk(root):
        if directory == root:
            subdirectories[:] = [d for d in subdirectories if not d.startswith(".glusterfs")]
        for name in names:
            path = os.path.join(directory, name)
            yield path, path[len(root):]


class Cluster:
    """Local volumes under one directory: the live volume, its snapshot, the backup."""

    replica_count = 1  # the backup volume's bricks a replica set
    arbiters = set()  # bricks that keep names and attributes, no data

    def __init__(self, root):
        self.live, self.snapshot, self.backup = (os.path.join(root, v) for v in ("live", ".snaps/livesnap", "backup"))
        for v in (self.live, self.snapshot, self.backup):
            os.makedirs(v)
        self.env = dict(os.environ, TARNCORE_BACKEND="local", TARNCORE_LOCAL_ROOT=root, TARNCORE_LOG="stderr")
        self.env.pop("TARNCORE_COPY_WINDOW", None)

    def add(self, path, data, mtime):
        write(self.live + path, data, mtime)
        write(self.snapshot + path, data, mtime)

    def list(self, name, paths):
        write(f"{self.live}/lists/{name}", "".join(p + "\n" for p in paths).encode())

    def marks(self):
        return {path: m for _, path in files_under(self.live) if (m := marks_of(self.live + path))}

    # What the model replays: the backup volume, and where the live files' marks are set.
    def models(self):
        volumes = [model.Volume(self.backup, lambda source: read(source))]
        live = {full: (self.live, path) for full, path in files_under(self.live)}
        return volumes, live, {(self.live, path): m for path, m in self.marks().items()}

    def traced(self, command, trace):
        return ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=" + TRACED, "-o", trace] + command

    def stop_tracing(self):
        pass

    def descriptor_prefix(self):
        return ""


class GlusterCluster(Cluster):
    """The test cluster's volumes through this machine's mounts; the calls recorded are
    those of the backup volume's bricks, and the live volume's for its marks."""

    def __init__(self, state):
        self.state = state
        mnt = state + "/mnt"
        self.live, self.snapshot, self.backup = mnt + "/live", mnt + "/livesnap", mnt + "/backup"
        for v in (self.live, self.snapshot, self.backup):
            empty(v)
        self.env = dict(os.environ, TARNCORE_BACKEND="glusterfs", TARNCORE_GLUSTER_SERVER=socket.gethostname(),
                        TARNCORE_GLUSTERD_DIR=state + "/glusterd", TARNCORE_LOG="stderr")
        self.env.pop("TARNCORE_COPY_WINDOW", None)
        self.tracer = None
        shape = read(state + "/shape").decode().strip() if os.path.exists(state + "/shape") else "single"
        self.replica_count = {"replicated": 2, "arbiter": 3}.get(shape, 1)
        if self.replica_count == 3:  # the last brick of each set
            self.arbiters = set(sorted(self.bricks("backup"))[2::3])

    def bricks(self, volume):
        found = {}
        for pid in os.listdir("/proc"):
            try:
                arguments = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
            except OSError:
                continue
            if b"--brick-name" in arguments:
                brick = arguments[arguments.index(b"--brick-name") + 1].decode()
                if os.path.basename(brick).rsplit("-", 1)[0] == volume and brick.startswith(self.state):
                    found[brick] = int(pid)
        return found

    def models(self):
        volumes = [model.Volume(b, lambda source: None) for b in sorted(self.bricks("backup"))]
        live, marks = {}, {}
        for brick in self.bricks("live"):
            for full, path in files_under(brick):
                gfid = str(uuid.UUID(bytes=os.getxattr(full, "trusted.gfid")))
                live[full] = live[f"{brick}/.glusterfs/{gfid[:2]}/{gfid[2:4]}/{gfid}"] = (brick, path)
                if m := marks_of(full):
                    marks[(brick, path)] = m
        return volumes, live, marks

    def traced(self, command, trace):
        pids = sorted(self.bricks("backup").values()) + sorted(self.bricks("live").values())
        self.tracer = subprocess.Popen(["strace", "-f", "-qq", "-y", "-s", "256", "-e", "trace=" + BRICK_CALLS,
                                        "-o", trace] + [a for p in pids for a in ("-p", str(p))])
        deadline = time.monotonic() + 30
        while not all(traced_whole(p) for p in pids):
            if time.monotonic() > deadline:
                raise SystemExit("strace did not attach to the bricks")
            time.sleep(0.1)
        return command

    def stop_tracing(self):
        time.sleep(0.5)  # the bricks' last replies
        self.tracer.send_signal(signal.SIGINT)
        self.tracer.wait()

    def descriptor_prefix(self):
        """What strace puts before a brick's paths when it shows a descriptor's file. This
        checker runs in a mount namespace of its own; where the bricks run in a chroot, a
        path of theirs seen from here is not under this root and shows the whole way from
        the machine's root (the fresh root of the test command). Their directories under
        .glusterfs/, which they keep open, show it."""
        for brick, pid in self.bricks("backup").items():
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    shown = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if shown.endswith(brick + "/.glusterfs/00"):
                    return shown[: -len(brick + "/.glusterfs/00")]
        return ""


def traced_whole(pid):
    """Every thread of `pid` is traced."""
    for task in os.listdir(f"/proc/{pid}/task"):
        status = open(f"/proc/{pid}/task/{task}/status").read()
        if "TracerPid:\t0\n" in status:
            return False
    return True


def empty(mount):
    for attempt in range(40):
        try:
            for name in os.listdir(mount):
                path = os.path.join(mount, name)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
            return
        except OSError:
            time.sleep(0.25)
    raise SystemExit(f"cannot empty {mount}")


def content(i, version):
    size = (3 << 20) + 123 if i == 1 else 0 if i == 5 else 1000 + 37 * i
    return bytes((i * 7 + version + k) % 251 for k in range(size))


def prepare(cluster, files, failing):
    """A first run's copies of version 1, then version 2 of some files, new files, and a
    second collect file under another prefix: what the traced run stubs. `failing`: a file
    that the snapshot lacks two thirds into the first list, so that the run fails there."""
    base = 1_800_000_000
    for i in range(files):
        cluster.add(f"/d/f{i}", content(i, 1), base)
    cluster.list("p-1", [f"/d/f{i}" for i in range(files)])
    cluster.list("first", ["lists/p-1"])
    run(cluster, ["lists/first"], {})
    os.sync()
    versions = {}  # (live file, mtime mark) -> digest of that version
    for path, marks in cluster.marks().items():
        versions[(path, marks[model.MARKS[1]])] = model.digest(read(cluster.snapshot + path))
    for i in range(0, files, 3):  # version 2 of every third file
        cluster.add(f"/d/f{i}", content(i, 2), base + 100)
    for i in range(files, files + 2):
        cluster.add(f"/d/f{i}", content(i, 1), base)
    for i in range(4):
        cluster.add(f"/e/g{i}", content(i, 3), base)
    listed = [f"/d/f{i}" for i in range(files + 2)]
    if failing:
        write(cluster.live + "/d/missing", b"not in the snapshot", base)
        listed.insert(len(listed) * 2 // 3, "/d/missing")
    cluster.list("p-2", listed)
    cluster.list("q-1", [f"/e/g{i}" for i in range(4)])
    cluster.list("second", ["lists/p-2", "lists/q-1"])
    os.sync()
    return versions


def run(cluster, container, extra, trace=None, status=0, operation="stub"):
    command = [HOST, "-q", operation, "live", "backup"] + container
    if trace:
        command = cluster.traced(command, trace)
    try:
        result = subprocess.run(command, env=dict(cluster.env, **extra), capture_output=True, text=True)
    finally:
        if trace:
            cluster.stop_tracing()
    if result.returncode != status:
        raise SystemExit(f"the {operation} run ended with {result.returncode}, not {status}:\n{result.stderr}")


def check_run(name, window, extra, files, make_cluster, failing=False, operation="stub"):
    """Crash points of one traced run and the violations found at them: the stub run of
    the second container, or a delete run of the first one's copies."""
    root = tempfile.mkdtemp(prefix="tarn-powercut-", dir="/var/tmp")
    try:
        cluster = make_cluster(root)
        versions = prepare(cluster, files, failing)
        volumes, live, marks = cluster.models()
        trace = os.path.join(root, "trace")
        run(cluster, ["lists/second" if operation == "stub" else "lists/first"],
            dict(extra, TARNCORE_COPY_WINDOW=str(window)) if window else extra, trace,
            status=1 if failing or "TARN_FAIL_MARK" in extra else 0, operation=operation)
        for full, path in files_under(cluster.snapshot):  # the version that the run copied
            versions[(path, str(int(os.stat(full).st_mtime)))] = model.digest(read(full))
        prefix = cluster.descriptor_prefix()
        lines = [line.replace("<" + prefix + "/", "</") if prefix else line for line in open(trace)]
        # A first pass finds what each file that the run made holds in the end.
        ended = copy.deepcopy(volumes)
        model.Replay(ended, live, copy.deepcopy(marks), lambda r: None).run(lines)
        for volume, at_end in zip(volumes, ended):
            at_end.keep_final_contents()
            volume.final = at_end.final
        # A power cut of every brick at once, and of each replica set alone (the test
        # cluster's bricks in name order).
        roots, n = [v.root for v in volumes], cluster.replica_count
        cuts = [set(roots)] + ([set(roots[i:i + n]) for i in range(0, len(roots), n)] if len(roots) > 1 else [])
        violations = []
        replay = model.Replay(volumes, live, marks, lambda r: violations.extend(
            f"after call {r.points} ({r.last}): {v}" for v in broken_marks(r, versions, cuts, cluster.arbiters)))
        replay.run(lines)
        print(f"{name}: {replay.points} crash points, {len(violations)} violations", flush=True)
        return replay.points, violations
    finally:
        shutil.rmtree(root, ignore_errors=True)


def broken_marks(replay, versions, cuts, arbiters):
    """What is wrong, after each power cut in `cuts` (the volumes it takes down) now, with
    each marked live file's copy: it must survive somewhere, and wherever its name survives
    (each data brick of its replica set; `arbiters` keep no data) it must be whole, the
    version its mark records, with its source attribute."""
    for cut in cuts:
        for (_, live), marks in sorted(replay.marks.items()):
            mtime, target = marks.get(model.MARKS[1]), marks.get(model.MARKS[0])
            if mtime is None:
                continue
            expected = versions.get((live, mtime))
            survivors = [(v.root, s) for v in replay.volumes
                         if target and v.root not in arbiters and (s := v.kept(target, cut=v.root in cut))
                         and "trusted.glusterfs.dht.linkto" not in s[1]]
            if not survivors:
                yield f"{live} is marked, and no copy at {target} survives"
            for where, (kept, attributes) in survivors:
                if kept != expected:
                    yield f"{live} is marked with version {mtime}, and {where}/{target} keeps {kept}, not {expected}"
                elif attributes.get("trusted.tarn.source") != live:
                    yield f"{live}'s copy {where}/{target} survives without its source attribute"


def main():
    global HOST
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--skip-syncs", required=True, help="the preload library that takes syncs away")
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--controls", action="store_true", help="only the runs that must be caught")
    parser.add_argument("--backend", choices=["local", "glusterfs"], default="local",
                        help="glusterfs: the test cluster that TARN_TEST_GLUSTER names, its bricks traced")
    args = parser.parse_args()
    HOST = os.path.abspath(args.host)
    if not os.path.isfile(args.skip_syncs):
        parser.error(f"no library {args.skip_syncs}")
    if os.geteuid() != 0:
        print("powercut: needs root (a private mount namespace, trusted attributes); skipped")
        sys.exit(77)
    state = os.environ.get("TARN_TEST_GLUSTER", "")
    if args.backend == "glusterfs" and not os.path.isdir(state + "/mnt/backup"):
        print("powercut: no GlusterFS test cluster (TARN_TEST_GLUSTER); skipped")
        sys.exit(77)
    if not os.environ.get("TARN_POWERCUT_ISOLATED"):
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv,
                   dict(os.environ, TARN_POWERCUT_ISOLATED="1"))
    os.makedirs("/run/gluster/shared_storage", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tarn-powercut", "/run/gluster/shared_storage"], check=True)
    write("/run/gluster/shared_storage/livefs.json", CONFIG.encode())

    skip = lambda what: {"LD_PRELOAD": os.path.abspath(args.skip_syncs), "TARN_SKIP_SYNCS": what}
    sound = [("window of 1", 1, {}, False), ("default window", 0, {}, False),
             ("a run that fails part-way, window of 1", 1, {}, True),
             ("a run that fails part-way, default window", 0, {}, True),
             ("a delete run", 0, {}, False, "delete"),
             # Where the volume's sync fails, each copy's and each directory's sync stand in.
             ("the volume's sync failing, default window", 0, skip("failing-syncfs"), False),
             # Without checksums the copies go through copy_file_range, whose source the model
             # knows: the new copies swapped back are gone by the end of the run, so what was
             # written into them could not be told otherwise.
             ("a run whose mark fails among copies that replaced others, default window", 0,
              dict(skip(""), TARN_FAIL_MARK="/d/f3", TARNCORE_CHECKSUM_COPIES="off"), False)]
    # A sync of the whole volume makes the copies and the renames durable where it works:
    # the syncs of files and directories are taken away where it fails.
    controls = [("control: no directory syncs, the volume's sync failing, window of 1", 1,
                 skip("directories failing-syncfs")),
                ("control: no file syncs, the volume's sync failing, window of 1", 1, skip("files failing-syncfs")),
                ("control: fdatasync for fsync, the volume's sync failing, window of 1", 1,
                 skip("attributes failing-syncfs")),
                ("control: no file system syncs", 0, skip("volume")),
                ("control: sync_copies = off", 0, {"TARNCORE_SYNC_COPIES": "off"})]
    make_cluster = Cluster
    if args.backend == "glusterfs":
        make_cluster = lambda root: GlusterCluster(state)
        controls = controls[-1:]  # the client's syncs are calls on the network, not its own
        sound = sound[:-2]  # and so are its marks; it has no sync of the volume, nor does it swap names
    failed = False
    for name, window, extra, failing, *operation in ([] if args.controls else sound):
        points, violations = check_run(name, window, extra, args.files, make_cluster, failing, *operation)
        for v in violations[:10]:
            print("  " + v)
        failed |= bool(violations) or points == 0
    for name, window, extra in controls:
        points, violations = check_run(name, window, extra, args.files, make_cluster)
        if violations:
            print("  as expected, first: " + violations[0])
        else:
            print("  the checker found nothing in a run without those syncs")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
