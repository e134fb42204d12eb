#!/usr/bin/env bash
# An operator's mistakes, through the host program on local volumes: each stops the run
# before it touches anything, or fails safely; and every run leaves a trace.
# Usage: operator_test.sh BUILD_DIR   (as root; runs itself in a private mount namespace)
set -uo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/isolated.sh"

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; sed 's/^/    /' /tmp/out; }
run() {  # run EXPECTED_STATUS COMMAND...: the output in /tmp/out (stdout) and /tmp/err
  local expected=$1; shift
  "$@" > /tmp/out 2> /tmp/err
  local status=$?
  cat /tmp/err >> /tmp/out
  [ "$status" = "$expected" ] && pass || fail "$*: status $status, expected $expected"
}
has() { grep -q -- "$1" "${2:-/tmp/out}" && pass || fail "no '$1'"; }
lacks() { grep -q -- "$1" "${2:-/tmp/out}" && fail "'$1' found" || pass; }

host=$build/tarn-stubber
root=$(mktemp -d /var/tmp/tarn-operator-test-XXXXXX)
trap 'rm -rf "$root"' EXIT
export TARNCORE_BACKEND=local TARNCORE_LOCAL_ROOT=$root TARNCORE_LOG=stderr TARNCORE_CONFIG=/dev/null
echo '{"livefsvolname": "live", "backupvolname": "backup", "nodes": []}' > /run/gluster/shared_storage/livefs.json

fresh_volumes() {  # two collect files of two files each, the snapshot equal to the live volume
  rm -rf "${root:?}"/*  "$root/.snaps"
  mkdir -p "$root/live/d" "$root/live/lists" "$root/backup" "$root/.snaps"
  for f in a b c e; do echo "$f content" > "$root/live/d/$f"; done
  printf '/d/a\n/d/b\n' > "$root/live/lists/p-1"
  printf '/d/c\n/d/e\n' > "$root/live/lists/q-1"
  printf 'lists/p-1\nlists/q-1\n' > "$root/live/lists/c"
  cp -a "$root/live" "$root/.snaps/livesnap"
}
untouched() {  # nothing copied, nothing marked, no list removed
  [ -z "$(ls -A "$root/backup")" ] && [ -e "$root/live/lists/c" ] &&
    ! getfattr -d -m trusted "$root/live/d/a" 2>/dev/null | grep -q trusted && pass || fail "$1 touched the volumes"
}

# Volumes: the same volume twice, a backup volume that does not exist, the snapshot.
fresh_volumes
run 1 "$host" stub live live lists/c
has "is the live volume"; untouched "live as backup"
for operation in delete truncate; do
  run 1 "$host" $operation live backupp lists/c
  has "No connection to volume backupp"; untouched "$operation on a missing volume"
done
run 1 "$host" stub live livesnap lists/c
has "is the snapshot volume"; untouched "the snapshot as backup"

# A snapshot that is not there: said once, first; each scan file then fails.
mv "$root/.snaps/livesnap" "$root/.snaps/away"
run 1 "$host" stub live backup lists/c
[ "$(grep -c 'Snapshot livesnap named in the cluster configuration was not found' /tmp/out)" = 1 ] &&
  grep -m1 'stubber::' /tmp/out | grep -q 'Snapshot livesnap' && pass || fail "the missing snapshot said once, first"
fresh_volumes

# Settings: a value the library cannot use, an unreadable named file; one message each.
run 1 env TARNCORE_BACKEND=nfs "$host" stub live backup lists/c
has 'setting backend = "nfs" cannot be used'; untouched "backend = nfs"
[ "$(grep -c 'cannot be used' /tmp/out)" = 1 ] && pass || fail "the settings fault said more than once"
run 1 env TARNCORE_CONFIG=$root/missing.conf "$host" stub live backup lists/c
has "cannot read settings file"; untouched "a missing settings file"
run 2 "$host" stub live backup ""
: > "$root/live/lists/none"
run 0 "$host" stub live backup lists/none
has "Container file lists/none lists no collect files."; untouched "an empty container"
# Installed under a prefix, the program reads the settings file installed there.
prefix=$root/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
echo "backend = nfs" >> "$prefix/etc/tarn/tarncore.conf"
run 1 env -u TARNCORE_CONFIG "$prefix/bin/tarn-stubber" stub live backup lists/c
has "$prefix/etc/tarn/tarncore.conf: setting backend = \"nfs\" cannot be used"
rm -rf "$prefix"

# A delete run withdraws the marks that name the copies it removes: verify then finds
# the files not stubbed, never a missing copy.
fresh_volumes
run 0 "$host" -q stub live backup lists/c
printf 'lists/p-1\nlists/q-1\n' > "$root/live/lists/c"
run 0 "$host" -q delete live backup lists/c
printf '/d/a\n/d/b\n' > "$root/live/lists/p-1"
printf '/d/c\n/d/e\n' > "$root/live/lists/q-1"
printf 'lists/p-1\nlists/q-1\n' > "$root/live/lists/c"
run 1 "$host" verify live backup lists/c
has "not stubbed: /d/a"; lacks "missing copy"

# A scan file that is a symbolic link to another live file fails; the other file's mark
# is left as it was.
fresh_volumes
ln -s a "$root/live/d/link" && ln -s a "$root/.snaps/livesnap/d/link"
printf '/d/link\n' > "$root/live/lists/l-1" && printf 'lists/l-1\n' > "$root/live/lists/c"
run 1 "$host" -q stub live backup lists/c
has "Failed to open scan file /d/linkon volume livesnap"
getfattr -n trusted.riridized.uuid "$root/live/d/a" > /dev/null 2>&1 && fail "the link's target was marked" || pass

# Names with a carriage return and a terminal escape are logged escaped, on one line.
fresh_volumes
bad=$'x\rtarn: stubber::init(): \e[31mred'
printf '/d/%s\n' "$bad" > "$root/live/lists/p-1" && printf 'lists/p-1\n' > "$root/live/lists/c"
run 1 "$host" -q stub live backup lists/c
has 'x\\rtarn: stubber::init(): \\x1b\[31mred'
grep -q $'\r\|\e' /tmp/out && fail "raw control bytes reached the log" || pass
has '^[0-9-]*T[0-9:]*Z tarn\[[0-9]*\]: '

# A trace of every run: the summary record, JSON events and the report.
fresh_volumes
rm "$root/.snaps/livesnap/d/b"
run 1 "$host" -q --json --report "$root/report.json" stub live backup lists/c
has 'Run summary: stub of container lists/c, live volume live, backup volume backup: 2 collect files (1 failed), 3 scan files stubbed, 1 failed, 0 not reached' /tmp/err
has '^{"event":"start","operation":"stub","container":"lists/c"'
has '^{"event":"collect file","collect_file":"lists/q-1","result":"succeeded","stubbed":2,"failed":0,"not_reached":0}$'
has '^{"event":"summary","operation":"stub","result":"failed","collect_files":2,"stubbed":3,"failed":1,"not_reached":0,'
python3 - "$root/report.json" > /tmp/out 2>&1 <<'PY' && pass || fail "report"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["result"] == "failed", r
p, q = r["collect_files"]
assert p["collect_file"] == "lists/p-1" and p["stubbed"] == ["/d/a"], p
assert p["failed"]["scan_file"] == "/d/b" and "Failed to open scan file /d/b" in p["failed"]["reason"], p
assert q["stubbed"] == ["/d/c", "/d/e"] and q["failed"] is None and q["not_reached"] == [], q
PY

# Progress on a terminal: the host runs under a pseudo-terminal.
fresh_volumes
script -qec "$host stub live backup lists/c" /dev/null > /tmp/out 2>&1 && pass || fail "stub under a terminal"
has '4/4 files, 40 B'
run 0 "$host" -q delete live backup lists/c
lacks ' files, '

echo "operator scenarios: $passed passed, $failed failed"
[ "$failed" = 0 ]
