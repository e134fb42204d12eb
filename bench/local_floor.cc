// The floor of a durable stub run on local volumes on this machine: the file system work
// that any copier which keeps the stub's promises must do, with nothing else around it.
// Each subdirectory of SOURCE_DIR (a collect file's worth) gets THREADS threads of its
// own, as a collect file gets a worker and its helpers, which share its files out:
//   - each creates the partial copy ".NAME.tarn-partial" under TARGET_DIR, records the
//     source in an attribute, writes the file whole into it;
//   - once all are written: one syncfs, the renames into place, one directory sync;
//   - each marks the file of the same name under LIVE_DIR with two attributes of its own
//     (not the stub's marks, which the bench checks).
// With `shared`, the subdirectories share their syncs as a group commit at its best
// would: THREADS threads take every file of every subdirectory through each step
// together, with one syncfs after the writes and one after the renames (it covers the
// directories' new names) for the whole run.
// No target lookups, no reading of earlier marks, no windows, no messages. A stub run
// does all of this and more, so its speed stays below this one.
// With `check`, the floor of a re-run over sound copies instead: TARGET_DIR holds what an
// earlier run of this tool made, and each file is only checked, under a lock byte of its
// directory's lock file: the copy's source attribute, the source's version (fstatat) and
// the live file's two marks, read by path. Nothing is copied or written.
// Usage: local_floor SOURCE_DIR TARGET_DIR LIVE_DIR [THREADS [shared] [check]]
// Prints: files threads seconds

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> entries(const std::string& directory, unsigned char type) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing))
    if (entry->d_type == type && entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string partial_name(const std::string& name) { return "." + name + ".tarn-partial"; }

// One file read whole into its partial copy under `target`, its source recorded.
bool write_partial(int source, int target, const std::string& name, const std::string& source_path) {
  thread_local std::vector<char> buffer((1 << 20) + 1);  // one more byte: a read that fills it has not reached the end
  const int in = ::openat(source, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const ssize_t size = ::read(in, buffer.data(), buffer.size());
  ::close(in);
  if (size < 0 || std::size_t(size) == buffer.size()) return false;  // unreadable, or larger than the buffer
  const int out = ::openat(target, partial_name(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return false;
  const bool written = ::fsetxattr(out, "trusted.tarn.source", source_path.data(), source_path.size(), 0) == 0 &&
                       ::write(out, buffer.data(), std::size_t(size)) == size;
  return ::close(out) == 0 && written;
}

bool mark(int live, const std::string& name, const std::string& target_path) {
  const int file = ::openat(live, name.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) return false;
  const char* const mtime = "1796827886";
  const bool marked = ::fsetxattr(file, "trusted.tarn-floor.uuid", target_path.data(), target_path.size(), 0) == 0 &&
                      ::fsetxattr(file, "trusted.tarn-floor.mtime", mtime, std::strlen(mtime), 0) == 0;
  return ::close(file) == 0 && marked;
}

// Calls `step(i)` for each i below `count` on `threads` threads: the number that failed.
template <class Step>
int on_threads(std::size_t count, int threads, const Step& step) {
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (std::size_t i = std::size_t(t); i < count; i += std::size_t(threads))
        if (!step(i)) ++failures;
    });
  for (std::thread& thread : pool) thread.join();
  return failures;
}

// The files of `directories` (subdirectories of SOURCE_DIR) taken through each step
// together: one of them, as one collect file, or all, as the shared variant. The new
// names are made durable by their directory's fsync, or for several by one syncfs. The
// number that failed.
int copy_together(const std::string& source_dir, const std::string& target_dir, const std::string& live_dir,
                  const std::vector<std::string>& directories, int threads) {
  struct directory_fds {
    int source, target, live;
    std::string name;
  };
  std::vector<directory_fds> opened;
  std::vector<std::pair<std::size_t, std::string>> files;  // (directory, name)
  for (const std::string& directory : directories) {
    const std::string target = target_dir + "/" + directory;
    if (::mkdir(target.c_str(), 0777) != 0) return 1;
    opened.push_back({::open((source_dir + "/" + directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      ::open((live_dir + "/" + directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), directory});
    if (opened.back().source < 0 || opened.back().target < 0 || opened.back().live < 0) return 1;
    for (const std::string& name : entries(source_dir + "/" + directory, DT_REG)) files.emplace_back(opened.size() - 1, name);
  }
  if (opened.empty()) return 0;
  int failures = on_threads(files.size(), threads, [&](std::size_t i) {
    const directory_fds& d = opened[files[i].first];
    return write_partial(d.source, d.target, files[i].second, source_dir + "/" + d.name + "/" + files[i].second);
  });
  if (::syncfs(opened[0].target) != 0) ++failures;
  failures += on_threads(files.size(), threads, [&](std::size_t i) {
    const int target = opened[files[i].first].target;
    return ::renameat(target, partial_name(files[i].second).c_str(), target, files[i].second.c_str()) == 0;
  });
  if ((opened.size() == 1 ? ::fsync(opened[0].target) : ::syncfs(opened[0].target)) != 0) ++failures;
  failures += on_threads(files.size(), threads, [&](std::size_t i) {
    const directory_fds& d = opened[files[i].first];
    return mark(d.live, files[i].second, target_dir + "/" + d.name + "/" + files[i].second);
  });
  for (const directory_fds& d : opened)
    for (const int fd : {d.source, d.target, d.live}) ::close(fd);
  return failures;
}

bool has_attribute(const std::string& path, const char* name, const std::string& expected) {
  char value[4096];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size >= 0 && (expected.empty() || expected.compare(0, std::string::npos, value, std::size_t(size)) == 0);
}

// The files of `directories` checked as a re-run checks a sound copy, each under its lock
// byte: the number that failed (a file not found sound counts).
int check_together(const std::string& source_dir, const std::string& target_dir, const std::string& live_dir,
                   const std::vector<std::string>& directories, int threads) {
  struct directory_fds {
    int source, locks;
    std::string name;
  };
  std::vector<directory_fds> opened;
  std::vector<std::pair<std::size_t, std::string>> files;  // (directory, name)
  for (const std::string& directory : directories) {
    opened.push_back({::open((source_dir + "/" + directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                      ::open((target_dir + "/" + directory + "/.tarn-locks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600),
                      directory});
    if (opened.back().source < 0 || opened.back().locks < 0) return 1;
    for (const std::string& name : entries(source_dir + "/" + directory, DT_REG)) files.emplace_back(opened.size() - 1, name);
  }
  const int failures = on_threads(files.size(), threads, [&](std::size_t i) {
    const directory_fds& d = opened[files[i].first];
    const std::string& name = files[i].second;
    struct flock byte{};
    byte.l_type = F_WRLCK;
    byte.l_start = off_t(i);
    byte.l_len = 1;
    if (::fcntl(d.locks, F_OFD_SETLK, &byte) != 0) return false;
    const std::string target = target_dir + "/" + d.name + "/" + name, live = live_dir + "/" + d.name + "/" + name;
    struct stat version;
    const bool sound = has_attribute(target, "trusted.tarn.source", "") &&
                       ::fstatat(d.source, name.c_str(), &version, AT_SYMLINK_NOFOLLOW) == 0 &&
                       has_attribute(live, "trusted.tarn-floor.uuid", target) &&
                       has_attribute(live, "trusted.tarn-floor.mtime", "");
    byte.l_type = F_UNLCK;
    return ::fcntl(d.locks, F_OFD_SETLK, &byte) == 0 && sound;
  });
  for (const directory_fds& d : opened)
    for (const int fd : {d.source, d.locks}) ::close(fd);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc >= 5 ? std::atoi(argv[4]) : 1;
  bool shared = false, check = false, known = true;
  for (int i = 5; i < argc; ++i) {
    shared |= std::strcmp(argv[i], "shared") == 0;
    check |= std::strcmp(argv[i], "check") == 0;
    known &= std::strcmp(argv[i], "shared") == 0 || std::strcmp(argv[i], "check") == 0;
  }
  if (argc < 4 || argc > 7 || threads < 1 || !known) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR TARGET_DIR LIVE_DIR [THREADS [shared] [check]]\n", argv[0]);
    return 2;
  }
  const auto step = check ? check_together : copy_together;
  const std::string source_dir = argv[1], target_dir = argv[2], live_dir = argv[3];
  const std::vector<std::string> directories = entries(source_dir, DT_DIR);
  std::size_t files = 0;
  for (const std::string& directory : directories) files += entries(source_dir + "/" + directory, DT_REG).size();
  if (!check && ::mkdir(target_dir.c_str(), 0777) != 0) {
    std::perror(target_dir.c_str());
    return 1;
  }
  std::atomic<int> failures{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  if (shared) failures += step(source_dir, target_dir, live_dir, directories, threads);
  for (const std::string& directory : shared ? std::vector<std::string>() : directories)
    workers.emplace_back([&, directory] {
      failures += step(source_dir, target_dir, live_dir, {directory}, threads);
    });
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu %zu %.6f\n", files, shared ? std::size_t(threads) : directories.size() * std::size_t(threads),
              seconds);
  if (failures) std::fprintf(stderr, "%d failures\n", failures.load());
  return failures ? 1 : 0;
}
