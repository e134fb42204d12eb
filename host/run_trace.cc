/*
 * Records a stubber run as it happens and renders it three ways: JSON event lines on standard
 * output, a progress line on standard error redrawn by a background ticker thread, and a report
 * document built at the end. Observer callbacks can arrive while the ticker reads the totals, so
 * the four totals are atomics, and each collect file's state sits in a map guarded by `mutex`.
 * `order` keeps the first-mention order that the name-sorted map loses. The calls go expect
 * (optional), started, the observer callbacks, finished, then report; finished stops the ticker
 * before it draws the final line.
 */
#include "host/run_trace.h"

#include <unistd.h>

#include <ctime>
#include <unordered_map>

#include "stubber/json_text.h"

namespace tarn::host {

namespace {

using stubber::json_string;

// Current time in UTC as "YYYY-MM-DDTHH:MM:SSZ"; the text is empty when the conversion fails,
// since the buffer starts empty.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Any code other than stub and remove is reported as a hand-over, so an unknown code falls to
// "handed_over" like truncate.
const char* done_key_of(int operation) {
  return operation == stubber::stubber::stub ? "stubbed" : operation == stubber::stubber::remove ? "deleted" : "handed_over";
}

const char* operation_name(int operation) {
  return operation == stubber::stubber::stub ? "stub" : operation == stubber::stubber::remove ? "delete" : "truncate";
}

// A JSON array of quoted strings; a comma goes before every item but the first, which is known by
// `out` still holding only "[".
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
  return out + "]";
}

// 1234567 bytes as "1.2 MB".
std::string size_text(double bytes) {
  // Decimal units of 1000, capped at PB, so 2e18 bytes show as "2000.0 PB"; below 1000 bytes there
  // are no decimals, so 999 gives "999 B".
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 5) bytes /= 1000, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
  return text;
}

std::string duration_text(double seconds) {
  // Rounds to the nearest second and leaves hours unbounded: 3725.6 s becomes 3726 and "1:02:06",
  // and 90000 s gives "25:00:00".
  const long whole = long(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// How often the ticker thread redraws the progress line.
constexpr auto progress_interval = std::chrono::milliseconds(500);

}  // namespace

// done_key reads this->request because the parameter has already been moved into the member, which
// is declared, and so initialised, before done_key.
run_trace::run_trace(run_request request, outputs shown)
    : request(std::move(request)), shown(shown), done_key(done_key_of(this->request.operation)) {}

// The ticker thread captures `this`, so it must be joined before the members go; a still joinable
// std::thread would also end the program in its own destructor.
run_trace::~run_trace() { stop_ticker(); }

// A second call, or one with no ticker started, returns at once because the thread is not
// joinable, so finished and the destructor can both call it.
void run_trace::stop_ticker() {
  if (!ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(ticker_mutex);
    // `stopping` is set under ticker_mutex so that the ticker's wait predicate cannot miss it
    // between its check and its wait.
    stopping = true;
  }
  ticker_stop.notify_all();
  ticker.join();
}

// Adds each collect file with no expected list, so collect files the run never reaches still
// appear in the report, in container order.
void run_trace::expect(const std::vector<std::string>& collect_files) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& collect_file : collect_files) state_of(collect_file);
}

void run_trace::expect(const std::string& collect_file, const std::vector<std::string>& scan_files) {
  std::lock_guard<std::mutex> lock(mutex);
  state_of(collect_file).expected = scan_files;
}

run_trace::collect_state& run_trace::state_of(const std::string& collect_file) {
  // try_emplace leaves an existing state untouched, so `order` gets each collect file once, at its
  // first mention.
  const auto [found, added] = states.try_emplace(collect_file);
  if (added) order.push_back(collect_file);
  return found->second;
}

void run_trace::started() {
  start_time = std::chrono::steady_clock::now();
  started_at = utc_now();
  if (shown.json)
    emit(std::string("{\"event\":\"start\",\"operation\":\"") + operation_name(request.operation) +
         "\",\"container\":" + json_string(request.container) + ",\"live_volume\":" +
         json_string(request.live_volume) + ",\"backup_volume\":" + json_string(request.backup_volume) +
         ",\"time\":\"" + started_at + "\"}");
  if (shown.progress)
    ticker = std::thread([this] {
      std::unique_lock<std::mutex> lock(ticker_mutex);
      while (!ticker_stop.wait_for(lock, progress_interval, [this] { return stopping; })) show_progress(false);
    });
}

void run_trace::finished(int result) {
  // The ticker is stopped first so that none of its draws can land after or inside the final line,
  // which ends with a newline.
  stop_ticker();
  if (shown.progress) show_progress(true);
  if (!shown.json) return;
  std::size_t unreached = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [path, state] : states) {
      // Example: a collect file read before the run with 10 scan files, 6 done and one failed,
      // adds 3 to unreached; without a list read before, the count from collect_file_listed is
      // used.
      const std::size_t listed = state.expected ? state.expected->size() : state.listed;
      const std::size_t reached = state.done.size() + (state.failed ? 1 : 0);
      unreached += listed > reached ? listed - reached : 0;
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count());
  emit(std::string("{\"event\":\"summary\",\"operation\":\"") + operation_name(request.operation) +
       "\",\"result\":\"" + (result == 0 ? "succeeded" : "failed") + "\",\"collect_files\":" +
       std::to_string(states.size()) + ",\"" + done_key + "\":" + std::to_string(files_done) +
       ",\"failed\":" + std::to_string(files_failed) + ",\"not_reached\":" + std::to_string(unreached) +
       ",\"bytes\":" + std::to_string(bytes_done) + ",\"seconds\":" + seconds + "}");
}

void run_trace::collect_file_listed(const std::string& collect_file, std::size_t scan_files) {
  // The atomic total is bumped outside the lock; only the per-file state needs `mutex`.
  files_listed += scan_files;
  std::lock_guard<std::mutex> lock(mutex);
  state_of(collect_file).listed = scan_files;
}

void run_trace::scan_file_done(const std::string& collect_file, const std::string& scan_file, std::uint64_t bytes) {
  ++files_done;
  bytes_done += bytes;
  std::lock_guard<std::mutex> lock(mutex);
  state_of(collect_file).done.push_back(scan_file);
}

void run_trace::scan_file_failed(const std::string& collect_file, const std::string& scan_file,
                                 const std::string& reason) {
  ++files_failed;
  std::lock_guard<std::mutex> lock(mutex);
  state_of(collect_file).failed.emplace(scan_file, reason);
}

void run_trace::collect_file_ended(const std::string& collect_file, const std::string& error) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex);
    collect_state& state = state_of(collect_file);
    // The error is kept even without JSON output, because report reads it.
    state.error = error;
    if (!shown.json) return;
    const std::size_t reached = state.done.size() + (state.failed ? 1 : 0);
    const std::size_t listed = state.expected ? state.expected->size() : state.listed;
    line = "{\"event\":\"collect file\",\"collect_file\":" + json_string(collect_file) + ",\"result\":\"" +
           (error.empty() ? "succeeded" : "failed") + "\",\"" + done_key + "\":" + std::to_string(state.done.size()) +
           ",\"failed\":" + std::to_string(state.failed ? 1 : 0) +
           ",\"not_reached\":" + std::to_string(listed > reached ? listed - reached : 0) +
           (error.empty() ? "" : ",\"error\":" + json_string(error)) + "}";
  }
  // The line is built under `mutex` but printed after it is released; emit serialises output with
  // its own lock.
  emit(line);
}

// The scan files listed before the run that it neither did nor failed, in list order.
std::vector<std::string> run_trace::not_reached(const collect_state& state) const {
  // Without a list read before there is nothing to compare; report marks such a collect file
  // "unread" instead. Names are matched as a multiset: with expected [a, b, a] and done [a], one a
  // is consumed and [b, a] is left.
  if (!state.expected) return {};
  std::unordered_map<std::string, std::size_t> reached;
  for (const std::string& scan_file : state.done) ++reached[scan_file];
  if (state.failed) ++reached[state.failed->first];
  std::vector<std::string> left;
  for (const std::string& scan_file : *state.expected) {
    auto found = reached.find(scan_file);
    if (found != reached.end() && found->second > 0) --found->second;
    else left.push_back(scan_file);
  }
  return left;
}

std::string run_trace::report(int result) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string out = std::string("{\"operation\":\"") + operation_name(request.operation) +
                    "\",\"container\":" + json_string(request.container) +
                    ",\"live_volume\":" + json_string(request.live_volume) +
                    ",\"backup_volume\":" + json_string(request.backup_volume) + ",\"started\":\"" + started_at +
                    "\",\"ended\":\"" + utc_now() + "\",\"result\":\"" + (result == 0 ? "succeeded" : "failed") +
                    "\",\"collect_files\":[";
  // Walks `order`, so the report lists collect files in first-mention order.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const collect_state& state = states.at(order[i]);
    out += std::string(i ? "," : "") + "\n  {\"collect_file\":" + json_string(order[i]) + ",\"" + done_key +
           "\":" + json_list(state.done) + ",\"failed\":" +
           (state.failed ? "{\"scan_file\":" + json_string(state.failed->first) +
                               ",\"reason\":" + json_string(state.failed->second) + "}"
                         : std::string("null")) +
           ",\"not_reached\":" + json_list(not_reached(state)) +
           (state.expected ? "" : ",\"unread\":true") +
           (state.error.empty() ? "" : ",\"error\":" + json_string(state.error)) + "}";
  }
  return out + "\n]}\n";
}

void run_trace::emit(const std::string& line) {
  // A function-local static, so lines from every run_trace in the process never interleave; the
  // flush makes each line visible at once to a reader on a pipe.
  static std::mutex output;
  std::lock_guard<std::mutex> lock(output);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// "120/4000 files, 31.5 MB of ~1.0 GB, 12.3 MB/s, 0:01:20 left". The total size is
// estimated from the files done so far: the sizes of the rest are known only as they are
// copied.
std::string run_trace::progress_line() const {
  // Failed files count as done here. Example: 100 files in 80 s with 20 MB copied and 400 listed
  // gives "of ~80.0 MB" and 80 / 100 × 300 = 240 s, "0:04:00 left". Once done reaches listed, the
  // elapsed time is shown "in all".
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  const std::uint64_t done = files_done + files_failed, listed = files_listed, bytes = bytes_done;
  std::string line = std::to_string(done) + "/" + std::to_string(listed) + " files, " + size_text(double(bytes));
  if (done > 0 && listed >= done) line += " of ~" + size_text(double(bytes) / double(done) * double(listed));
  line += ", " + size_text(seconds > 0 ? double(bytes) / seconds : 0) + "/s";
  if (done > 0 && listed > done) line += ", " + duration_text(seconds / double(done) * double(listed - done)) + " left";
  else if (listed > 0 && done >= listed) line += ", " + duration_text(seconds) + " in all";
  return line;
}

void run_trace::show_progress(bool last) {
  const std::string line = progress_line();
  // On a terminal "\r" returns to the line start and ESC [K erases what a longer earlier line left
  // behind; only the last draw ends the line. Elsewhere each draw is a line of its own.
  const std::string text = shown.on_terminal ? "\r" + line + "\x1b[K" + (last ? "\n" : "") : line + "\n";
  // One write call to descriptor 2, outside stdio's stderr stream; a short or failed write is
  // ignored.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace tarn::host
