#pragma once

// How stubbing and deletion name things: the collect prefix of a collect file, its backup
// directory on the backup volume and the target path of each scan file.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "core/tarn_api.h"

namespace tarn::stubber::naming {

// The text after the last "/" (the whole path when it has none).
std::string base_name(const std::string& path);

// The first non-empty "-"-separated token of the base name; empty when there is none.
std::string collect_prefix(const std::string& collect_file);

// collect prefix "/" snap time.
std::string backup_directory(const std::string& collect_prefix, const std::string& snap_time);

// backup directory "/" the last component of the scan file's path.
std::string target_path(const std::string& backup_directory, const std::string& scan_file);

// Where a copy is written before it takes its target's name: ".<name>.tarn-partial" beside
// the target. GlusterFS's distribute layer places a name of the form ".<name>.<suffix>" on
// the brick of <name>, so the rename moves no data and leaves no link file. A name too long
// for that form keeps its first 200 bytes and gets a hash of the whole name as suffix.
std::string partial_copy_path(const std::string& target_path);

// Where a copy that a new one replaces waits, on volumes that cannot swap two names, until
// the new one is marked: ".<name>.tarn-replaced" beside the target, or for a long name
// the partial copy's form with another hash.
std::string replaced_copy_path(const std::string& target_path);

// Whether `name` is no entry of the system's own in a backup directory and names no
// directory: not empty, ".", "..", the lock file or of the form of a partial or replaced
// copy. A scan
// file whose last component is not such a name is never copied.
bool copyable_name(const std::string& name);

// Whether a collect prefix or snap time names one directory of its own: not empty, ".",
// "..", nor holding a "/".
bool plain_directory_name(const std::string& name);

// The file in each backup directory whose bytes are the locks of its targets: a run
// holds byte target_lock(target path) while it copies, renames or removes that target
// or its partial copy. It holds no data and is never removed.
std::string lock_file_path(const std::string& backup_directory);
std::uint64_t target_lock(const std::string& target_path);

const char* const default_snap_time = "00000000";

// A stubbed live file's marks: the path of its copy, and the snapshot version's mtime
// that the copy holds. The copy mark is set first and removed last.
const char* const copy_attribute = "trusted.riridized.uuid";
const char* const mtime_attribute = "trusted.farstow.mtime";

// What a copy that is synced before it takes its name records of itself: "<algorithm>
// <checksum> <version>", where the algorithm is "xxh3-128" with 32 hex digits of the
// copy's bytes (xxHash's canonical form), or "none" with "-" where copies are not
// checksummed (the checksum_copies setting), and the version is the snapshot file's
// "<size> <mtime seconds>.<nanoseconds>".
const char* const record_attribute = "trusted.tarn.record";
const char* const checksum_algorithm = "xxh3-128";
std::string source_version(const struct stat& record);
std::string copy_record(const std::string& checksum, const struct stat& source);
// The version that a record names; empty when it is no record.
std::string recorded_version(const std::string& record);

// Set on a backup directory's lock file before a copy in it is first replaced, and never
// taken off: only in such a directory can a run that died after its marks have left the
// copy it replaced at a working name beside a sound copy.
const char* const replaced_attribute = "trusted.tarn.replaced";

// The "user.snap_time" of the collect prefix on the live volume, up to its first NUL, or
// the default when it cannot be read; ENOMEM when no buffer could be had.
std::error_code read_snap_time(tarn_api* live_api, const volume_handle& live_volume,
                               const std::string& collect_prefix, std::string& snap_time);

}  // namespace tarn::stubber::naming
