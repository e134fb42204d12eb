/*
 * Holds process-wide test hooks behind one mutex: injected faults, a trace of checked calls and
 * captured log messages, plus relaxed counters of bytes and files written. Whenever faults,
 * tracing or capturing change, `armed` is recomputed under the mutex, so callers can skip the
 * locked path when nothing is set. check_slow traces the call, then applies the first matching
 * fault, either returning its outcome or, for a hold fault, blocking until release_held_calls or
 * clear_faults advances the generation.
 */
#include "tarncore/hooks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tarncore/stats.h"

namespace tarn::hooks {
namespace {

std::mutex state_mutex;
std::vector<core_testing::fault> faults;
bool tracing = false;
std::vector<core_testing::traced_call> trace;
bool capturing = false;
std::vector<core_testing::logged_message> messages;
// Calls that a fault with `hold` stopped wait until the generation moves on.
std::condition_variable held_changed;
int held_calls = 0;
std::uint64_t hold_generation = 0;

std::atomic<std::uint64_t> bytes_written{0};
std::atomic<std::uint64_t> files_written{0};

// Strips leading slashes, so "/a/b" and "a/b" compare equal; an empty or all-slash path gives "".
std::string inside_volume(const std::string& path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

// Empty attribute, volume or path and a negative offset act as wildcards. A negative times never
// reaches zero, so that fault fires without limit; times 2 fires twice, then stops matching.
bool hits(const core_testing::fault& f, core_testing::operation op, const std::string& volume,
          const std::string& path, long offset, const std::string& attribute) {
  if (f.op != op || f.times == 0) return false;
  if (!f.attribute.empty() && f.attribute != attribute) return false;
  if (!f.volume.empty() && f.volume != volume) return false;
  if (!f.path.empty() && inside_volume(f.path) != inside_volume(path)) return false;
  return f.offset < 0 || f.offset == offset;
}

// Called with state_mutex held.
void update_armed() {
  armed.store(!faults.empty() || tracing || capturing, std::memory_order_relaxed);
}

}  // namespace

std::atomic<bool> armed{false};

std::optional<outcome> check_slow(core_testing::operation op, const std::string& volume,
                                  const std::string& path, long offset,
                                  const std::string& attribute) {
  std::unique_lock<std::mutex> lock(state_mutex);
  // Every checked call is traced, whether or not a fault matches.
  if (tracing) trace.push_back({op, volume, path});
  for (auto& f : faults) {
    if (!hits(f, op, volume, path, offset, attribute)) continue;
    if (f.times > 0) --f.times;
    // Only the first matching fault, in insertion order, applies.
    if (!f.hold) return outcome{f.error, f.result};
    // The predicate waits for a new generation, so spurious wakeups are ignored; once released,
    // the held call proceeds as if no fault matched.
    const std::uint64_t generation = hold_generation;
    ++held_calls;
    // Wakes wait_for_held_call, which waits on the same condition variable.
    held_changed.notify_all();
    held_changed.wait(lock, [&] { return hold_generation != generation; });
    return std::nullopt;
  }
  return std::nullopt;
}

bool faults_set() {
  // Tracing or capturing alone also sets armed, so faults is still checked under the lock.
  if (!armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(state_mutex);
  return !faults.empty();
}

bool capture_message(const char* function, const std::string& text) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(state_mutex);
  if (!capturing) return false;
  messages.push_back({function, text});
  return true;
}

void count_write(std::uint64_t bytes) { bytes_written.fetch_add(bytes, std::memory_order_relaxed); }
void count_written_file() { files_written.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarn::hooks

namespace tarn::core_testing {

using hooks::state_mutex;

void inject_fault(const fault& f) {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::faults.push_back(f);
  hooks::update_armed();
}

void clear_faults() {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::faults.clear();
  hooks::update_armed();
  // Clearing faults also releases every held call, so none stays blocked on a removed fault.
  hooks::held_calls = 0;
  ++hooks::hold_generation;
  hooks::held_changed.notify_all();
}

bool wait_for_held_call(int seconds) {
  std::unique_lock<std::mutex> lock(state_mutex);
  // True once any call has been held since the last release; false after the timeout.
  return hooks::held_changed.wait_for(lock, std::chrono::seconds(seconds), [] { return hooks::held_calls > 0; });
}

void release_held_calls() {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::held_calls = 0;
  ++hooks::hold_generation;
  hooks::held_changed.notify_all();
}

void start_tracing() {
  std::lock_guard<std::mutex> lock(state_mutex);
  // Each trace covers only calls since this start, and stop discards it, so read traced_calls
  // before stopping.
  hooks::trace.clear();
  hooks::tracing = true;
  hooks::update_armed();
}

std::vector<traced_call> traced_calls() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return hooks::trace;
}

void stop_tracing() {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::tracing = false;
  hooks::trace.clear();
  hooks::update_armed();
}

void start_capturing_messages() {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::messages.clear();
  hooks::capturing = true;
  hooks::update_armed();
}

std::vector<logged_message> captured_messages() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return hooks::messages;
}

void stop_capturing_messages() {
  std::lock_guard<std::mutex> lock(state_mutex);
  hooks::capturing = false;
  hooks::messages.clear();
  hooks::update_armed();
}

}  // namespace tarn::core_testing

namespace tarn::core_stats {

totals current() {
  // Each counter is loaded separately, so the two totals may come from different moments.
  return {hooks::bytes_written.load(std::memory_order_relaxed),
          hooks::files_written.load(std::memory_order_relaxed)};
}

}  // namespace tarn::core_stats
