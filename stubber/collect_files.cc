// What stubbing and deletion derive alike from a collect file: the collect prefix, its
// snap time, the backup directory and the scan list.

#include <cerrno>

#include "stubber/naming.h"
#include "stubber/run_record.h"
#include "stubber/stubber.h"

namespace tarn::stubber {

std::error_code stubber::read_snap_time(const std::string& collect_prefix,
                                        std::string& snap_time) {
  return naming::read_snap_time(livefs_api, livefs_volume, collect_prefix, snap_time);
}

std::error_code stubber::read_collect_file(const char* label, const std::string& collect_file,
                                           collect_work& work) {
  work.prefix = naming::collect_prefix(collect_file);
  std::string snap_time;
  if (const std::error_code result = read_snap_time(work.prefix, snap_time); result != success) {
    work.error = logged(label, "Failed to read snap time of " + work.prefix + " on volume " + livefs_volname + ".");
    return result;
  }
  if (const std::error_code result = read_live_list(work.scan_list, collect_file); result != success) {
    work.error = logged(label, "Failed to generate file list from collect file.");
    return result;
  }
  // A prefix or snap time such as "" or "../v" would make one backup directory go by two
  // names, or lie outside the backup directories altogether.
  if (!naming::plain_directory_name(work.prefix) || !naming::plain_directory_name(snap_time)) {
    work.error = logged(label, "Refused collect file " + collect_file + ": collect prefix \"" + work.prefix +
                                   "\" and snap time \"" + snap_time + "\" must each name one directory.");
    return std::error_code(EINVAL, std::generic_category());
  }
  work.backup_directory = naming::backup_directory(work.prefix, snap_time);
  return success;
}

}  // namespace tarn::stubber
