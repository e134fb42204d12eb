// Takes syncs away from a program, for runs that the power-cut checker must catch.
// TARN_SKIP_SYNCS names what to take away: "directories" or "files" (their fsync and
// fdatasync return 0 without a system call), "volume" (syncfs), or "attributes" (a file's
// fsync becomes fdatasync, which need not write its attributes); and "failing-syncfs"
// has syncfs fail (EIO, without a system call), so that the syncs that stand in for it
// are the ones that count.
// TARN_FAIL_MARK names a file whose "trusted.farstow.mtime" cannot be set (EIO, without a
// system call): a run that fails at a mark, after the files beside it took their names.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
  if (skipped("failing-syncfs")) {
    errno = EIO;
    return -1;
  }
  return skipped("volume") ? 0 : next(fd);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto next = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  const char* failing = std::getenv("TARN_FAIL_MARK");
  if (failing && std::strcmp(name, "trusted.farstow.mtime") == 0) {
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    const std::string named(path, length > 0 ? std::size_t(length) : 0);
    const std::size_t tail = std::strlen(failing);
    if (named.size() >= tail && named.compare(named.size() - tail, tail, failing) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd, name, value, size, flags);
}
