// Directories of a volume whose names, made by mkdir, are not yet on stable storage. A
// stub run syncs its backup directory before any mark names a copy there; the names on
// the way to that directory must be durable by then too, or a power cut can take the
// directory, and every copy in it, away. Syncing the parent at each mkdir would cost a
// journal commit apiece, so the names wait for the first directory sync beneath them, or
// for a sync of the whole volume where the storage has one. One sync of a parent covers
// every name made in it before the sync began: 1,000 workers that each made a directory
// in the backup volume's root sync that root about once, not 1,000 times.
#pragma once

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace tarn::backend {

class unsynced_directories {
 public:
  // `directory` was just made ("a/b", "/a/b" and "a/b/" name the same one).
  void add(const std::string& directory) {
    const std::string made = relative_to_root(directory);
    std::lock_guard<std::mutex> lock(mutex);
    pending[parent_of(made)][made] = ++added;
  }

  // Marks the point before a sync of the whole volume; synced() with it once that sync
  // succeeded forgets the names made before it.
  std::uint64_t mark() {
    std::lock_guard<std::mutex> lock(mutex);
    return added;
  }
  void synced(std::uint64_t point) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto parent = pending.begin(); parent != pending.end();)
      parent = forget(parent, point) ? pending.erase(parent) : std::next(parent);
  }

  // Syncs the directory `path` with `sync_one(directory)` (0 or an errno; `directory` is
  // relative to the volume's root, which is "."), once the names on the way to it are on
  // stable storage: a directory that cannot be found after a power cut keeps nothing.
  template <class Sync>
  int sync_directory(const std::string& path, const Sync& sync_one) {
    const std::string relative = relative_to_root(path);
    const int error = sync_on_the_way_to(relative, sync_one);
    return error ? error : sync_one(relative);
  }

  // Syncs, root first, the parent of each directory on the way to `path` (itself
  // included) whose name is not yet on stable storage, with `sync_one(parent)`. Returns 0,
  // or the first error (that name stays pending). A parent that is gone (ENOENT) has no
  // name left to sync.
  template <class Sync>
  int sync_on_the_way_to(const std::string& path, const Sync& sync_one) {
    const std::string relative = relative_to_root(path);
    for (std::size_t end = 0; end != std::string::npos;) {
      end = relative.find('/', end + 1);
      if (const int error = sync_parent_if_pending(relative.substr(0, end), sync_one)) return error;
    }
    return 0;
  }

 private:
  using names_by_parent = std::map<std::string, std::map<std::string, std::uint64_t>>;

  // The names of this class: without leading or trailing slashes, "." for the root.
  static std::string relative_to_root(const std::string& path) {
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos) return ".";
    return path.substr(first, path.find_last_not_of('/') - first + 1);
  }

  static std::string parent_of(const std::string& directory) {
    const auto slash = directory.rfind('/');
    return slash == std::string::npos ? "." : directory.substr(0, slash);
  }

  template <class Sync>
  int sync_parent_if_pending(const std::string& directory, const Sync& sync_one) {
    const std::string parent = parent_of(directory);
    std::uint64_t started;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto names = pending.find(parent);
      if (names == pending.end() || !names->second.count(directory)) return 0;
      started = added;
    }
    const int error = sync_one(parent);
    if (error && error != ENOENT) return error;
    std::lock_guard<std::mutex> lock(mutex);
    const auto names = pending.find(parent);
    if (names != pending.end() && forget(names, started)) pending.erase(names);
    return 0;
  }

  // Forgets the names in `parent` made up to `point`: true when none is left.
  static bool forget(names_by_parent::iterator parent, std::uint64_t point) {
    auto& names = parent->second;
    for (auto name = names.begin(); name != names.end();)
      name = name->second <= point ? names.erase(name) : std::next(name);
    return names.empty();
  }

  std::mutex mutex;
  names_by_parent pending;  // directory: the names made in it, and when each was made
  std::uint64_t added = 0;
};

}  // namespace tarn::backend
