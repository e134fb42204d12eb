#pragma once

#include <string>

namespace tarn::settings {

enum class backend_kind { local, glusterfs };

constexpr int max_copy_window = 4096;

// The core library's own settings: read from the settings file (default_file(), or the
// file named by TARNCORE_CONFIG), each overridden by its environment variable.
struct core_settings {
  backend_kind backend = backend_kind::local;
  std::string local_root = "/var/lib/tarn/volumes";  // local volume V is <local_root>/V
  std::string local_snapshots;                       // snapshot S is <local_snapshots>/S
  std::string gluster_server = "localhost";
  int gluster_port = 24007;
  std::string glusterd_dir = "/var/lib/glusterd";  // where snapshot volfiles are looked up
  std::string gluster_log = "/dev/null";
  bool sync_copies = true;  // fsync puts data on stable storage; off: it does nothing
  bool checksum_copies = true;  // a copy records the checksum of its bytes
  int copy_window = 0;      // files a stub worker copies as one batch, 1 to max_copy_window;
                            // 0 leaves it to the backend (tarn_api::copy_window)
  int lock_wait = 300;       // seconds a run waits for a copy that another run holds
  bool log_to_stderr = true;
  bool log_to_syslog = true;
  // Why these settings cannot be used: an unknown key, a value that is not one of the
  // key's, a line without "=", or a file named by TARNCORE_CONFIG that cannot be read.
  // Empty when they can. The first such fault; the rest keep their defaults.
  std::string error;
};

// The settings file read by default: /etc/tarn/tarncore.conf for a library installed under
// the prefix /usr, <prefix>/etc/tarn/tarncore.conf under any other.
const char* default_file();

// The settings. The file is read once per process (again only when TARNCORE_CONFIG comes
// to name another), the environment at every call. Prints nothing: the library refuses to
// connect with settings that have an error, and says why.
core_settings read();

}  // namespace tarn::settings
