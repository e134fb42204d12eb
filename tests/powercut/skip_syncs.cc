// Takes syncs away from a program, for runs that the power-cut checker must catch.
// TARN_SKIP_SYNCS names what to take away: "directories" or "files" (their fsync and
// fdatasync return 0 without a system call), "volume" (syncfs), or "attributes" (a file's
// fsync becomes fdatasync, which need not write its attributes).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool skipped(const char* what) {
  const char* skip = std::getenv("TARN_SKIP_SYNCS");
  return skip && std::strstr(skip, what) != nullptr;
}

bool is_directory(int fd) {
  struct stat record {};
  return ::fstat(fd, &record) == 0 && S_ISDIR(record.st_mode);
}

template <typename Call>
Call real(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (skipped(is_directory(fd) ? "directories" : "files")) return 0;
  if (!is_directory(fd) && skipped("attributes")) return ::fdatasync(fd);
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  return skipped(is_directory(fd) ? "directories" : "files") ? 0 : next(fd);
}

extern "C" int syncfs(int fd) {
  static const auto next = real<int (*)(int)>("syncfs");
  return skipped("volume") ? 0 : next(fd);
}
