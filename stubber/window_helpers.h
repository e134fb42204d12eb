#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::stubber {

// Threads that help one stub worker take a step (copy, rename, mark) for every scan file
// of its copy window at once, so that the steps' waits on storage overlap. Started once
// for a collect file rather than once a window: a window of small local files takes less
// time than starting its threads would.
class window_helpers {
 public:
  // Starts up to `count` threads; fewer when the system refuses more (then the worker
  // itself takes the steps that they would have taken).
  explicit window_helpers(int count);
  ~window_helpers();  // stops and joins them
  window_helpers(const window_helpers&) = delete;
  window_helpers& operator=(const window_helpers&) = delete;

  std::size_t size() const { return threads.size(); }

  // Runs step(i) for every i below `steps`, on the helpers and the calling thread, and
  // returns once every one has ended.
  void run(std::size_t steps, const std::function<void(std::size_t)>& step);

 private:
  void serve();
  // Takes the next step of the current run under `lock` and runs it without; false when
  // none is left.
  bool take_step(std::unique_lock<std::mutex>& lock);

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  const std::function<void(std::size_t)>* current = nullptr;
  std::size_t steps = 0;
  std::size_t next = 0;
  std::size_t done = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Bytes of scan files that all workers of a stub run copy at once. A file takes its size
// (at most the whole limit) before its data moves and gives it back once its copy is
// written: on GlusterFS dozens of large copies at once contend for the bricks and finish
// later together than a few at a time do, while windows of small files, which take
// little, still copy at full width. Turns go in order of arrival, so no large file is
// passed over for ever. Only the first in line is woken when bytes come free: the
// others could not go before it anyway, and waking all of a window's waiting copies
// whenever a file finished made three in five of a large run's context switches.
class bytes_in_flight {
 public:
  explicit bytes_in_flight(std::uint64_t limit) : limit(limit) {}

  // Holds `bytes` of the limit for as long as it lives.
  class taken {
   public:
    taken(bytes_in_flight& budget, std::uint64_t bytes);
    ~taken();
    taken(const taken&) = delete;
    taken& operator=(const taken&) = delete;

   private:
    bytes_in_flight& budget;
    std::uint64_t bytes;
  };

 private:
  // Called with `mutex` held: the waiter stays in line, and its condition alive, until
  // it has seen the wake-up.
  void wake_first_in_line();

  std::mutex mutex;
  const std::uint64_t limit;
  std::uint64_t in_flight = 0;
  std::deque<std::condition_variable*> waiting;  // in order of arrival
};

// One sync of the whole backup volume for every worker whose copies are written when it
// starts, as a journal's group commit: a worker asks, and either starts the sync itself or
// waits for the next one to start. It never counts on a sync that was already running
// when it asked, since that one may have begun before its copies were written.
//
// A volume sync reports the write-back errors since its descriptor was opened: each sync
// goes through the earliest opened descriptor of the workers it serves, which was opened
// before any of their copies began.
class shared_volume_sync {
 public:
  // A number for a descriptor opened now, in the order of opening.
  std::uint64_t opened() { return ++descriptors; }
  // `sync_volume` syncs the volume through the descriptor numbered `opened_as`: 0 or an
  // errno. A failed sync fails every worker that it was to serve (each then syncs its own
  // files), and so does any failure while one waits.
  int sync(std::uint64_t opened_as, const std::function<int()>& sync_volume);

 private:
  std::atomic<std::uint64_t> descriptors{0};
  std::mutex mutex;
  std::condition_variable ended;
  struct request {
    std::uint64_t number;
    const std::function<int()>* sync_volume;
  };
  std::map<std::uint64_t, request> waiting;  // the requests not served yet, by descriptor
  std::uint64_t asked = 0;         // requests so far, numbered from 1
  std::uint64_t covered = 0;       // every request up to this one is served
  std::uint64_t last_failure = 0;  // the highest request that a failed sync was to serve
  bool running = false;
};

// One sync of a directory for every worker whose renames in it are made when it starts:
// the same group commit as shared_volume_sync, a directory at a time. Collect files of
// one prefix and snap time share their backup directory, and where the volume has no
// sync of its own (GlusterFS) each directory sync is a round trip to every brick.
class shared_directory_syncs {
 public:
  // `sync_directory` syncs `directory`: 0 or an errno.
  int sync(const std::string& directory, const std::function<int()>& sync_directory);

 private:
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<shared_volume_sync>> directories;
};

}  // namespace tarn::stubber
