#!/usr/bin/env bash
# The host program as an operator runs it, and what the system's library exports.
# Usage: host_test.sh BUILD_DIR   (as root; runs itself in a private mount namespace)
set -uo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/isolated.sh"

passed=0 failed=0
check() {  # check NAME EXPECTED_STATUS COMMAND...
  local name=$1 expected=$2
  shift 2
  "$@" > /tmp/out 2>&1
  local status=$?
  if [ "$status" = "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name: status $status, expected $expected"
    sed 's/^/    /' /tmp/out
  fi
}
expect_output() {  # expect_output NAME PATTERN
  if grep -q -- "$2" /tmp/out; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAILED: $1: no '$2' in:"; sed 's/^/    /' /tmp/out; fi
}

host=$build/tarn-stubber
check "help" 0 "$host" --help
expect_output "help text" "Usage: tarn-stubber"
check "version" 0 "$host" --version
check "no arguments" 2 "$host"
expect_output "usage hint" "Try 'tarn-stubber --help'"
check "unknown operation" 2 "$host" archive live backup c
check "unknown option" 2 "$host" --frobnicate stub live backup c

if nm -D --defined-only "$build/libtarnstubber.so" | c++filt | grep -v ' tarn::stubber::stubber::' | grep -q .; then
  failed=$((failed + 1)); echo "FAILED: libtarnstubber.so exports more than its class"
else
  passed=$((passed + 1))
fi

# gfapi comes only with the GlusterFS backend's module, which is loaded on first use
# (sanitizer builds load it at start on purpose; see CMakeLists.txt).
if ! grep -q '^TARN_SANITIZE:STRING=.' "$build/CMakeCache.txt" 2>/dev/null; then
  if ldd "$host" | grep -q libgfapi; then
    failed=$((failed + 1)); echo "FAILED: the host program loads gfapi at start"
  else
    passed=$((passed + 1))
  fi
fi

root=$(mktemp -d /var/tmp/tarn-host-test-XXXXXX)
trap 'rm -rf "$root"' EXIT
export TARNCORE_BACKEND=local TARNCORE_LOCAL_ROOT=$root TARNCORE_LOG=stderr
mkdir -p "$root/live/d" "$root/live/lists" "$root/backup" "$root/.snaps"

check "no configuration" 1 "$host" stub live backup lists/c
expect_output "configuration error shown" "livefs.json"

echo '{"livefsvolname": "live", "backupvolname": "backup", "nodes": []}' > /run/gluster/shared_storage/livefs.json
echo one > "$root/live/d/a"
echo two > "$root/live/d/b"
printf '/d/a\n/d/b\n' > "$root/live/lists/p-1"
printf 'lists/p-1\n' > "$root/live/lists/c"
cp -a "$root/live" "$root/.snaps/livesnap"

check "stub" 0 "$host" stub live backup lists/c
[ "$(cat "$root/backup/p/00000000/b")" = two ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAILED: copy"; }
check "verify a sound backup" 0 "$host" verify --checksum live backup lists/c
expect_output "verify summary" "^verify: 2 files checked, 2 sound; copies judged against snapshot 2$"
rm "$root/backup/p/00000000/a"
check "verify finds a missing copy" 1 "$host" verify --json live backup lists/c
expect_output "verify as JSON" '^{"kind":"missing copy","live":"/d/a","target":"p/00000000/a","reference":null}$'
expect_output "verify's JSON summary" '^{"files":2,"sound":1,"problems":{"missing copy":1},"references":{"snapshot":1},"unrecorded":0}$'
check "verify lists the sound files" 1 "$host" verify --sound live backup lists/c
expect_output "a sound file" '^sound: /d/b -> p/00000000/b$'
check "checksum without verify" 2 "$host" --checksum stub live backup lists/c
mkdir -p /tmp/bin
printf '#!/bin/sh\nexit 4\n' > /tmp/bin/farstow && chmod +x /tmp/bin/farstow
check "truncate with a failing archive tool" 1 env PATH="/tmp/bin:$PATH" "$host" truncate live backup lists/c
expect_output "command line shown" "Failed to execute command farstow stub glusterfs live glusterfs backup /tmp/farstow/p-1 /tmp/failed-files."
printf '/d/a\n/d/b\n' > "$root/live/lists/p-1"
printf 'lists/p-1\n' > "$root/live/lists/c"
check "delete" 0 "$host" 2 live backup lists/c
[ ! -e "$root/backup/p/00000000/a" ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAILED: delete"; }
printf 'lists/p-1\n' > "$root/live/lists/c"
printf '/d/a\n' > "$root/live/lists/p-1"
check "delete of copies already gone" 0 "$host" -q delete live backup lists/c
# A window holds no more descriptors than the process may have, by default or as set: one
# collect file of 1,500 files under a limit of 1,024 that cannot be raised.
mkdir -p "$root/live/w" "$root/.snaps/livesnap/w"
for i in $(seq 1500); do
  echo "$i" > "$root/.snaps/livesnap/w/$i" && : > "$root/live/w/$i" && echo "/w/$i"
done > "$root/live/w.list"
for window in default 1024; do
  cp "$root/live/w.list" "$root/live/lists/w-1"
  printf 'lists/w-1\n' > "$root/live/lists/wide"
  rm -rf "$root/backup/w"
  setting=(-u TARNCORE_COPY_WINDOW)
  [ $window = default ] || setting=(TARNCORE_COPY_WINDOW=$window)
  check "a window of '$window' under a low descriptor limit" 0 \
    env "${setting[@]}" prlimit --nofile=1024 "$host" -q stub live backup lists/wide
  cmp -s "$root/.snaps/livesnap/w/1500" "$root/backup/w/00000000/1500" && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAILED: copy under a low descriptor limit, window '$window'"; }
done
# The backup directories' names that a run makes are on stable storage before a mark
# names a copy in them: one file at a time, every directory on the way to the copy is
# synced before the first mark, each by a sync of its own or all by one of the backup's
# file system.
printf 'lists/s-1\n' > "$root/live/lists/synced"
printf '/d/a\n' > "$root/live/lists/s-1"
# LeakSanitizer cannot run under ptrace: a sanitized build checks for leaks elsewhere.
check "stub, traced" 0 env TARNCORE_COPY_WINDOW=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  strace -f -y -e trace=fsync,fdatasync,syncfs,fsetxattr -o "$root/stub.trace" "$host" -q stub live backup lists/synced
first_mark=$(grep -n 'trusted.riridized.uuid' "$root/stub.trace" | head -1 | cut -d: -f1)
for directory in "$root/backup" "$root/backup/s" "$root/backup/s/00000000"; do
  # strace splits a call that another thread interrupts: "fsync(3</dir> <unfinished ...>".
  synced=$(grep -n -e "fsync([0-9]*<$directory>[) ]" -e "syncfs([0-9]*<$root/backup[/>]" "$root/stub.trace" |
    head -1 | cut -d: -f1)
  if [ -n "$synced" ] && [ -n "$first_mark" ] && [ "$synced" -lt "$first_mark" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); echo "FAILED: $directory not synced before the first mark:"; sed 's/^/    /' "$root/stub.trace"
  fi
done
# The copy's source attribute is metadata that fdatasync need not write: a full fsync.
copy_synced=$(grep -n "fsync([0-9]*<$root/backup/s/00000000/.a.tarn-partial>[) ]" "$root/stub.trace" | head -1 | cut -d: -f1)
if [ -n "$copy_synced" ] && [ -n "$first_mark" ] && [ "$copy_synced" -lt "$first_mark" ] &&
   ! grep -q "fdatasync([0-9]*<$root/backup/" "$root/stub.trace"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAILED: the copy not fsynced (its data and attributes) before the first mark:"
  sed 's/^/    /' "$root/stub.trace"
fi
rm "$root/.snaps/livesnap/d/a"
printf 'lists/p-1\n' > "$root/live/lists/c"
printf '/d/a\n' > "$root/live/lists/p-1"
check "stub of a file missing from the snapshot" 1 "$host" stub live backup lists/c
expect_output "failure shown" "Stubbing failed."

echo "host program: $passed passed, $failed failed"
[ "$failed" = 0 ]
