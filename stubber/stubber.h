#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/tarn_api.h"
#include "core/tarn_debug.h"
#include "core/tarn_types.h"

namespace tarn::stubber {

class copy_checksum;
class window_helpers;
class bytes_in_flight;
class shared_volume_sync;
class shared_directory_syncs;
class run_record;

// Target paths that a stub run has handed out, with the source path of each, so that no
// two scan files of one run are copied to the same target. Safe under concurrent calls.
class target_claims {
 public:
  enum class outcome {
    taken,         // the target is this source's, and no other copy of it is in flight
    busy,          // a copy of the same source to it is in flight (a source listed twice)
    other_source,  // another source has it: refused for the whole run
  };
  // Claims `target` for a copy of `source`. With `wait`, a busy target is waited for; a
  // caller waits only while it holds no claim of its own, so that no two wait on each
  // other. `created` tells whether this call made the claim.
  outcome claim(const std::string& target, const std::string& source, bool wait, bool& created);
  // The copy to `target` is in place or given up. `forget` drops the claim as well, as if
  // it had never been made.
  void release(const std::string& target, bool forget);
  void clear();

 private:
  struct claim_record {
    std::string source;
    bool copying = false;
  };
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<std::string, claim_record> claimed;
};

// Moves files of a live GlusterFS volume out to a backup volume and hands them to the
// archive tool. The host constructs it with the two volume names and calls init().
//
// Every member runs on the host's thread except the workers (begin_stubbing,
// begin_deletion and what they call), which multithreaded_processing runs on threads of
// its own, all sharing this object.
class __attribute__((visibility("default"))) stubber {
 public:
  using worker = std::error_code (stubber::*)(int first, int count, int stride);

  enum operation_code { stub = 1, remove = 2, archive = 3 };

  // What an init call tells as it goes, for a host that shows progress or keeps a record
  // of each file. Called on the workers' threads, concurrently: an observer serialises
  // itself. A scan file is done when its copy is in place and its live file marked (stub),
  // or when no copy of it is left (delete); a truncate run tells of collect files only.
  class run_observer {
   public:
    virtual ~run_observer() = default;
    // The collect file's scan list was read: `scan_files` entries.
    virtual void collect_file_listed(const std::string& /*collect_file*/, std::size_t /*scan_files*/) {}
    virtual void scan_file_done(const std::string& /*collect_file*/, const std::string& /*scan_file*/,
                                std::uint64_t /*bytes*/) {}
    // `reason` is the message logged for it.
    virtual void scan_file_failed(const std::string& /*collect_file*/, const std::string& /*scan_file*/,
                                  const std::string& /*reason*/) {}
    // The collect file is done with; `error` says why it stopped short, empty when it did not.
    virtual void collect_file_ended(const std::string& /*collect_file*/, const std::string& /*error*/) {}
  };

  // Connects to both volumes, reads the cluster configuration file
  // "/run/gluster/shared_storage/livefs.json" and, when the snapshot that it names
  // exists, connects to the snapshot. The configuration reader's exceptions pass through.
  stubber(std::string livefs_volname, std::string backup_volname);
  ~stubber();
  stubber(const stubber&) = delete;
  stubber& operator=(const stubber&) = delete;

  // Runs operation 1 (stub), 2 (delete) or 3 (truncate) on the collect files listed in
  // `container`, a file on the live volume. Returns 0 on success, -1 on failure. Each
  // call ends with one summary record at informational level.
  int init(std::string container, int operation);

  // The observer of the init calls to come; null for none. It must outlive them.
  void observe(run_observer* observer);

  // The local time in asctime form, newline included (25 characters).
  std::string get_current_time();

  // Why `operation` cannot run on these volumes, as the message that init logs: a
  // volume that cannot be reached, or a backup volume that is the live volume or the
  // snapshot's. Empty when it can. For a caller that has no stubber yet: it connects
  // and reads the cluster configuration as the constructor does (its exceptions pass).
  static std::string volume_problem(const std::string& livefs_volname, const std::string& backup_volname);

  // Reading list files (container, collect and failed collect files).
  std::error_code create_set_of_files(std::string volume_name, volume_handle volume,
                                      tarn_api* api, std::vector<std::string>& list,
                                      std::string path);
  std::string fileptr_getline(tarn_api* api, file_handle file, unsigned long offset,
                              unsigned long& length);

  // Runs `w` over `list` (a copy of the list that `w` indexes) on one thread per entry,
  // and at least one per hardware thread.
  int multithreaded_processing(worker w, std::vector<std::string> list, bool check_delete_list);

  // The workers.
  std::error_code begin_stubbing(int first, int count, int stride);
  std::error_code begin_deletion(int first, int count, int stride);

  // Logs a message of the stubbing worker. On a thread that copies a scan file ahead of its
  // turn, the message is held with that file instead and logged when its turn comes.
  static void report(const char* label, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  // Volume file operations of the stubbing worker.
  std::error_code create_directory(volume_handle volume, std::string path,
                                   std::string volume_name);
  // With `checksum`, every byte copied also passes through it (and none is copied inside
  // the storage).
  std::error_code file_copy(tarn_api* source_api, tarn_api* target_api, file_handle source,
                            unsigned long source_offset, file_handle target,
                            unsigned long target_offset, unsigned long length,
                            copy_checksum* checksum = nullptr);
  void write_to_file(tarn_api* api, volume_handle volume, std::string path, std::string text);
  void create_failed_collectfile(std::string failed_list, std::string failed_path);

  int truncate();
  // Every copy records the scan-file path that it was made from in this attribute.
  static constexpr const char* source_attribute = "trusted.tarn.source";

  void cleanup_container_files(std::string container);

  static tarn_debug logger;

  std::string livefs_volname;
  std::string snap_volname;
  std::string snap_volfile;
  std::string stub_container;
  std::string delete_container;
  std::string backup_volname;
  volume_handle livefs_volume;
  tarn_api* livefs_api = nullptr;
  volume_handle snap_volume;
  tarn_api* snap_api = nullptr;
  volume_handle backup_volume;
  tarn_api* backup_api = nullptr;
  std::vector<std::string> stub_collect_files;
  std::vector<std::string> delete_collect_files;
  std::vector<std::string> cleared_dirs;
  bool snap_ready = false;

 private:
  // A worker's result when a scan file of its collect files failed.
  static inline const std::error_code scan_file_failed{EFAULT, std::generic_category()};

  struct open_files;  // the files that one scan file has open
  struct scan_job;    // one scan file of a copy window

  // What stubbing and deletion derive alike from one collect file.
  struct collect_work {
    std::string prefix;
    std::string backup_directory;
    std::vector<std::string> scan_list;
    std::string error;  // why it cannot be used, as logged
  };
  // The collect prefix, its snap time and backup directory, and the scan list; failures
  // are logged under `label`.
  std::error_code read_collect_file(const char* label, const std::string& collect_file,
                                    collect_work& work);

  // The list file at `path` on the live volume, appended to `list`.
  std::error_code read_live_list(std::vector<std::string>& list, const std::string& path);
  // One entry of a list file, or the errno of a failed read in `error`.
  std::string read_entry(tarn_api* api, const file_handle& file, unsigned long offset,
                         unsigned long& length, int& error);
  // The "user.snap_time" of the collect prefix; ENOMEM when no buffer could be had.
  std::error_code read_snap_time(const std::string& collect_prefix, std::string& snap_time);
  std::error_code stub_collect_file(const std::string& collect_file);
  // The copy window: scan files from `next` of the list, copied at once, then renamed
  // into place and marked in list order (stubbing.cc).
  std::vector<scan_job> form_window(const collect_work& work, std::size_t next, std::size_t size);
  // Up to `wanted` copies of the spare budget (fewer when it runs low, none when empty).
  int take_spare_copies(int wanted);
  int helpers_for(std::size_t files);
  void copy_window_ahead(std::vector<scan_job>& jobs, const std::string& backup_directory,
                         window_helpers& helpers);
  // A worker's lock file, that of its collect file's backup directory (see naming.h).
  struct lock_file {
    file_handle file;
    std::string path;
    std::error_code error;  // why there is no file
    bool checked = false;   // its path named it after the first locks were taken
    bool replaced = false;  // it says that a copy in its directory was replaced
  };
  void lock_window(std::vector<scan_job>& jobs, lock_file& locks, window_helpers& helpers);
  void end_window_at(std::vector<scan_job>& jobs, std::size_t end);
  void look_up_target(scan_job& job, const lock_file& locks);
  void check_unchanged(scan_job& job, const file_handle& target);
  bool copy_ahead(scan_job& job);
  bool copy_to_partial(scan_job& job);
  bool sync_copy(scan_job& job);
  file_handle open_scan_file(tarn_api* api, const volume_handle& volume, const std::string& path, int flags);
  void open_live_file(scan_job& job, bool read_marks);
  bool read_earlier_mark(const file_handle& live, const char* name, std::optional<std::string>& value);
  std::size_t commit_window(std::vector<scan_job>& jobs, lock_file& locks, const std::string& backup_directory,
                            window_helpers& helpers);
  bool note_replacement(lock_file& locks);
  bool replacement_noted(const lock_file& locks);
  void rename_into_place(scan_job& job);
  bool keep_replaced_copy(scan_job& job);
  bool move_onto_name(const std::string& from, const std::string& to);
  bool copy_user_attributes(const file_handle& source, const file_handle& target);
  bool record_copy(const file_handle& target, const copy_checksum* checksum, const struct stat& source);
  bool sync_renames(const std::string& backup_directory);
  bool sync_volume_after_renames(const std::string& backup_directory);
  bool sync_volume_through(const file_handle& directory, std::uint64_t opened_as);
  bool withdraw_version_mark(scan_job& job);
  void mark_live_file(scan_job& job);
  bool restore_marks(scan_job& job);
  bool put_back_mark(scan_job& job, const char* name, const std::optional<std::string>& earlier);
  void put_back_replaced_copies(std::vector<scan_job>& jobs, std::size_t first, window_helpers& helpers,
                                const std::string& backup_directory);
  void swap_back(scan_job& job);
  void put_back_earlier_marks(scan_job& job);
  void report_copy_failure(const scan_job& job);
  static std::string failure_reason(const scan_job& job);
  void close_window(std::vector<scan_job>& jobs, std::size_t failed, window_helpers& helpers,
                    const lock_file& locks, const std::string& backup_directory);
  void close_job(scan_job& job, bool after_failure);
  void release_claim(const scan_job& job, bool after_failure);
  file_handle create_partial_copy(const std::string& partial_path);
  // True when the target may take this source's copy; `occupied` when a file is there.
  bool target_free_for(const std::string& target_path, const std::string& source_path,
                       bool& occupied, file_handle* opened = nullptr);
  // The source recorded on the copy at `target_path`: 0, or the errno of the lookup.
  int read_copy_source(const std::string& target_path, std::string& source);
  std::error_code delete_collect_file(const std::string& collect_file);

  // A scan file that failed in this stub run, and the target its copy would have had.
  struct failed_scan_file {
    std::string scan_file;
    std::string backup_directory;
    std::string target_path;
  };
  void record_failure(const std::string& failed_path, failed_scan_file failure);
  // This run's failures listed in the failed collect file `failed_path`, handed out once:
  // false when the path is no failed collect file of this run.
  bool take_failures(const std::string& failed_path, std::vector<failed_scan_file>& failures);
  // The failure pass: removes the copies of this run's failures that nothing names.
  void remove_failed_copies(const std::vector<failed_scan_file>& failures);
  void remove_failed_copy(const failed_scan_file& failure);
  // Deletion of one scan file's copy, under its target's lock.
  std::string remove_copy_of(const std::string& scan_file, const std::string& target_path);
  void remove_dead_runs_copies(const std::string& target_path);
  // The backup directory's lock file (see naming.h), opened for its locks.
  file_handle open_lock_file(const std::string& backup_directory);
  file_handle lock_file_for_removal(const std::string& backup_directory, std::string& why);
  bool still_named(const file_handle& file, const std::string& path);
  bool lock_for_removal(const file_handle& locks, const std::string& target_path, std::string& why);
  std::string withdraw_marks_naming(const std::string& scan_file, const std::string& target_path);
  // True when the live file's "trusted.riridized.uuid" names `target_path`, or cannot be
  // read for a reason other than its absence (then nobody can tell that it does not).
  bool live_mark_may_name(const std::string& scan_file, const std::string& target_path);
  // This stubber's volume_problem.
  std::string connection_problem() const;
  int run_operation(const std::string& container, int operation);
  int run_stub(const std::string& container);
  int hand_to_archive_tool(const std::string& collect_file, std::string& error);

  run_observer* observer = nullptr;
  std::unique_ptr<run_record> record;  // the current init call's

  std::mutex list_mutex;  // serialises appends to delete_collect_files and cleared_dirs
  std::mutex failed_file_mutex;  // serialises appends to failed collect files
  target_claims claims;   // the current stub run's targets
  // The backup directories that the current stub run has made or found. Workers whose
  // collect files share a prefix ask for each once, one after the other: concurrent mkdirs
  // of one name through one GlusterFS client can give the bricks of a replica pair
  // different gfids, a split-brain directory that fails every call with EIO from then on.
  struct directory_made {
    std::mutex mutex;
    bool made = false;
  };
  std::mutex directories_mutex;  // guards the map; each entry's own mutex guards its mkdir
  std::unordered_map<std::string, directory_made> made_directories;
  // Files in copy windows beyond each worker's first. They hold descriptors (three each on
  // local volumes) and, while they copy, buffers: the budget bounds both for all workers
  // of a run together. Four full windows' worth, so that four collect files copy at full
  // width whatever the window's size.
  static constexpr int full_windows_in_flight = 4;
  std::atomic<int> spare_copies{0};
  void refill_copy_budget() { spare_copies = full_windows_in_flight * backup_api->copy_window(); }
  // Three files of 1 MiB copy at once: on GlusterFS the large set copies 1.6 times as fast
  // as with every file of its windows at once at 2 MiB, and about a fifth faster again at
  // 3 MiB; 1, 4 and 5 MiB do no better.
  static constexpr std::uint64_t copy_bytes_in_flight = 3 << 20;
  std::unique_ptr<bytes_in_flight> copying;
  std::unique_ptr<shared_volume_sync> volume_syncs;  // the run's workers', together
  std::unique_ptr<shared_directory_syncs> directory_syncs;
  std::mutex failures_mutex;
  // The current stub run's failures, by failed collect file path.
  std::unordered_map<std::string, std::vector<failed_scan_file>> run_failures;
};

}  // namespace tarn::stubber
