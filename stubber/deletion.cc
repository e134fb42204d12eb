// The deletion worker: removes from the backup volume the copies that collect files name.
// After a failed stub run it is also the failure pass, which removes only the copies of
// that run's failures that no mark names. Each target is decided on and removed under
// its lock (see stubbing.cc), so that a copy that a stub run is renaming into place and
// marking is never taken away between the two, nor its partial copy while it is written.

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "stubber/naming.h"
#include "stubber/stubber.h"
#include "stubber/volume_reads.h"

namespace tarn::stubber {

namespace {
const char* const label = "stubber::begin_deletion()";
using naming::copy_attribute;
using naming::mtime_attribute;

// No attribute, or no file: nothing records a source.
bool absent(int error) { return error == ENOENT || error == ENODATA; }
}  // namespace

std::error_code stubber::begin_deletion(int first, int count, int stride) {
  for (int i = 0; i < count; ++i) {
    const std::error_code result = delete_collect_file(delete_collect_files[first + i * stride]);
    if (result != success) return result;
  }
  return success;
}

// The lock file of `backup_directory`, for removals; empty when it cannot be had. A
// missing backup directory holds nothing to remove and says nothing.
file_handle stubber::lock_file_for_removal(const std::string& backup_directory) {
  const std::string path = naming::lock_file_path(backup_directory);
  file_handle locks = open_lock_file(backup_directory);
  int error = locks ? 0 : errno;
  if (locks && !still_named(locks, path)) {
    backup_api->close(locks);
    locks.reset();
    error = ESTALE;
  }
  if (error && error != ENOENT)
    logger.error(label, "Kept the copies in %s: they cannot be locked (error %d)", backup_directory.c_str(), error);
  return locks;
}

// Waits for the lock of `target_path`; false, with a message, when it cannot be had.
bool stubber::lock_for_removal(const file_handle& locks, const std::string& target_path) {
  const std::error_code locked = backup_api->lock(locks, naming::target_lock(target_path), true);
  if (locked == success) return true;
  if (locked.value() == EAGAIN)
    logger.error(label, "Kept %s: another run still holds it", target_path.c_str());
  else
    logger.error(label, "Kept %s: it cannot be locked (error %d)", target_path.c_str(), locked.value());
  return false;
}

// A copy that cannot be removed (already gone, never made) is skipped without a message.
// A copy whose source cannot be read, say over a lost connection, may belong to another
// file and is kept. A name of the system's own was never a copy.
std::error_code stubber::delete_collect_file(const std::string& collect_file) {
  std::vector<failed_scan_file> failures;
  if (take_failures(collect_file, failures)) {
    remove_failed_copies(failures);
    std::lock_guard<std::mutex> lock(list_mutex);
    for (const failed_scan_file& failure : failures) cleared_dirs.push_back(failure.backup_directory);
    return success;
  }
  collect_work work;
  if (const std::error_code result = read_collect_file(label, collect_file, work); result != success)
    return result;
  if (const file_handle locks = lock_file_for_removal(work.backup_directory)) {
    for (const std::string& scan_file : work.scan_list) {
      const std::string target_path = naming::target_path(work.backup_directory, scan_file);
      if (!naming::copyable_name(naming::base_name(target_path)) || !lock_for_removal(locks, target_path))
        continue;
      remove_copy_of(scan_file, target_path);
      backup_api->unlock(locks, naming::target_lock(target_path));
    }
    backup_api->close(locks);
  }

  std::lock_guard<std::mutex> lock(list_mutex);
  cleared_dirs.push_back(work.backup_directory);
  return success;
}

// Under the target's lock: its partial copy can only be a dead run's. The live file's
// marks that name the copy go before it does.
void stubber::remove_copy_of(const std::string& scan_file, const std::string& target_path) {
  backup_api->unlink(backup_volume, naming::partial_copy_path(target_path));
  std::string source;
  const int error = read_copy_source(target_path, source);
  if (error == 0 && source != scan_file) {
    logger.error(label, "Kept %s: it is the copy of %s", target_path.c_str(), source.c_str());
  } else if (error != 0 && !absent(error)) {
    logger.error(label, "Kept %s: its source cannot be read (error %d)", target_path.c_str(), error);
  } else if (withdraw_marks_naming(scan_file, target_path)) {
    backup_api->unlink(backup_volume, target_path);
  }
}

// When the live file's copy mark names `target_path`, removes its version mark, then its
// copy mark: at no moment does a mark name a copy that is gone, and an archive tool never
// takes the file for stubbed once its copy may be. A mark that names another copy stays.
// False, with a message, when the marks may name the copy and are still there.
bool stubber::withdraw_marks_naming(const std::string& scan_file, const std::string& target_path) {
  const file_handle live = open_scan_file(livefs_api, livefs_volume, scan_file, O_RDWR);
  // No file, a link or no regular file: nothing that carries a mark of this system.
  if (!live) {
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return true;
    logger.error(label, "Kept %s: the marks of %s cannot be read (error %d)", target_path.c_str(),
                 scan_file.c_str(), errno);
    return false;
  }
  std::optional<std::string> named;
  int error = read_earlier_mark(live, copy_attribute, named) ? 0 : errno;
  if (!error && named == target_path) {
    for (const char* mark : {mtime_attribute, copy_attribute}) {
      const std::error_code removed = livefs_api->fremovexattr(live, mark);
      if (removed != success && removed.value() != ENODATA) {
        error = removed.value();
        break;
      }
    }
  }
  livefs_api->close(live);
  if (error)
    logger.error(label, "Kept %s: the marks of %s that name it cannot be removed (error %d)",
                 target_path.c_str(), scan_file.c_str(), error);
  return error == 0;
}

// Only a copy that records the failed scan file as its source, and that its live file's
// mark does not name, is this run's to remove: the target may hold an earlier run's good
// copy, which a failed copy never replaces.
void stubber::remove_failed_copies(const std::vector<failed_scan_file>& failures) {
  for (const failed_scan_file& failure : failures) {
    if (!naming::copyable_name(naming::base_name(failure.target_path))) continue;
    const file_handle locks = lock_file_for_removal(failure.backup_directory);
    if (!locks) continue;
    if (lock_for_removal(locks, failure.target_path)) remove_failed_copy(failure);
    backup_api->close(locks);
  }
}

void stubber::remove_failed_copy(const failed_scan_file& failure) {
  const char* const target = failure.target_path.c_str();
  backup_api->unlink(backup_volume, naming::partial_copy_path(failure.target_path));
  std::string source;
  const int error = read_copy_source(failure.target_path, source);
  if (error == ENOENT) return;  // no copy
  if (error != 0) {
    logger.error(label, "Kept %s: its source cannot be read (error %d)", target, error);
  } else if (source != failure.scan_file) {
    logger.error(label, "Kept %s: it is the copy of %s", target, source.c_str());
  } else if (live_mark_may_name(failure.scan_file, failure.target_path)) {
    logger.error(label, "Kept %s: the mark of %s names it", target, failure.scan_file.c_str());
  } else if (const std::error_code result = backup_api->unlink(backup_volume, failure.target_path);
             result != success && result.value() != ENOENT) {
    logger.error(label, "Failed to remove %s on volume %s (error %d)", target,
                 backup_volname.c_str(), result.value());
  }
}

bool stubber::live_mark_may_name(const std::string& scan_file, const std::string& target_path) {
  std::string mark;
  const int error = read_attribute(livefs_api, livefs_volume, scan_file, copy_attribute, mark);
  return error ? !absent(error) : mark == target_path;
}

}  // namespace tarn::stubber
