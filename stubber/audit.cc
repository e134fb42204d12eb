/*
 * Checks, only reading, that a container's stubbed files agree with their copies. verify_container
 * reads the container's list of collect files and hands each to an auditor, which reads the
 * collect file's snapshot time and scan list, then for each scan file checks the live file's
 * marks, the copy's source attribute and record, whether the live file changed since, and the
 * copy's size and, when asked, its bytes. Every finding is appended to the shared report, carrying
 * the reference the copy was judged against once one is chosen; a scan file that added no finding
 * counts as sound. print_text and print_json then render that report.
 */
#include "stubber/audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "stubber/copy_checksum.h"
#include "stubber/json_text.h"
#include "stubber/naming.h"
#include "stubber/volume_reads.h"

namespace tarn::stubber::audit {

namespace {

using naming::copy_attribute;
using naming::mtime_attribute;
// Bytes read per step from the copy and its reference; each side gets one buffer of this size.
constexpr unsigned long compare_chunk = 256 * 1024;

// The file at `path` opened read-only with its stat record: 0, or an errno.
int open_file(tarn_api* api, const volume_handle& volume, const std::string& path,
              file_handle& file, struct stat& record) {
  // The record is zeroed first, so a failed fstat leaves no stale fields. After a failed fstat
  // `file` stays set and open, so callers close it whenever it is non-null, error or not.
  file = api->open(volume, path, O_RDONLY);
  if (!file) return errno;
  std::memset(&record, 0, sizeof record);
  if (const std::error_code result = api->fstat(file, &record); result != success) return result.value();
  return 0;
}

class auditor {
 public:
  // Holds references to the stubber, options and report, so all three must outlive the auditor.
  auditor(stubber& s, const options& o, report& r) : s(s), o(o), r(r) {}

  void check_collect_file(const std::string& collect_file) {
    std::vector<std::string> scan_list;
    std::string snap_time;
    // Both the snapshot time, which names the backup directory, and the scan list are needed; if
    // either cannot be read the collect file gets one unreadable_list problem and none of its scan
    // files are counted.
    if (naming::read_snap_time(s.livefs_api, s.livefs_volume, naming::collect_prefix(collect_file),
                               snap_time) != success ||
        s.create_set_of_files(s.livefs_volname, s.livefs_volume, s.livefs_api, scan_list,
                              collect_file) != success) {
      r.problems.push_back({kind::unreadable_list, collect_file, "", "", ""});
      return;
    }
    const std::string backup_directory =
        naming::backup_directory(naming::collect_prefix(collect_file), snap_time);
    for (const std::string& scan_file : scan_list) {
      ++r.files;
      const std::size_t before = r.problems.size();
      const std::string target_path = naming::target_path(backup_directory, scan_file);
      check_scan_file(scan_file, target_path);
      // A scan file is sound when checking it added no problem; the left-over check below runs
      // after this test, so a working file found beside a copy does not make its scan file
      // unsound.
      if (r.problems.size() == before) {
        ++r.sound;
        if (o.list_sound) r.sound_files.push_back({scan_file, target_path, judged_against});
      }
      // A working file left beside the target spoils no copy, but it is the trace of a
      // run that died, and it takes room.
      for (const std::string& working : {naming::partial_copy_path(target_path), naming::replaced_copy_path(target_path)})
        if (naming::copyable_name(naming::base_name(target_path)) && exists_on_backup(working))
          r.problems.push_back({kind::left_over, scan_file, working, "", ""});
    }
  }

 private:
  // The problem takes judged_against as its reference, which stays empty until check_copy_bytes
  // chooses one, so problems found before the bytes are compared carry no reference.
  void add(const char* what, const std::string& scan_file, const std::string& target_path) {
    r.problems.push_back({what, scan_file, target_path, judged_against, ""});
  }

  // Existence is read off the source attribute: ENODATA means the file is there without that
  // attribute, while ENOENT or any other error counts as absent.
  bool exists_on_backup(const std::string& path) {
    std::string ignored;
    const int error = read_attribute(s.backup_api, s.backup_volume, path, stubber::source_attribute, ignored);
    return error == 0 || error == ENODATA;
  }

  void check_scan_file(const std::string& scan_file, const std::string& target_path) {
    // Cleared for each scan file so that the previous file's reference is not carried into this
    // one's problems.
    judged_against.clear();
    std::string mtime_mark, copy_mark, source, record_text;
    // The mtime mark decides the first split: ENOENT means no live file, ENODATA a live file never
    // stubbed, any other error unreadable.
    if (const int error = read_attribute(s.livefs_api, s.livefs_volume, scan_file, mtime_attribute, mtime_mark))
      return add(error == ENOENT ? kind::missing_live : error == ENODATA ? kind::not_stubbed : kind::unreadable,
                 scan_file, target_path);
    if (const int error = read_attribute(s.livefs_api, s.livefs_volume, scan_file, copy_attribute, copy_mark);
        error && error != ENODATA)
      return add(kind::unreadable, scan_file, target_path);
    // A missing copy mark (ENODATA) leaves copy_mark empty, which also fails this test and is
    // reported as wrong_mark with an empty `marked`.
    if (copy_mark != target_path) {
      add(kind::wrong_mark, scan_file, target_path);
      r.problems.back().marked = copy_mark;
      return;
    }
    // ENODATA leaves `source` empty, which the next test reports as wrong_source.
    if (const int error = read_attribute(s.backup_api, s.backup_volume, target_path,
                                         stubber::source_attribute, source);
        error && error != ENODATA)
      return add(error == ENOENT ? kind::missing_copy : kind::unreadable, scan_file, target_path);
    if (source != scan_file) return add(kind::wrong_source, scan_file, target_path);
    if (const int error = read_attribute(s.backup_api, s.backup_volume, target_path, naming::record_attribute,
                                         record_text);
        error && error != ENODATA)
      return add(kind::unreadable, scan_file, target_path);
    // An absent or malformed record is counted as unrecorded, and the checks go on without it.
    const copy_record record = parse_record(record_text);
    if (!record.present) ++r.unrecorded;
    // The bytes are checked even when the live file changed: the live file then cannot be the
    // reference, but the snapshot or the record still can.
    const bool live_unchanged = check_live_version(scan_file, target_path, mtime_mark, record);
    check_copy_bytes(scan_file, target_path, record, live_unchanged);
  }

  // What a copy records of itself (see naming::copy_record); not `present` without one.
  struct copy_record {
    bool present = false;
    std::string algorithm, checksum, version;
    unsigned long long size = 0;
  };

  // Expects four blank-separated fields: algorithm, checksum, size, mtime. Fewer fields, or a size
  // that strtoull does not read to its end, such as "12x", leave the record not present. The
  // version is size and mtime joined by one blank, compared as text with naming::source_version of
  // the live file's stat.
  static copy_record parse_record(const std::string& text) {
    copy_record record;
    std::istringstream fields(text);
    std::string size, mtime;
    if (!(fields >> record.algorithm >> record.checksum >> size >> mtime)) return record;
    char* end = nullptr;
    record.size = std::strtoull(size.c_str(), &end, 10);
    record.present = end && *end == '\0' && !size.empty();
    record.version = size + " " + mtime;
    return record;
  }

  // A live file written since it was stubbed holds data that its copy does not: its mtime
  // differs from its mark, or from the copy's record in any digit, even within the second,
  // or its size from the record's. True when it still is the version that the copy holds.
  bool check_live_version(const std::string& scan_file, const std::string& target_path,
                          const std::string& mtime_mark, const copy_record& copy) {
    file_handle live;
    struct stat record;
    // The live file is opened only for its stat record and closed at once, error or not.
    const int error = open_file(s.livefs_api, s.livefs_volume, scan_file, live, record);
    if (live) s.livefs_api->close(live);
    if (error) {
      add(kind::unreadable, scan_file, target_path);
      return false;
    }
    // st_mtime as decimal text must equal the mark exactly; the record's version is compared only
    // when a record is present.
    const bool unchanged = std::to_string(record.st_mtime) == mtime_mark &&
                           (!copy.present || naming::source_version(record) == copy.version);
    if (!unchanged) add(kind::changed, scan_file, target_path);
    return unchanged;
  }

  // The copy against the snapshot's file; once the snapshot is gone, against the live file
  // while it is the version that the copy records, else against the record alone.
  void check_copy_bytes(const std::string& scan_file, const std::string& target_path, const copy_record& record,
                        bool live_unchanged) {
    file_handle reference, copy;
    tarn_api* reference_api = s.snap_api;
    struct stat reference_record{}, copy_record{};
    // The snapshot is tried first; without a ready snapshot the result is as if its file were
    // missing.
    int reference_error = s.snap_ready ? open_file(s.snap_api, s.snap_volume, scan_file, reference, reference_record)
                                       : ENOENT;
    judged_against = reference::snapshot;
    // Only a missing snapshot file falls back; any other error opening it keeps the snapshot as
    // reference and is reported as unreadable.
    if (reference_error == ENOENT && record.present) {
      judged_against = live_unchanged ? reference::live : reference::record;
      if (live_unchanged) {
        reference_api = s.livefs_api;
        reference_error = open_file(s.livefs_api, s.livefs_volume, scan_file, reference, reference_record);
      } else {
        // With the record as reference there is no handle: only its size is compared below, and
        // compare_bytes checks the recorded checksum alone.
        reference_error = 0;
        reference_record.st_size = static_cast<off_t>(record.size);
      }
    } else if (reference_error == ENOENT) {
      // With neither snapshot file nor record, ENOENT stays and becomes a no_snapshot problem.
      judged_against = reference::none;
    }
    // Every scan file that reaches this point is counted under its reference, whatever the
    // outcome.
    ++r.references[judged_against];
    // The copy is opened even when the reference failed, and both handles are closed below;
    // `copy_record` here is the copy's stat record, not the struct of that name.
    const int copy_error = open_file(s.backup_api, s.backup_volume, target_path, copy, copy_record);
    // Only the first problem found is added, in this order: reference, copy, size, content.
    if (reference_error) {
      add(reference_error == ENOENT ? kind::no_snapshot : kind::unreadable, scan_file, target_path);
    } else if (copy_error) {
      add(copy_error == ENOENT ? kind::missing_copy : kind::unreadable, scan_file, target_path);
    } else if (reference_record.st_size != copy_record.st_size) {
      add(kind::wrong_size, scan_file, target_path);
    } else if (o.checksum) {
      const unsigned long size = static_cast<unsigned long>(copy_record.st_size);
      if (const char* found = compare_bytes(reference_api, reference, copy, size, record))
        add(found, scan_file, target_path);
    }
    if (reference) reference_api->close(reference);
    if (copy) s.backup_api->close(copy);
  }

  // Nothing when the copy's bytes agree with its reference's (where it has an open one)
  // and with the checksum that it records (where it records one), else the problem's kind.
  // One pass reads the copy for both.
  const char* compare_bytes(tarn_api* reference_api, const file_handle& reference, const file_handle& copy,
                            unsigned long size, const copy_record& record) {
    // A checksum recorded with any other algorithm is not checked.
    const bool recorded = record.algorithm == naming::checksum_algorithm;
    // With neither a reference handle nor a usable checksum there is nothing to read, and the copy
    // passes.
    if (!reference && !recorded) return nullptr;
    const tarn_mem::buffer_handle expected = reference ? reference_api->alloc_io_buffer(compare_chunk) : nullptr;
    const tarn_mem::buffer_handle found = s.backup_api->alloc_io_buffer(compare_chunk);
    if ((reference && !expected) || !found) return kind::unreadable;
    copy_checksum checksum;
    for (unsigned long offset = 0; offset < size; offset += compare_chunk) {
      // Example: 600 KiB is read as 256, 256 and 88 KiB; a size of 0 reads nothing and compares
      // the checksum of no bytes.
      const unsigned long chunk = size - offset < compare_chunk ? size - offset : compare_chunk;
      if ((reference && read_fully(reference_api, reference, expected, chunk, offset)) ||
          read_fully(s.backup_api, copy, found, chunk, offset))
        return kind::unreadable;
      // Stops at the first chunk that differs; the checksum can only be compared once every chunk
      // is read.
      if (reference && std::memcmp(expected->get_base(), found->get_base(), chunk) != 0) return kind::wrong_content;
      if (recorded) checksum.add(found->get_base(), chunk);
    }
    return recorded && checksum.hex() != record.checksum ? kind::wrong_content : nullptr;
  }

  stubber& s;
  const options& o;
  report& r;
  std::string judged_against;  // the reference of the scan file in hand, once chosen
};

}  // namespace

// Keyed by kind name, so each kind is counted once and printed in sorted order.
std::map<std::string, std::size_t> report::counts() const {
  std::map<std::string, std::size_t> counted;
  for (const problem& p : problems) ++counted[p.kind];
  return counted;
}

// Returns false only when the container's own list cannot be read; otherwise every collect file is
// checked and all findings go into `r`.
bool verify_container(stubber& s, const std::string& container, const options& o, report& r) {
  std::vector<std::string> collect_files;
  if (s.create_set_of_files(s.livefs_volname, s.livefs_volume, s.livefs_api, collect_files,
                            container) != success)
    return false;
  auditor a(s, o, r);
  for (const std::string& collect_file : collect_files) a.check_collect_file(collect_file);
  return true;
}

void print_text(const report& r, std::FILE* out) {
  for (const sound_file& f : r.sound_files)
    std::fprintf(out, "sound: %s -> %s\n", tarn_debug::printable(f.live_path).c_str(),
                 tarn_debug::printable(f.target_path).c_str());
  for (const problem& p : r.problems) {
    const std::string live = tarn_debug::printable(p.live_path), target = tarn_debug::printable(p.target_path);
    // A problem without a target, such as an unreadable list whose live path is the collect file,
    // prints as "kind: path"; a non-empty mark adds "(marked ...)".
    if (p.target_path.empty()) std::fprintf(out, "%s: %s\n", p.kind.c_str(), live.c_str());
    else if (!p.marked.empty())
      std::fprintf(out, "%s: %s -> %s (marked %s)\n", p.kind.c_str(), live.c_str(), target.c_str(),
                   tarn_debug::printable(p.marked).c_str());
    else std::fprintf(out, "%s: %s -> %s\n", p.kind.c_str(), live.c_str(), target.c_str());
  }
  std::fprintf(out, "verify: %zu files checked, %zu sound", r.files, r.sound);
  // The first count follows "; ", the rest ", ", so the summary stays one line.
  const char* separator = "; ";
  for (const auto& [what, count] : r.counts()) {
    std::fprintf(out, "%s%s: %zu", separator, what.c_str(), count);
    separator = ", ";
  }
  separator = "; copies judged against ";
  for (const auto& [what, count] : r.references) {
    std::fprintf(out, "%s%s %zu", separator, what.c_str(), count);
    separator = ", ";
  }
  // Copies without a record were judged on size and bytes only, with no version or checksum to
  // compare.
  if (r.unrecorded) std::fprintf(out, "; %zu copies without a record, judged as before records", r.unrecorded);
  std::fprintf(out, "\n");
}

void print_json(const report& r, std::FILE* out) {
  // Empty text becomes JSON null instead of "".
  const auto optional = [](const std::string& text) { return text.empty() ? std::string("null") : json_string(text); };
  for (const sound_file& f : r.sound_files)
    std::fprintf(out, "{\"sound\":%s,\"target\":%s,\"reference\":%s}\n", json_string(f.live_path).c_str(),
                 json_string(f.target_path).c_str(), optional(f.reference).c_str());
  for (const problem& p : r.problems) {
    // "marked" appears only on wrong_mark problems, and is null when the live file had no copy
    // mark.
    const std::string marked = p.kind == kind::wrong_mark ? ",\"marked\":" + optional(p.marked) : "";
    std::fprintf(out, "{\"kind\":%s,\"live\":%s,\"target\":%s,\"reference\":%s%s}\n", json_string(p.kind).c_str(),
                 json_string(p.live_path).c_str(), json_string(p.target_path).c_str(), optional(p.reference).c_str(),
                 marked.c_str());
  }
  const auto object = [](const std::map<std::string, std::size_t>& counted) {
    std::string text;
    for (const auto& [what, count] : counted) text += (text.empty() ? "" : ",") + json_string(what) + ":" + std::to_string(count);
    return "{" + text + "}";
  };
  // The summary is always the last line, after any sound-file and problem objects.
  std::fprintf(out, "{\"files\":%zu,\"sound\":%zu,\"problems\":%s,\"references\":%s,\"unrecorded\":%zu}\n",
               r.files, r.sound, object(r.counts()).c_str(), object(r.references).c_str(), r.unrecorded);
}

}  // namespace tarn::stubber::audit
