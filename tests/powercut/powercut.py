#!/usr/bin/env python3
"""Power cuts at every point of a real stub run: records the host program's calls (or, on
GlusterFS, the backup volume's bricks' calls) with strace, replays them on a model of what
a file system that honours fsync may keep, and checks after every call that changed or
synced the backup volume, or changed a live file's marks, that every marked live file
names a copy that survives complete, byte for byte the snapshot's version its mark
records, with its source attribute.

Runs as root in a private mount namespace of its own. Usage:
  powercut.py --host BUILD/tarn-stubber --skip-syncs BUILD/libskip_syncs.so [--files N]
With --controls only, the runs whose syncs are taken away, each of which must be caught.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

TRACED = ("openat,openat2,mkdirat,copy_file_range,pwrite64,write,ftruncate,fsetxattr,fremovexattr,"
          "renameat2,renameat,linkat,unlinkat,fsync,fdatasync,syncfs,sync")
CONFIG = '{"livefsvolname": "live", "backupvolname": "backup", "glustersnapname": "livesnap", "nodes": []}\n'


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


class Cluster:
    """Local volumes under one directory: the live volume, its snapshot, the backup."""

    def __init__(self, root):
        self.root = root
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
        found = {}
        for directory, _, names in os.walk(self.live):
            for name in names:
                path = os.path.join(directory, name)
                marks = {m: os.getxattr(path, m).decode() for m in model.MARKS if m in os.listxattr(path)}
                if marks:
                    found[path[len(self.live):]] = marks
        return found


def content(i, version):
    size = (3 << 20) + 123 if i == 1 else 0 if i == 5 else 1000 + 37 * i
    return bytes((i * 7 + version + k) % 251 for k in range(size))


def prepare(cluster, files):
    """A first run's copies of version 1, then version 2 of some files, new files, and a
    second collect file under another prefix: what the traced run stubs."""
    base = 1_800_000_000
    for i in range(files):
        cluster.add(f"/d/f{i}", content(i, 1), base)
    cluster.list("p-1", [f"/d/f{i}" for i in range(files)])
    cluster.list("first", ["lists/p-1"])
    run(cluster, "lists/first", {})
    os.sync()
    versions = {}  # (live file, mtime mark) -> digest of that version
    for path, marks in cluster.marks().items():
        versions[(path, marks[model.MARKS[1]])] = model.digest(open(cluster.snapshot + path, "rb").read())
    for i in range(0, files, 3):  # version 2 of every third file
        cluster.add(f"/d/f{i}", content(i, 2), base + 100)
    for i in range(files, files + 2):
        cluster.add(f"/d/f{i}", content(i, 1), base)
    for i in range(4):
        cluster.add(f"/e/g{i}", content(i, 3), base)
    cluster.list("p-2", [f"/d/f{i}" for i in range(files + 2)])
    cluster.list("q-1", [f"/e/g{i}" for i in range(4)])
    cluster.list("second", ["lists/p-2", "lists/q-1"])
    os.sync()
    return versions


def run(cluster, container, extra, trace=None):
    command = [HOST, "-q", "stub", "live", "backup", container]
    if trace:
        command = ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=" + TRACED, "-o", trace] + command
    result = subprocess.run(command, env=dict(cluster.env, **extra), capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"the stub run failed ({result.returncode}):\n{result.stderr}")


def check_run(name, window, extra, files):
    """Crash points of one traced run and the violations found at them."""
    root = tempfile.mkdtemp(prefix="tarn-powercut-", dir="/var/tmp")
    try:
        cluster = Cluster(root)
        versions = prepare(cluster, files)
        volume = model.Volume(cluster.backup, lambda source: read_or_none(source))
        marks = cluster.marks()
        trace = os.path.join(root, "trace")
        run(cluster, "lists/second", dict(extra, TARNCORE_COPY_WINDOW=str(window)) if window else extra, trace)
        for path, m in cluster.marks().items():
            versions[(path, m[model.MARKS[1]])] = model.digest(open(cluster.snapshot + path, "rb").read())
        violations = []
        replay = model.Replay(volume, cluster.live, marks, lambda r: violations.extend(
            f"after call {r.points} ({r.last}): {v}" for v in broken_marks(r, versions)))
        with open(trace) as lines:
            replay.run(lines)
        print(f"{name}: {replay.points} crash points, {len(violations)} violations", flush=True)
        return replay.points, violations
    finally:
        shutil.rmtree(root, ignore_errors=True)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def broken_marks(replay, versions):
    """What is wrong, after a power cut now, with each marked live file's copy."""
    for live, marks in sorted(replay.marks.items()):
        mtime, target = marks.get(model.MARKS[1]), marks.get(model.MARKS[0])
        if mtime is None:
            continue
        survivor = replay.volume.durable_content(target) if target else None
        expected = versions.get((live, mtime))
        if survivor is None:
            yield f"{live} is marked, and no copy at {target} survives"
        elif survivor[0] != expected:
            yield f"{live} is marked with version {mtime}, and {target} keeps {survivor[0]}, not {expected}"
        elif survivor[1].get("trusted.tarn.source") != live:
            yield f"{live}'s copy {target} survives without its source attribute"


def main():
    global HOST
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    parser.add_argument("--skip-syncs", required=True, help="the preload library that takes syncs away")
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--controls", action="store_true", help="only the runs that must be caught")
    args = parser.parse_args()
    HOST = os.path.abspath(args.host)
    if not os.path.isfile(args.skip_syncs):
        parser.error(f"no library {args.skip_syncs}")
    if os.geteuid() != 0:
        print("powercut: needs root (a private mount namespace, trusted attributes); skipped")
        sys.exit(77)
    if not os.environ.get("TARN_POWERCUT_ISOLATED"):
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv,
                   dict(os.environ, TARN_POWERCUT_ISOLATED="1"))
    os.makedirs("/run/gluster/shared_storage", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tarn-powercut", "/run/gluster/shared_storage"], check=True)
    write("/run/gluster/shared_storage/livefs.json", CONFIG.encode())

    skip = lambda what: {"LD_PRELOAD": os.path.abspath(args.skip_syncs), "TARN_SKIP_SYNCS": what}
    sound = [("window of 1", 1, {}), ("default window", 0, {})]
    controls = [("control: no directory syncs, window of 1", 1, skip("directories")),
                ("control: no file syncs, window of 1", 1, skip("files")),
                ("control: fdatasync for fsync, window of 1", 1, skip("attributes")),
                ("control: no file system syncs", 0, skip("volume")),
                ("control: sync_copies = off", 0, {"TARNCORE_SYNC_COPIES": "off"})]
    failed = False
    for name, window, extra in ([] if args.controls else sound):
        points, violations = check_run(name, window, extra, args.files)
        for v in violations[:10]:
            print("  " + v)
        failed |= bool(violations) or points == 0
    for name, window, extra in controls:
        points, violations = check_run(name, window, extra, args.files)
        if violations:
            print("  as expected, first: " + violations[0])
        else:
            print("  the checker found nothing in a run without those syncs")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
