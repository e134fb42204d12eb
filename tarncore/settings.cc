/*
 * Builds the core settings in three layers: the struct's defaults, then each "key = value" line of
 * a settings file, then environment variables, all passed through apply(). apply() checks a value
 * against its key and records only the first fault, so an earlier fault is never replaced. The
 * file is read through a one-entry cache keyed by path. Its default location comes from where the
 * loaded library lies on disk.
 */
#include "tarncore/settings.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef TARN_SETTINGS_FILE
// A build definition may replace either value; the first is the fallback when the library's own
// location yields no prefix.
#define TARN_SETTINGS_FILE "/etc/tarn/tarncore.conf"
#endif
#ifndef TARN_INSTALL_LIBDIR
#define TARN_INSTALL_LIBDIR "lib"
#endif

namespace tarn::settings {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Keeps the first fault only: the one that an operator mends first.
void refuse(core_settings& s, const std::string& origin, const std::string& key, const std::string& value,
            const char* wanted) {
  if (s.error.empty())
    s.error = origin + ": setting " + key + " = \"" + value + "\" cannot be used: " + wanted;
}

// A whole decimal number from `low` to `high` into `result`; false leaves it as it was.
bool parse_within(const std::string& value, long low, long high, int& result) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  // strtol stops at the first character that is not a digit, so *end catches trailing text such as
  // "80x" and errno catches overflow; an empty value is refused because strtol would read it as 0.
  // For example, gluster_port "70000" parses but exceeds 65535, so the field keeps 24007.
  if (value.empty() || *end != '\0' || errno || number < low || number > high) return false;
  result = int(number);
  return true;
}

void apply(core_settings& s, const std::string& origin, const std::string& key, const std::string& value) {
  // Each numeric key refuses with its own range in the message; a refused value leaves the field
  // as it was, either the default or a value set earlier.
  const auto number = [&](long low, long high, int& field) {
    if (!parse_within(value, low, high, field))
      refuse(s, origin, key, value, ("a whole number from " + std::to_string(low) + " to " + std::to_string(high)).c_str());
  };
  if (key == "backend") {
    if (value == "local") s.backend = backend_kind::local;
    else if (value == "glusterfs") s.backend = backend_kind::glusterfs;
    else refuse(s, origin, key, value, "\"local\" or \"glusterfs\"");
  } else if (key == "local_root") {
    s.local_root = value;
  } else if (key == "local_snapshots") {
    s.local_snapshots = value;
  } else if (key == "gluster_server") {
    s.gluster_server = value;
  } else if (key == "gluster_port") {
    number(1, 65535, s.gluster_port);
  } else if (key == "glusterd_dir") {
    s.glusterd_dir = value;
  } else if (key == "gluster_log") {
    s.gluster_log = value;
  } else if (key == "sync_copies") {
    if (value == "on" || value == "off") s.sync_copies = value == "on";
    else refuse(s, origin, key, value, "\"on\" or \"off\"");
  } else if (key == "checksum_copies") {
    if (value == "on" || value == "off") s.checksum_copies = value == "on";
    else refuse(s, origin, key, value, "\"on\" or \"off\"");
  } else if (key == "copy_window") {
    number(1, max_copy_window, s.copy_window);
  } else if (key == "lock_wait") {
    number(0, 86400, s.lock_wait);
  } else if (key == "log") {
    if (value == "stderr" || value == "syslog" || value == "both" || value == "none") {
      s.log_to_stderr = value == "stderr" || value == "both";
      s.log_to_syslog = value == "syslog" || value == "both";
    } else {
      refuse(s, origin, key, value, "\"stderr\", \"syslog\", \"both\" or \"none\"");
    }
  } else {
    // An unknown key is a fault, not ignored, so a key that does not exist is reported rather than
    // having no effect.
    refuse(s, origin, key, value, "no such key");
  }
}

// What one settings file holds: its "key = value" lines, and its first fault.
struct file_contents {
  std::string path;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string error;
};

file_contents read_file(const std::string& path, bool must_exist) {
  file_contents contents{path, {}, {}};
  std::ifstream in(path);
  if (!in) {
    if (must_exist) contents.error = "cannot read settings file " + path + ": " + std::strerror(errno);
    return contents;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Everything from the first '#' on is dropped, even inside a value; what remains is trimmed,
    // and a blank result is skipped.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      // Only the first line without '=' is recorded, with its line number; reading goes on, so
      // later lines still apply.
      if (contents.error.empty())
        contents.error = path + ":" + std::to_string(number) + ": no \"key = value\" in \"" + line + "\"";
      continue;
    }
    // Only the first '=' splits the line, so "k = a=b" gives key "k" and value "a=b".
    contents.lines.emplace_back(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
  }
  // bad() separates a failed read from a normal end of file, which sets only eof and fail.
  if (in.bad() && contents.error.empty()) contents.error = "cannot read settings file " + path;
  return contents;
}

// The file, read once for each path that TARNCORE_CONFIG names (or the default).
file_contents settings_file(const std::string& path, bool must_exist) {
  static std::mutex mutex;
  static std::optional<file_contents> cached;
  std::lock_guard<std::mutex> lock(mutex);
  // The cache holds one entry keyed by path alone; the copy that is returned lets callers use it
  // without holding the mutex.
  if (!cached || cached->path != path) cached = read_file(path, must_exist);
  return *cached;
}

void read_environment(core_settings& s) {
  static const struct { const char* variable; const char* key; } names[] = {
      {"TARNCORE_BACKEND", "backend"},
      {"TARNCORE_LOCAL_ROOT", "local_root"},
      {"TARNCORE_LOCAL_SNAPSHOTS", "local_snapshots"},
      {"TARNCORE_GLUSTER_SERVER", "gluster_server"},
      {"TARNCORE_GLUSTER_PORT", "gluster_port"},
      {"TARNCORE_GLUSTERD_DIR", "glusterd_dir"},
      {"TARNCORE_GLUSTER_LOG", "gluster_log"},
      {"TARNCORE_LOG", "log"},
      {"TARNCORE_SYNC_COPIES", "sync_copies"},
      {"TARNCORE_CHECKSUM_COPIES", "checksum_copies"},
      {"TARNCORE_COPY_WINDOW", "copy_window"},
      {"TARNCORE_LOCK_WAIT", "lock_wait"},
  };
  // Applied after the file, so each variable overrides its key; the variable's name, not a file
  // path, becomes the origin in an error message.
  for (const auto& name : names)
    if (const char* value = std::getenv(name.variable)) apply(s, name.variable, name.key, value);
}

}  // namespace

// An installed library lies in <prefix>/<libdir>, wherever `cmake --install --prefix` put
// it: its settings are those of that prefix. Elsewhere (a build tree) the prefix that the
// build was configured with decides.
const char* default_file() {
  static const std::string file = [] {
    Dl_info info{};
    char resolved[PATH_MAX];
    // dladdr on this function's own address finds the shared object that holds it, and realpath
    // resolves symlinks so the directory is the real location.
    if (dladdr(reinterpret_cast<void*>(&default_file), &info) && info.dli_fname &&
        ::realpath(info.dli_fname, resolved)) {
      std::string directory = resolved;
      directory.erase(directory.rfind('/'));
      const std::string libdir = "/" TARN_INSTALL_LIBDIR;
      if (directory.size() >= libdir.size() &&
          directory.compare(directory.size() - libdir.size(), libdir.size(), libdir) == 0) {
        // For example, a library in /opt/tarn/lib gives the prefix /opt/tarn and the file
        // /opt/tarn/etc/tarn/tarncore.conf; one in /usr/lib or /lib gives /etc/tarn/tarncore.conf.
        const std::string prefix = directory.substr(0, directory.size() - libdir.size());
        return (prefix.empty() || prefix == "/usr" ? std::string() : prefix) + "/etc/tarn/tarncore.conf";
      }
    }
    return std::string(TARN_SETTINGS_FILE);
  }();
  return file.c_str();
}

core_settings read() {
  core_settings s;
  const char* named = std::getenv("TARNCORE_CONFIG");
  // Only a file named by TARNCORE_CONFIG must exist; a missing default file leaves every default
  // in place without an error.
  const file_contents file = settings_file(named ? named : default_file(), named != nullptr);
  // The file's fault is stored first, so refuse() keeps it over any fault found while applying
  // values.
  s.error = file.error;
  for (const auto& [key, value] : file.lines) apply(s, file.path, key, value);
  read_environment(s);
  // Derived after the environment so that it follows an overridden root: local_root /srv/v with no
  // local_snapshots gives /srv/v/.snaps.
  if (s.local_snapshots.empty()) s.local_snapshots = s.local_root + "/.snaps";
  return s;
}

}  // namespace tarn::settings
