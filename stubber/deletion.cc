// The deletion worker: removes from the backup volume the copies that collect files name.
// After a failed stub run it is also the failure pass, which removes only the copies of
// that run's failures that no mark names. Each target is decided on and removed under
// its lock (see stubbing.cc), so that a copy that a stub run is renaming into place and
// marking is never taken away between the two, nor its partial copy while it is written.

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "stubber/naming.h"
#include "stubber/run_record.h"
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

// A collect file that cannot be read ends the worker; one whose copies were not all
// removed does not, but the worker's result says so.
std::error_code stubber::begin_deletion(int first, int count, int stride) {
  std::error_code outcome = success;
  for (int i = 0; i < count; ++i) {
    const std::error_code result = delete_collect_file(delete_collect_files[first + i * stride]);
    if (result == scan_file_failed) outcome = result;
    else if (result != success) return result;
  }
  return outcome;
}

// The lock file of `backup_directory`, for removals; empty when it cannot be had. A
// missing backup directory holds nothing to remove and says nothing.
file_handle stubber::lock_file_for_removal(const std::string& backup_directory, std::string& why) {
  const std::string path = naming::lock_file_path(backup_directory);
  file_handle locks = open_lock_file(backup_directory);
  int error = locks ? 0 : errno;
  if (locks && !still_named(locks, path)) {
    backup_api->close(locks);
    locks.reset();
    error = ESTALE;
  }
  if (error && error != ENOENT)
    why = logged(label, "Kept the copies in " + backup_directory + ": they cannot be locked (error " +
                            std::to_string(error) + ")");
  return locks;
}

// Waits for the lock of `target_path`; false, with the message in `why`, when it cannot be
// had.
bool stubber::lock_for_removal(const file_handle& locks, const std::string& target_path, std::string& why) {
  const std::error_code locked = backup_api->lock(locks, naming::target_lock(target_path), true);
  if (locked == success) return true;
  why = logged(label, locked.value() == EAGAIN
                          ? "Kept " + target_path + ": another run still holds it"
                          : "Kept " + target_path + ": it cannot be locked (error " +
                                std::to_string(locked.value()) + ")");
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
  if (const std::error_code result = read_collect_file(label, collect_file, work); result != success) {
    record->ended(collect_file, work.error);
    return result;
  }
  record->listed(collect_file, work.scan_list.size());
  std::string error;
  if (const file_handle locks = lock_file_for_removal(work.backup_directory, error)) {
    std::size_t kept = 0;
    for (const std::string& scan_file : work.scan_list) {
      const std::string target_path = naming::target_path(work.backup_directory, scan_file);
      std::string why_kept;
      if (!naming::copyable_name(naming::base_name(target_path))) {
        record->done(collect_file, scan_file, 0);  // never copied
        continue;
      }
      if (lock_for_removal(locks, target_path, why_kept)) {
        why_kept = remove_copy_of(scan_file, target_path);
        backup_api->unlock(locks, naming::target_lock(target_path));
      }
      if (why_kept.empty()) {
        record->done(collect_file, scan_file, 0);
      } else {
        record->failed(collect_file, scan_file, why_kept);
        ++kept;
      }
    }
    backup_api->close(locks);
    if (kept) error = std::to_string(kept) + " copies were kept.";
  } else if (error.empty()) {
    // No backup directory: nothing of it to remove.
    for (const std::string& scan_file : work.scan_list) record->done(collect_file, scan_file, 0);
  }
  record->ended(collect_file, error);
  if (!error.empty()) return scan_file_failed;

  std::lock_guard<std::mutex> lock(list_mutex);
  cleared_dirs.push_back(work.backup_directory);
  return success;
}

// Under the target's lock: its partial copy can only be a dead run's. The live file's
// marks that name the copy go before it does. Returns why the copy of `scan_file` is still
// there, as logged; empty when it is not (a copy of another file is none of its own).
std::string stubber::remove_copy_of(const std::string& scan_file, const std::string& target_path) {
  remove_dead_runs_copies(target_path);
  std::string source;
  const int error = read_copy_source(target_path, source);
  if (error == 0 && source != scan_file) {
    logger.error(label, "Kept %s: it is the copy of %s", target_path.c_str(), source.c_str());
    return "";
  }
  if (error != 0 && !absent(error))
    return logged(label, "Kept " + target_path + ": its source cannot be read (error " + std::to_string(error) + ")");
  std::string why = withdraw_marks_naming(scan_file, target_path);
  if (why.empty()) {
    const std::error_code removed = backup_api->unlink(backup_volume, target_path);
    if (removed != success && removed.value() != ENOENT) {
      why = logged(label, "Failed to remove " + target_path + " on volume " + backup_volname + " (error " +
                              std::to_string(removed.value()) + ")");
    }
  }
  return why;
}

// When the live file's copy mark names `target_path`, removes its version mark, then its
// copy mark: at no moment does a mark name a copy that is gone, and an archive tool never
// takes the file for stubbed once its copy may be. A mark that names another copy stays.
// Returns, as logged, why the marks may name the copy and are still there; empty when
// they do not.
std::string stubber::withdraw_marks_naming(const std::string& scan_file, const std::string& target_path) {
  const file_handle live = open_scan_file(livefs_api, livefs_volume, scan_file, O_RDWR);
  // No file, a link or no regular file: nothing that carries a mark of this system.
  if (!live) {
    const int error = errno;
    if (error == ENOENT || error == ELOOP || error == EINVAL) return "";
    return logged(label, "Kept " + target_path + ": the marks of " + scan_file + " cannot be read (error " +
                             std::to_string(error) + ")");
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
    // Gone from stable storage before the copy may go: a crash must not bring back marks
    // that name nothing.
    if (const std::error_code synced = error ? success : livefs_api->fsync(live); synced != success)
      error = synced.value();
  }
  livefs_api->close(live);
  if (!error) return "";
  return logged(label, "Kept " + target_path + ": the marks of " + scan_file +
                           " that name it cannot be removed (error " + std::to_string(error) + ")");
}

// Only a copy that records the failed scan file as its source, and that its live file's
// mark does not name, is this run's to remove: the target may hold an earlier run's good
// copy, which a failed copy never replaces.
void stubber::remove_failed_copies(const std::vector<failed_scan_file>& failures) {
  for (const failed_scan_file& failure : failures) {
    if (!naming::copyable_name(naming::base_name(failure.target_path))) continue;
    std::string why_kept;
    const file_handle locks = lock_file_for_removal(failure.backup_directory, why_kept);
    if (!locks) continue;
    if (lock_for_removal(locks, failure.target_path, why_kept)) remove_failed_copy(failure);
    backup_api->close(locks);
  }
}

void stubber::remove_failed_copy(const failed_scan_file& failure) {
  const char* const target = failure.target_path.c_str();
  remove_dead_runs_copies(failure.target_path);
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
