// The stubbing worker: copies each scan file from the snapshot volume to the backup
// volume and then marks the live file with where its copy lies and which version it is.
//
// A copy is written under a partial name beside its target and takes the target's name
// only when it is complete, on stable storage and records its source, so that a failed or
// killed copy never spoils the copy that an earlier run's marks name. A live file is marked
// only after that rename is durable, and "trusted.riridized.uuid" is always set before
// "trusted.farstow.mtime".
//
// Runs overlap: on this node and others, the same container twice, collect files of one
// prefix and snap time, a delete run beside a stub run. Each target has a lock on the
// backup volume itself (a byte of its backup directory's lock file, see naming.h), which
// every node sees and which dies with its holder. A worker holds it from before it looks
// at what the target holds until its live file is marked or its copy given up: what the
// target holds, its partial copy, the rename and the marks are then this worker's alone,
// and a delete run or failure pass decides and removes under the same lock. A re-stub
// keeps the copy it replaces at a working name until its window is done, and before the
// first such replacement in a directory notes it on the lock file, durably: there, a
// re-run that finds a target sound or free removes what a dead run left. Where names
// cannot be swapped in one step (GlusterFS), the target's name is freed before the new
// copy takes it: a rename over a name that a killed client sent to one brick of a replica
// set and not the other would split it.
//
// A worker copies a window of scan files of its collect file at once, so that their syncs
// (and on GlusterFS their round trips) overlap, and then renames and marks them in list
// order. The outcome is that of copying them one by one: every file before the first
// failure is stubbed, the failing one is the one recorded, and the files after it are
// neither renamed into place nor marked; their messages are never logged.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "stubber/copy_checksum.h"
#include "stubber/naming.h"
#include "stubber/run_record.h"
#include "stubber/stubber.h"
#include "stubber/volume_reads.h"
#include "stubber/window_helpers.h"

namespace tarn::stubber {

namespace {

const char* const label = "stubber::begin_stubbing()";
using naming::copy_attribute;
using naming::mtime_attribute;

// A partial copy is always a new file: one that a killed run left is removed first.
constexpr int partial_flags = O_RDWR | O_CREAT | O_EXCL;
constexpr std::size_t attribute_value_size = 4096;

using held_messages = std::vector<std::pair<const char*, std::string>>;

// The messages of the scan file that this thread copies ahead of its turn, if any.
thread_local held_messages* holding = nullptr;

// Holds this thread's messages with one scan file for as long as it lives.
class messages_held_in {
 public:
  explicit messages_held_in(held_messages& messages) { holding = &messages; }
  ~messages_held_in() { holding = nullptr; }
  messages_held_in(const messages_held_in&) = delete;
  messages_held_in& operator=(const messages_held_in&) = delete;
};

// Sets one attribute from the fixed value buffer; a value that does not fit is refused.
bool set_attribute(tarn_api* api, const file_handle& file, const char* name,
                   const std::string& text) {
  char value[attribute_value_size];
  if (text.size() > sizeof value) return false;
  std::memcpy(value, text.data(), text.size());
  iovec vector{value, text.size()};
  return api->fsetxattr(file, name, &vector, 0) == success;
}

}  // namespace

void stubber::report(const char* label, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string message(text, std::size_t(std::clamp(length, 0, int(sizeof text) - 1)));
  if (length >= int(sizeof text)) {
    message.resize(std::size_t(length) + 1);
    va_start(arguments, format);
    std::vsnprintf(&message[0], message.size(), format, arguments);
    va_end(arguments);
    message.resize(std::size_t(length));
  }
  if (holding) holding->emplace_back(label, std::move(message));
  else logger.error(label, "%s", message.c_str());
}

// True when the copy at `target_path` is missing, records `source_path` as its source, or
// records no source at all (made before copies recorded one). `occupied`: a file is there.
// With `opened`, a regular file there is opened and, when it records a source, left in it
// for its other attributes; anything else is looked up by its path, never opened.
bool stubber::target_free_for(const std::string& target_path, const std::string& source_path,
                              bool& occupied, file_handle* opened) {
  std::string source;
  int lookup;
  const file_handle target = opened ? open_scan_file(backup_api, backup_volume, target_path, O_RDONLY) : file_handle();
  if (target) lookup = read_file_attribute(backup_api, target, source_attribute, source);
  else if (opened && errno == ENOENT) lookup = ENOENT;
  else lookup = read_copy_source(target_path, source);
  if (opened && lookup == 0) *opened = target;
  else if (target) backup_api->close(target);
  occupied = lookup != ENOENT;
  switch (lookup) {
    case 0:
      return source == source_path;
    case ENOENT:
    case ENODATA:
      return true;
    default:
      return false;
  }
}

struct stubber::open_files {
  file_handle live;
  file_handle source;
  file_handle target;   // the partial copy
  std::string partial;  // its path, while it has not taken the target's name
};

struct stubber::scan_job {
  std::string source_path;
  std::string target_path;
  std::error_code lock = scan_file_failed;  // success once the target's lock is held
  target_claims::outcome claim = target_claims::outcome::other_source;
  bool claim_created = false;  // this job made the claim
  bool source_opened = false;  // so far the serial order would have claimed the target
  bool volume_synced = false;  // a sync of the whole backup volume makes its copy durable
  bool copied = false;         // the partial copy is complete and synced
  bool unchanged = false;      // the target already holds this version, and the marks name it
  bool replaces = false;       // a file was at the target
  // The copy it replaces was kept, at `files.partial`, until the window is closed, so
  // that it can be put back should a file before it fail (keep_replaced_copy).
  bool exchanged = false;
  bool swapped_back = false;       // that swap was undone
  bool version_withdrawn = false;  // the live file's mtime mark was taken off
  bool kept = false;               // its marks stay as they are, though after a failure
  bool earlier_known = false;  // the live file's marks before this run were read
  std::optional<bool> target_free;  // whether its target is free, looked up ahead
  bool renamed = false;
  bool uuid_set = false;
  bool mtime_set = false;
  // The live file's marks before this run, put back should the serial order never have
  // reached this file after all.
  std::optional<std::string> earlier_uuid;
  std::optional<std::string> earlier_mtime;
  std::time_t mtime = 0;
  std::uint64_t bytes = 0;  // the copy's size
  open_files files;
  held_messages messages;       // logged when its turn comes, in list order
  held_messages live_messages;  // the live file's, logged after those of a complete copy

  bool ready() const { return unchanged || (copied && files.live); }
  // Whether its rename and marks can be undone exactly, should a file before it fail.
  bool undoable() const { return unchanged || earlier_known; }
};

// The partial copy at `partial_path`, made afresh; empty on failure (errno set).
file_handle stubber::create_partial_copy(const std::string& partial_path) {
  file_handle file = backup_api->open(backup_volume, partial_path, partial_flags);
  if (!file && errno == EEXIST && backup_api->unlink(backup_volume, partial_path) == success)
    file = backup_api->open(backup_volume, partial_path, partial_flags);
  return file;
}

std::error_code stubber::begin_stubbing(int first, int count, int stride) {
  for (int i = 0; i < count; ++i) {
    const std::error_code result = stub_collect_file(stub_collect_files[first + i * stride]);
    if (result != success) return result;
  }
  return success;
}

std::error_code stubber::stub_collect_file(const std::string& collect_file) {
  const std::string failed_path = collect_file + ".failed";
  collect_work work;
  if (const std::error_code result = read_collect_file(label, collect_file, work); result != success) {
    record->ended(collect_file, work.error);
    return result;
  }
  record->listed(collect_file, work.scan_list.size());
  for (const std::string& directory : {work.prefix, work.backup_directory}) {
    const std::error_code result = create_directory(backup_volume, directory, backup_volname);
    if (result != success) {
      record->ended(collect_file, logged(label, "Failed to create directory " + directory + " on volume " + backup_volname + "."));
      return result;
    }
  }

  // The window's size is settled once for the collect file, from what the shared budget
  // has to spare, and so are the threads that help with it. A window of one is the serial
  // order itself.
  const std::size_t window = std::min<std::size_t>(std::size_t(backup_api->copy_window()), work.scan_list.size());
  const int spare = take_spare_copies(int(window) - 1);
  std::error_code result = success;
  // An empty collect file has no target to lock.
  lock_file locks;
  locks.path = naming::lock_file_path(work.backup_directory);
  if (!work.scan_list.empty()) locks.file = open_lock_file(work.backup_directory);
  if (!locks.file) locks.error = std::error_code(errno, std::generic_category());
  if (locks.file) locks.replaced = replacement_noted(locks);
  {
    window_helpers helpers(spare > 0 ? helpers_for(std::size_t(spare) + 1) : 0);
    for (std::size_t next = 0; next < work.scan_list.size();) {
      std::vector<scan_job> jobs = form_window(work, next, std::size_t(spare) + 1);
      lock_window(jobs, locks, helpers);
      if (jobs.size() == 1) {
        messages_held_in held(jobs[0].messages);
        if (!jobs[0].unchanged && copy_ahead(jobs[0]) && sync_copy(jobs[0])) open_live_file(jobs[0], false);
      } else {
        copy_window_ahead(jobs, work.backup_directory, helpers);
      }
      const std::size_t failed = commit_window(jobs, locks, work.backup_directory, helpers);
      for (std::size_t i = 0; i < failed; ++i) record->done(collect_file, jobs[i].source_path, jobs[i].bytes);
      if (failed < jobs.size()) {
        const scan_job& job = jobs[failed];
        record->failed(collect_file, job.source_path, failure_reason(job));
        record_failure(failed_path, {job.source_path, work.backup_directory, job.target_path});
        create_failed_collectfile(job.source_path + "\n", failed_path);
      }
      close_window(jobs, failed, helpers, locks, work.backup_directory);
      if (failed < jobs.size()) {
        result = scan_file_failed;
        break;
      }
      next += jobs.size();
    }
  }
  if (locks.file) backup_api->close(locks.file);
  spare_copies += spare;
  record->ended(collect_file, result == success ? "" : "A scan file failed; those after it were not reached.");
  return result;
}

// The last message logged for a scan file that failed: the one that says what went wrong.
std::string stubber::failure_reason(const scan_job& job) {
  const held_messages& said = job.copied && !job.live_messages.empty() ? job.live_messages : job.messages;
  return said.empty() ? "Failed to copy scan file " + job.source_path : said.back().second;
}

// Copies the window's files at once and opens their live files, then makes the copies
// durable together: with one sync of the backup volume where it has one (it covers what
// was written since `batch` was opened, before the copies began), otherwise, or when it
// reports an error that may be any file's, with their own syncs at once. The live files
// are opened while that sync runs, on the threads that would otherwise wait for it:
// opening a file and reading its marks write nothing, so the journal commit that the sync
// waits for does not hold them up as it would the copies' creates. Without a sync of the
// volume they are opened beside the copies.
void stubber::copy_window_ahead(std::vector<scan_job>& jobs, const std::string& backup_directory,
                                window_helpers& helpers) {
  // A re-run over sound copies has nothing to copy, and nothing to sync.
  if (std::all_of(jobs.begin(), jobs.end(), [](const scan_job& job) { return job.unchanged; })) return;
  const file_handle batch = backup_api->syncs_volume(backup_volume)
                                ? backup_api->open(backup_volume, backup_directory, O_RDONLY | O_DIRECTORY)
                                : file_handle();
  // Numbered once open, before the copies begin (see shared_volume_sync).
  const std::uint64_t opened_as = batch ? volume_syncs->opened() : 0;
  const std::size_t files = jobs.size();
  for (scan_job& job : jobs) job.volume_synced = bool(batch);
  const auto copy_or_open_live = [&](std::size_t step) {
    scan_job& job = jobs[step % files];
    if (job.unchanged) return;
    messages_held_in held(step < files ? job.messages : job.live_messages);
    if (step < files) copy_ahead(job);
    else open_live_file(job, true);
  };
  helpers.run(batch ? files : 2 * files, copy_or_open_live);
  std::error_code volume_synced = scan_file_failed;
  if (batch) {
    helpers.run(files + 1, [&](std::size_t step) {
      if (step == 0) volume_synced = sync_volume_through(batch, opened_as) ? success : scan_file_failed;
      else copy_or_open_live(files + step - 1);
    });
    backup_api->close(batch);
  }
  if (volume_synced == success) return;
  helpers.run(files, [&](std::size_t i) {
    messages_held_in held(jobs[i].messages);
    if (jobs[i].copied && !jobs[i].unchanged) sync_copy(jobs[i]);
  });
}

// Takes the locks of the window's targets at once, and under each looks up what its target
// holds. A target that is not there is looked up under its directory's lock, which each
// create of a partial copy holds alone: looked up beside the copies, the lookups and
// creates took turns on that lock, a thread sleeping at each turn, and one collect file
// went at the pace of one thread.
//
// The window ends before the first target whose lock another run holds, and the locks
// after it go back. Should that be the first target, the worker waits for it (up to the
// lock_wait setting) holding no other lock: a worker that waits holds nothing, so no two
// runs ever wait on each other. close_window gives the window's locks back, all at once.
void stubber::lock_window(std::vector<scan_job>& jobs, lock_file& locks, window_helpers& helpers) {
  if (!locks.file) end_window_at(jobs, 1);
  helpers.run(jobs.size(), [&](std::size_t i) {
    scan_job& job = jobs[i];
    job.lock = locks.file ? backup_api->lock(locks.file, naming::target_lock(job.target_path), false) : locks.error;
    if (job.lock == success) look_up_target(job, locks);
    // A sound copy is left as it is: its lock goes back at once. The locks that a lock
    // file holds are one list, which each lock and unlock walks: a re-run's window of
    // thousands held at once spent a quarter of its time there.
    if (job.unchanged) backup_api->unlock(locks.file, naming::target_lock(job.target_path));
  });
  // Locks on a lock file that has lost its name since it was opened would exclude nobody.
  if (locks.file && !locks.checked) {
    locks.checked = true;
    if (!still_named(locks.file, locks.path)) {
      backup_api->close(locks.file);
      locks.file.reset();
      locks.error = std::error_code(ESTALE, std::generic_category());
      for (scan_job& job : jobs) job.lock = locks.error;
    }
  }
  std::size_t held = 0;
  while (held < jobs.size() && jobs[held].lock == success) ++held;
  if (held == jobs.size()) return;
  for (std::size_t i = held + 1; i < jobs.size(); ++i)
    if (jobs[i].lock == success) backup_api->unlock(locks.file, naming::target_lock(jobs[i].target_path));
  end_window_at(jobs, std::max<std::size_t>(held, 1));
  if (held == 0 && jobs[0].lock.value() == EAGAIN) {
    jobs[0].lock = backup_api->lock(locks.file, naming::target_lock(jobs[0].target_path), true);
    if (jobs[0].lock == success) look_up_target(jobs[0], locks);
  }
}

// Drops the window's files from `end` on, as if they had never been in it.
void stubber::end_window_at(std::vector<scan_job>& jobs, std::size_t end) {
  for (std::size_t i = end; i < jobs.size(); ++i) release_claim(jobs[i], true);
  if (end < jobs.size()) jobs.erase(jobs.begin() + std::ptrdiff_t(end), jobs.end());
}

void stubber::look_up_target(scan_job& job, const lock_file& locks) {
  if (job.claim != target_claims::outcome::taken) return;
  file_handle target;
  job.target_free = target_free_for(job.target_path, job.source_path, job.replaces, &target);
  if (target) {
    if (*job.target_free) check_unchanged(job, target);
    backup_api->close(target);
  }
  // Where copies were replaced, a run that died while it replaced this one may have left
  // the copy it replaced at a working name beside a target that is now sound, or free (see
  // move_onto_name). A copy made over the target removes it on its way; nothing else would.
  if (locks.replaced && (!job.replaces || job.unchanged)) remove_dead_runs_copies(job.target_path);
}

// A re-run over sound copies: the target, under its lock, holds a copy of this source
// that records the snapshot's version (so it was synced before it took its name) and
// still has that version's size (a record outlives damage to the data it speaks for),
// and the live file's marks name it with that version (so it was durable before they
// were set). Nothing is copied or marked again. Anything less is copied as ever; the
// snapshot's file and the live file opened here serve that copy (a live file that cannot
// be opened is reported in the copy's turn).
void stubber::check_unchanged(scan_job& job, const file_handle& target) {
  std::string recorded;
  if (!snap_ready || !snap_api || read_file_attribute(backup_api, target, naming::record_attribute, recorded) != 0)
    return;
  job.files.source = open_scan_file(snap_api, snap_volume, job.source_path, O_RDONLY);
  struct stat record{};
  if (!job.files.source || snap_api->fstat(job.files.source, &record) != success ||
      naming::recorded_version(recorded) != naming::source_version(record) ||
      target->get_file_size() != std::uint64_t(record.st_size))
    return;
  job.files.live = open_scan_file(livefs_api, livefs_volume, job.source_path, O_RDWR);
  if (!job.files.live) return;
  job.earlier_known = read_earlier_mark(job.files.live, copy_attribute, job.earlier_uuid) &&
                      read_earlier_mark(job.files.live, mtime_attribute, job.earlier_mtime);
  if (!job.earlier_known || job.earlier_uuid != job.target_path ||
      job.earlier_mtime != boost::lexical_cast<std::string>(record.st_mtime))
    return;
  snap_api->close(job.files.source);
  job.files.source.reset();
  job.unchanged = job.copied = job.source_opened = true;
}

// Threads beside the worker's own for a window of `files`: two a file (each file opens
// its live file while it copies) where calls wait on the network, as many as pay off on
// the backup volume otherwise. A run with a worker for every call that the volume serves
// at once has no use for them: they would only take turns with the other workers, and
// starting and stopping a thousand of them cost a fifth of a run of 1,000 small collect
// files on local volumes. Its windows still share their syncs.
int stubber::helpers_for(std::size_t files) {
  const std::size_t useful = std::size_t(std::max(1, backup_api->parallel_calls(backup_volume)));
  if (stub_collect_files.size() >= useful) return 0;
  return int(std::min(2 * files, useful) - 1);
}

// Up to `size` scan files from `next`, each with its target claimed. The window ends
// before a target that a copy in flight already has: the first of a window waits for it,
// holding no claim of its own.
std::vector<stubber::scan_job> stubber::form_window(const collect_work& work, std::size_t next,
                                                    std::size_t size) {
  std::vector<scan_job> jobs;
  jobs.reserve(size);
  for (std::size_t i = next; i < work.scan_list.size() && jobs.size() < size; ++i) {
    scan_job job;
    job.source_path = work.scan_list[i];
    job.target_path = naming::target_path(work.backup_directory, job.source_path);
    job.claim = claims.claim(job.target_path, job.source_path, jobs.empty(), job.claim_created);
    if (job.claim == target_claims::outcome::busy) break;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

int stubber::take_spare_copies(int wanted) {
  int free = spare_copies.load();
  while (wanted > 0 && free > 0) {
    const int taken = std::min(wanted, free);
    if (spare_copies.compare_exchange_weak(free, free - taken)) return taken;
  }
  return 0;
}

// Copies one scan file to its partial copy: false on the first failure, which it
// reports. A copy that a sync of the whole volume makes durable needs no descriptor until
// then, nor does its source once copied: a window then holds one a file (its live file),
// and so is three times as wide under the same limit. Whatever else it opened is left in
// the job for close_window.
bool stubber::copy_ahead(scan_job& job) {
  bool copied = copy_to_partial(job);
  open_files& files = job.files;
  if (files.source && (copied || job.volume_synced)) {
    snap_api->close(files.source);
    files.source.reset();
  }
  if (files.target && job.volume_synced) {
    const bool closed = backup_api->close(files.target) == success;
    files.target.reset();
    if (copied && !closed) {
      report_copy_failure(job);
      copied = false;
    }
  }
  job.copied = copied;
  return copied;
}

bool stubber::copy_to_partial(scan_job& job) {
  open_files& files = job.files;
  const std::string& source_path = job.source_path;
  const std::string& target_path = job.target_path;

  // A copy at a name of the system's own would be taken for its working file.
  if (!naming::copyable_name(naming::base_name(target_path))) {
    report_copy_failure(job);
    return false;
  }
  if (job.lock != success) {
    report(label, "Gave up scan file %s: its copy %s on volume %s cannot be locked (error %d)",
           source_path.c_str(), target_path.c_str(), backup_volname.c_str(), job.lock.value());
    report_copy_failure(job);
    return false;
  }
  // Without a snapshot connection there is nothing to copy from. A scan file is a regular
  // file, never what a symbolic link points to: a link would have another file copied.
  if (!files.source && snap_ready && snap_api)
    files.source = open_scan_file(snap_api, snap_volume, source_path, O_RDONLY);
  if (!files.source) {
    report(label, "Failed to open scan file %son volume %s", source_path.c_str(),
           snap_volname.c_str());
    return false;
  }
  job.source_opened = true;
  // A target that belongs to another scan file, in this run or an earlier one, would be
  // replaced while that file's mark still names it. Under the target's lock, a partial
  // copy already there is a dead run's: create_partial_copy removes it.
  const std::string partial_path = naming::partial_copy_path(target_path);
  if (job.claim == target_claims::outcome::taken &&
      (job.target_free ? *job.target_free : target_free_for(target_path, source_path, job.replaces)))
    files.target = create_partial_copy(partial_path);
  if (files.target) files.partial = partial_path;
  struct stat record;
  std::memset(&record, 0, sizeof record);
  const bool stated = files.target && snap_api->fstat(files.source, &record) == success;
  if (files.target && stated && !set_attribute(backup_api, files.target, source_attribute, source_path)) {
    backup_api->close(files.target);
    files.target.reset();
  }
  if (files.target && !stated) {
    report(label, "Failed to stat scan file %son volume %s", source_path.c_str(),
           snap_volname.c_str());
    return false;
  }
  if (!files.target) {
    report(label, "Failed to open scan file %son volume %s", target_path.c_str(),
           backup_volname.c_str());
    return false;
  }
  job.mtime = record.st_mtime;
  const unsigned long size = static_cast<unsigned long>(record.st_size);
  job.bytes = size;
  // The partial copy is a new file, so it holds exactly the snapshot's bytes. What the
  // handles hold back goes out now, so that a window of copies holds no buffers while it
  // waits for its syncs. Then the file takes its record, and the snapshot's user attributes
  // and ACL, owner, mode and times, which its sync makes as durable as its data: whoever
  // restores it gets the file that was backed up.
  const bytes_in_flight::taken turn(*copying, size);
  std::unique_ptr<copy_checksum> checksum;
  if (backup_api->checksums_copies()) checksum = std::make_unique<copy_checksum>();
  const bool copied =
      file_copy(snap_api, backup_api, files.source, 0, files.target, 0, size, checksum.get()) == success &&
      backup_api->flush(files.target) == success && record_copy(files.target, checksum.get(), record) &&
      copy_user_attributes(files.source, files.target) && backup_api->set_metadata(files.target, record) == success;
  snap_api->flush(files.source);
  if (!copied) report_copy_failure(job);
  return copied;
}

// Only a copy that is synced before it takes its name has a record: the quick check of a
// later run trusts the record to mean a durable copy.
bool stubber::record_copy(const file_handle& target, const copy_checksum* checksum, const struct stat& source) {
  return !backup_api->syncs_copies() ||
         set_attribute(backup_api, target, naming::record_attribute,
                       naming::copy_record(checksum ? checksum->hex() : "", source));
}

// A link at the scan file's path would have another file copied or marked, and a FIFO or a
// device is no file to copy: only a regular file is opened.
file_handle stubber::open_scan_file(tarn_api* api, const volume_handle& volume, const std::string& path, int flags) {
  file_handle file = api->open(volume, path, flags | O_NOFOLLOW);
  if (file && !file->is_regular_file()) {
    api->close(file);
    file.reset();
    errno = EINVAL;
  }
  return file;
}

// Puts the partial copy on stable storage before it may take the target's name. A copy
// closed for a sync of the volume that failed is opened again: its write-out errors
// reach the new descriptor as well.
bool stubber::sync_copy(scan_job& job) {
  file_handle& target = job.files.target;
  if (!target) target = backup_api->open(backup_volume, job.files.partial, O_RDONLY);
  if (target && backup_api->fsync(target) == success) return true;
  job.copied = false;
  report_copy_failure(job);
  return false;
}

// Opens the live file and, with `read_marks`, reads its marks (for a window, whose later
// files may have to get them back), beside the copy. The serial order opens it once
// the copy is complete: its messages are logged only when the copy succeeded. O_RDWR
// without O_CREAT: a file deleted from the live volume since the snapshot is not brought
// back empty and marked. Opened before the rename, so that a live file that is gone
// leaves an earlier copy at the target as it was.
void stubber::open_live_file(scan_job& job, bool read_marks) {
  if (job.files.live) return;  // opened by the quick check, which read its marks
  job.files.live = open_scan_file(livefs_api, livefs_volume, job.source_path, O_RDWR);
  if (!job.files.live) {
    report(label, "Failed to open scan file %son volume %s", job.source_path.c_str(),
           livefs_volname.c_str());
    return;
  }
  if (!read_marks) return;
  job.earlier_known = read_earlier_mark(job.files.live, copy_attribute, job.earlier_uuid) &&
                      read_earlier_mark(job.files.live, mtime_attribute, job.earlier_mtime);
}

// The live file's mark `name` into `value`, nothing when it has none; false when it
// cannot be read.
bool stubber::read_earlier_mark(const file_handle& live, const char* name,
                                std::optional<std::string>& value) {
  std::string text;
  const int error = read_file_attribute(livefs_api, live, name, text);
  if (error == 0) value = std::move(text);
  return error == 0 || error == ENODATA;
}

// Renames the window's copies into place and marks their live files, up to the first
// failure in list order, whose index it returns (the window's size when none failed).
//
// A run of copies is renamed at once, made durable by one directory sync, and marked at
// once. Only the first copy of a run may have marks that could not be read. Should a
// rename or a mark fail, the copies after it in the run are therefore all at targets that
// were free or that keep what they replaced: close_window puts back their targets and
// their live files' marks as they were, which leaves both volumes as the serial order
// would have.
std::size_t stubber::commit_window(std::vector<scan_job>& jobs, lock_file& locks,
                                   const std::string& backup_directory, window_helpers& helpers) {
  const auto replacing = [](const scan_job& job) { return job.replaces && !job.unchanged; };
  std::size_t next = 0;
  while (next < jobs.size() && jobs[next].ready()) {
    std::size_t end = next + 1;
    while (end < jobs.size() && jobs[end].ready() && jobs[end].undoable()) ++end;
    const auto first = jobs.begin() + std::ptrdiff_t(next), last = jobs.begin() + std::ptrdiff_t(end);
    const bool may_replace = std::none_of(first, last, replacing) || note_replacement(locks);
    helpers.run(end - next, [&](std::size_t i) {
      if (may_replace || !replacing(jobs[next + i])) rename_into_place(jobs[next + i]);
    });
    std::size_t renamed = next;
    bool any_renamed = false;
    for (; renamed < end && (jobs[renamed].renamed || jobs[renamed].unchanged); ++renamed)
      any_renamed |= jobs[renamed].renamed;
    if (any_renamed && !sync_renames(backup_directory)) {
      report_copy_failure(jobs[next]);
      return next;
    }
    helpers.run(renamed - next, [&](std::size_t i) { mark_live_file(jobs[next + i]); });
    for (std::size_t i = next; i < renamed; ++i)
      if (!jobs[i].mtime_set && !jobs[i].unchanged) return i;
    if (renamed < end) {
      report_copy_failure(jobs[renamed]);
      return renamed;
    }
    next = end;
  }
  if (next < jobs.size()) {
    const scan_job& job = jobs[next];
    for (const held_messages* held : {&job.messages, &job.live_messages}) {
      for (const auto& [function, text] : *held) logger.error(function, "%s", text.c_str());
      if (!job.copied) break;
    }
  }
  return next;
}

// Before a copy in its directory is first replaced, the lock file says so, on stable
// storage: a run that dies after its marks leaves the copy it replaced at a working name,
// which a re-run that finds the target sound looks for only where this was said. Once
// said, it stays said.
bool stubber::note_replacement(lock_file& locks) {
  if (!locks.replaced)
    locks.replaced = set_attribute(backup_api, locks.file, naming::replaced_attribute, "1") &&
                     backup_api->fsync(locks.file) == success;
  return locks.replaced;
}

// Whether the lock file says so; when that cannot be read, as if it did.
bool stubber::replacement_noted(const lock_file& locks) {
  std::string ignored;
  return read_file_attribute(backup_api, locks.file, naming::replaced_attribute, ignored) != ENODATA;
}

// The renames made durable. Where one sync covers the whole volume (local volumes), the
// run's shared volume sync does it: one for every worker whose renames are made when it
// starts, whatever their directories, where a run of a thousand collect files would
// otherwise sync a thousand directories. Should that sync fail (it reports any worker's
// late write errors), and elsewhere, a directory sync decides, shared with the other
// workers of the same backup directory whose renames are made when it starts.
bool stubber::sync_renames(const std::string& backup_directory) {
  if (backup_api->syncs_volume(backup_volume) && sync_volume_after_renames(backup_directory)) return true;
  return directory_syncs->sync(backup_directory, [&] {
           return backup_api->sync_directory(backup_volume, backup_directory).value();
         }) == 0;
}

bool stubber::sync_volume_after_renames(const std::string& backup_directory) {
  const file_handle directory = backup_api->open(backup_volume, backup_directory, O_RDONLY | O_DIRECTORY);
  if (!directory) return false;
  const bool synced = sync_volume_through(directory, volume_syncs->opened());
  backup_api->close(directory);
  return synced;
}

// The run's shared volume sync, asked for through `directory`, numbered `opened_as` when
// it was opened (see shared_volume_sync).
bool stubber::sync_volume_through(const file_handle& directory, std::uint64_t opened_as) {
  const std::function<int()> sync_volume = [&] { return backup_api->syncfs(directory).value(); };
  return volume_syncs->sync(opened_as, sync_volume) == 0;
}

void stubber::report_copy_failure(const scan_job& job) {
  report(label, "Failed to copy scan file %sto %s on %s", job.source_path.c_str(),
         job.target_path.c_str(), backup_volname.c_str());
}

// A copy replaces only the copy of its own source that it found at its target under the
// lock, and under the lock a target found free is still free. Where the storage can, the
// rename also refuses to replace, against writers that take no lock; on GlusterFS that
// would cost a round trip a file more (a link and an unlink).
void stubber::rename_into_place(scan_job& job) {
  if (job.unchanged) return;
  if (job.replaces) {
    job.renamed = withdraw_version_mark(job) && keep_replaced_copy(job);
    return;
  }
  const std::error_code renamed = backup_api->renames_without_replacing(backup_volume)
                                      ? backup_api->rename_noreplace(backup_volume, job.files.partial, job.target_path)
                                      : backup_api->rename(backup_volume, job.files.partial, job.target_path);
  if (renamed != success) return;
  job.files.partial.clear();
  job.renamed = true;
}

// The new copy takes the target's name and the one it replaces waits, still the worker's
// alone under the lock, at `files.partial` until the window is closed, so that a failure
// before this file can put it back. Local volumes swap the two names in one step. Other
// storage first gives the one replaced a second name of the system's own beside it (a
// name already there is a dead run's), then moves the new copy onto the name, freed
// first (see move_onto_name). A call over the network that reports a failure may still
// have been made, so such a file's earlier marks are not put back: it stays not stubbed.
bool stubber::keep_replaced_copy(scan_job& job) {
  open_files& files = job.files;
  if (backup_api->exchanges_names(backup_volume))
    return job.exchanged = backup_api->rename_exchange(backup_volume, files.partial, job.target_path) == success;
  const std::string aside = naming::replaced_copy_path(job.target_path);
  std::error_code linked = backup_api->link(backup_volume, job.target_path, aside);
  if (linked.value() == EEXIST && backup_api->unlink(backup_volume, aside) == success)
    linked = backup_api->link(backup_volume, job.target_path, aside);
  if (linked != success) return false;
  if (!move_onto_name(files.partial, job.target_path)) {
    backup_api->unlink(backup_volume, aside);
    job.kept = true;
    return false;
  }
  files.partial = aside;
  return job.exchanged = true;
}

// Renames `from` onto the name `to`, freed first: the copy there is the one replaced,
// which keeps its name aside, or on the way back the new copy, which goes. A client killed
// in a rename over a name may have reached one brick of a replica set and not the other,
// and the name then stands for a different file on each, a split-brain that GlusterFS
// does not heal by itself and that fails every later lookup of the name. Freed first, the
// name is only ever missing on one brick, or on both, which heals. A run that dies in
// between leaves the target free and the copy aside, which the next run removes
// (look_up_target).
bool stubber::move_onto_name(const std::string& from, const std::string& to) {
  return backup_api->unlink(backup_volume, to) == success && backup_api->rename(backup_volume, from, to) == success;
}

// The copy that the live file's marks name is about to be replaced: its version mark
// goes first, so that a failure before the new marks leaves the file not stubbed, never
// marked with one version at a path that holds another.
bool stubber::withdraw_version_mark(scan_job& job) {
  std::optional<std::string> uuid = job.earlier_uuid;
  if (!job.earlier_known && !read_earlier_mark(job.files.live, copy_attribute, uuid)) return false;
  if (uuid != job.target_path) return true;
  const std::error_code removed = livefs_api->fremovexattr(job.files.live, mtime_attribute);
  job.version_withdrawn = removed == success;
  return removed == success || removed.value() == ENODATA;
}

void stubber::mark_live_file(scan_job& job) {
  if (job.unchanged) return;
  job.uuid_set = set_attribute(livefs_api, job.files.live, copy_attribute, job.target_path);
  job.mtime_set = job.uuid_set && set_attribute(livefs_api, job.files.live, mtime_attribute,
                                                boost::lexical_cast<std::string>(job.mtime));
}

// Puts a live file's marks back as they were before this run: the mtime mark first, so
// that the file never carries a version mark beside a uuid that names another copy. False
// when one of them could not be put back.
bool stubber::restore_marks(scan_job& job) {
  return (!job.mtime_set || put_back_mark(job, mtime_attribute, job.earlier_mtime)) &&
         (!job.uuid_set || put_back_mark(job, copy_attribute, job.earlier_uuid));
}

// One mark as it was before this run: its earlier value, or none.
bool stubber::put_back_mark(scan_job& job, const char* name, const std::optional<std::string>& earlier) {
  return earlier ? set_attribute(livefs_api, job.files.live, name, *earlier)
                 : livefs_api->fremovexattr(job.files.live, name) == success;
}

// Closes what the window opened and removes its partial copies, a file a step, on the
// helpers: closing a window's thousands of descriptors one by one took as long as its
// renames. The files after the failing one were never reached as far as the serial order
// goes: their marks are put back and their targets, which were free, are free again.
// Then the targets' locks go back, all at once, and last the claims, of which those that
// the serial order would not have made are dropped. A window whose copies all took their
// names has nothing left to remove: its locks go back beside the closes.
void stubber::close_window(std::vector<scan_job>& jobs, std::size_t failed, window_helpers& helpers,
                           const lock_file& locks, const std::string& backup_directory) {
  if (failed < jobs.size()) put_back_replaced_copies(jobs, failed + 1, helpers, backup_directory);
  // The copies that were replaced wait at partial names, which are the window's only while it holds the locks.
  const bool all_placed =
      failed == jobs.size() && std::none_of(jobs.begin(), jobs.end(), [](const scan_job& job) { return job.exchanged; });
  const auto unlock = [&] {
    if (locks.file) backup_api->unlock(locks.file);
  };
  helpers.run(jobs.size() + all_placed, [&](std::size_t i) {
    if (i == jobs.size()) unlock();
    else close_job(jobs[i], i > failed);
  });
  if (!all_placed) unlock();
  for (std::size_t i = 0; i < jobs.size(); ++i) release_claim(jobs[i], i > failed);
}

// The files from `first` on that replaced copies get them back, as the serial order would
// never have replaced them: the new version marks go, the copies take their names back, one
// directory sync makes that durable, and only then do the marks that named the copies
// replaced go back on. Should the sync fail, those files stay not stubbed.
void stubber::put_back_replaced_copies(std::vector<scan_job>& jobs, std::size_t first, window_helpers& helpers,
                                       const std::string& backup_directory) {
  const auto replaced = [](const scan_job& job) { return job.exchanged || job.version_withdrawn; };
  if (std::none_of(jobs.begin() + std::ptrdiff_t(first), jobs.end(), replaced)) return;
  const std::size_t count = jobs.size() - first;
  helpers.run(count, [&](std::size_t i) {
    if (replaced(jobs[first + i])) swap_back(jobs[first + i]);
  });
  const bool any_swapped = std::any_of(jobs.begin() + std::ptrdiff_t(first), jobs.end(),
                                       [](const scan_job& job) { return job.swapped_back; });
  const bool durable = !any_swapped || backup_api->sync_directory(backup_volume, backup_directory) == success;
  helpers.run(count, [&](std::size_t i) {
    scan_job& job = jobs[first + i];
    const bool copy_back = !job.exchanged || (job.swapped_back && durable);
    if (replaced(job) && !job.kept && copy_back) put_back_earlier_marks(job);
  });
}

// A new version mark that cannot be taken off keeps the new copy, which it names.
void stubber::swap_back(scan_job& job) {
  if (job.mtime_set) {
    if (livefs_api->fremovexattr(job.files.live, mtime_attribute) != success) {
      job.kept = true;
      return;
    }
    job.mtime_set = false;
    job.version_withdrawn = true;
  }
  if (!job.exchanged) return;
  if (backup_api->exchanges_names(backup_volume)) {
    job.swapped_back = backup_api->rename_exchange(backup_volume, job.files.partial, job.target_path) == success;
  } else {
    job.swapped_back = move_onto_name(job.files.partial, job.target_path);
    if (job.swapped_back) job.files.partial.clear();  // the new copy went with the name
  }
}

// The version mark last, once the uuid names the copy that it describes.
void stubber::put_back_earlier_marks(scan_job& job) {
  if (job.uuid_set && !put_back_mark(job, copy_attribute, job.earlier_uuid)) return;
  job.uuid_set = false;
  if (job.version_withdrawn && job.earlier_mtime)
    set_attribute(livefs_api, job.files.live, mtime_attribute, *job.earlier_mtime);
}

void stubber::close_job(scan_job& job, bool after_failure) {
  open_files& files = job.files;
  // A copy that a mark may still name stays where it is. What replaced copies was put back.
  if (after_failure && !job.replaces && restore_marks(job) && job.renamed)
    backup_api->unlink(backup_volume, job.target_path);
  if (files.live) livefs_api->close(files.live);
  if (files.source) snap_api->close(files.source);
  if (files.target) backup_api->close(files.target);
  if (!files.partial.empty()) backup_api->unlink(backup_volume, files.partial);
}

void stubber::release_claim(const scan_job& job, bool after_failure) {
  if (job.claim != target_claims::outcome::taken) return;
  const bool reached = !after_failure && job.source_opened;
  claims.release(job.target_path, job.claim_created && !reached);
}

}  // namespace tarn::stubber
