/*
 * Runs indexed steps of one job on a pool of threads alongside the caller, admits byte
 * reservations in arrival order within a fixed budget, and shares syncs so that one sync answers
 * every request numbered before it started. All state of each class is guarded by its own mutex,
 * and condition variables hand work and wake-ups between threads.
 */
#include "stubber/window_helpers.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tarn::stubber {

// If a thread cannot be created, the pool keeps those it has; run still finishes, since its caller
// takes steps too.
window_helpers::window_helpers(int count) {
  threads.reserve(count > 0 ? std::size_t(count) : 0);
  for (int i = 0; i < count; ++i) {
    try {
      threads.emplace_back(&window_helpers::serve, this);
    } catch (const std::system_error&) {
      break;
    }
  }
}

window_helpers::~window_helpers() {
  {
    // Setting stopping under the mutex keeps a helper from missing the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  work.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void window_helpers::run(std::size_t count, const std::function<void(std::size_t)>& step) {
  std::unique_lock<std::mutex> lock(mutex);
  current = &step;
  steps = count;
  next = 0;
  done = 0;
  // With one step or none the caller does it alone, so helpers are not woken.
  if (count > 1) work.notify_all();
  while (take_step(lock)) {
  }
  // Helpers may still be running their steps after next reaches steps; waiting for done keeps step
  // alive until all have ended. With count 0 this returns at once.
  finished.wait(lock, [&] { return done == steps; });
  current = nullptr;
}

bool window_helpers::take_step(std::unique_lock<std::mutex>& lock) {
  if (!current || next >= steps) return false;
  const std::size_t i = next++;
  const std::function<void(std::size_t)>& step = *current;
  lock.unlock();
  step(i);
  lock.lock();
  if (++done == steps) finished.notify_all();
  return true;
}

void window_helpers::serve() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return stopping || (current && next < steps); });
    if (stopping) return;
    take_step(lock);
  }
}

bytes_in_flight::taken::taken(bytes_in_flight& b, std::uint64_t wanted)
    : budget(b), bytes(std::min(wanted, b.limit)) {
  std::unique_lock<std::mutex> lock(budget.mutex);
  std::condition_variable my_turn;
  budget.waiting.push_back(&my_turn);
  my_turn.wait(lock, [&] {
    // Only the head of the queue may go, so smaller later requests never overtake a large one.
    return budget.waiting.front() == &my_turn && budget.in_flight + bytes <= budget.limit;
  });
  budget.waiting.pop_front();
  budget.in_flight += bytes;
  budget.wake_first_in_line();  // the next one may fit beside this one
}

bytes_in_flight::taken::~taken() {
  std::lock_guard<std::mutex> lock(budget.mutex);
  budget.in_flight -= bytes;
  budget.wake_first_in_line();
}

void bytes_in_flight::wake_first_in_line() {
  if (!waiting.empty()) waiting.front()->notify_one();
}

int shared_volume_sync::sync(std::uint64_t opened_as, const std::function<int()>& sync_volume) {
  std::unique_lock<std::mutex> lock(mutex);
  const std::uint64_t mine = ++asked;
  waiting.emplace(opened_as, request{mine, &sync_volume});
  // A sync already running may predate this request, so it does not count.
  while (covered < mine) {
    if (running) {
      ended.wait(lock);
      continue;
    }
    // Everything asked so far was written before this sync starts. The descriptor is
    // that of a worker that waits here until the sync has ended.
    running = true;
    const std::uint64_t serves = asked;
    const std::function<int()>& earliest = *waiting.begin()->second.sync_volume;
    lock.unlock();
    const int error = earliest();
    lock.lock();
    running = false;
    covered = serves;
    // If requests 1 to 3 share a failed sync, each gets EIO. A later request 4 then gets 0 on
    // success, since last_failure stays 3.
    if (error) last_failure = serves;
    for (auto i = waiting.begin(); i != waiting.end();) i = i->second.number <= serves ? waiting.erase(i) : std::next(i);
    ended.notify_all();
  }
  return last_failure >= mine ? EIO : 0;
}

int shared_directory_syncs::sync(const std::string& directory, const std::function<int()>& sync_directory) {
  shared_volume_sync* syncs;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The unique_ptr keeps the object's address fixed as the map grows, so it can be used after
    // the lock is released.
    std::unique_ptr<shared_volume_sync>& entry = directories[directory];
    if (!entry) entry = std::make_unique<shared_volume_sync>();
    syncs = entry.get();
  }
  // Each request is numbered as it comes; any of their syncs does for all of them.
  return syncs->sync(syncs->opened(), sync_directory);
}

}  // namespace tarn::stubber
