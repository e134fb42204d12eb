# Sourced first by a test script: run as root, it runs the script again in a private mount
# namespace with /tmp and /run/gluster/shared_storage of its own (scripts/private-tmp.sh);
# run as anyone else, the test is skipped.
if [ -z "${TARN_TEST_ISOLATED:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "${0##*/}: needs root; skipped"; exit 0; }
  TARN_TEST_ISOLATED=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/private-tmp.sh"
