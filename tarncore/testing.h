#pragma once

// Test hooks of the core storage library: fault injection in front of every backend, a
// trace of the operations issued, and capture of logged messages. Production code never
// arms them; while nothing is armed each operation pays one relaxed atomic load.

#include <cerrno>
#include <string>
#include <vector>

#include "core/tarn_visibility.h"

namespace tarn::core_testing {

enum class operation {
  open, read, write, close, fstat, ftruncate, fsync, mkdir, unlink, getxattr, fsetxattr,
  alloc, execute_command, get_snap_volfile, rename,  // rename and link: the path is the new name
  sync_directory, fremovexattr, syncfs, lock,  // lock: its offset is the byte locked
  set_metadata
};

// One fault: matching calls fail with `error`, or (read and write) transfer at most
// `result` bytes when `result` is 0 or more.
struct fault {
  operation op;
  std::string volume;  // a volume or snapshot name; empty: every volume
  std::string path;    // a path inside the volume (leading "/" ignored), or for
                       // execute_command the program; empty: every path
  int error = EIO;
  long result = -1;    // read, write: bytes to transfer instead; execute_command: exit code
  long offset = -1;    // read, write: only at this offset; alloc: only this size
  int times = -1;      // how many matching calls it hits; -1: all
  std::string attribute;  // getxattr, fsetxattr, fremovexattr: only this attribute; empty: every one
  bool hold = false;      // matching calls wait for release_held_calls() and then go on
};

TARNCORE_API void inject_fault(const fault& f);
TARNCORE_API void clear_faults();  // releases held calls too
// Whether a call is held by a fault with `hold`, waiting up to `seconds` for one.
TARNCORE_API bool wait_for_held_call(int seconds);
TARNCORE_API void release_held_calls();

// The operations issued since start_tracing(), in order.
struct traced_call {
  operation op;
  std::string volume;
  std::string path;
};
TARNCORE_API void start_tracing();
TARNCORE_API std::vector<traced_call> traced_calls();
TARNCORE_API void stop_tracing();

// While capturing, logged messages are kept in memory instead of being written out.
struct logged_message {
  std::string function;
  std::string text;
};
TARNCORE_API void start_capturing_messages();
TARNCORE_API std::vector<logged_message> captured_messages();
TARNCORE_API void stop_capturing_messages();

}  // namespace tarn::core_testing
