#pragma once

// What the host program shows and keeps of a run: the progress line, JSON events on
// standard output, and the report document of each collect file's scan files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stubber/stubber.h"

namespace tarn::host {

struct run_request {
  int operation = 0;  // the stubber's operation code
  std::string container, live_volume, backup_volume;
};

class run_trace final : public stubber::stubber::run_observer {
 public:
  struct outputs {
    bool json = false;        // JSON lines on standard output
    bool progress = false;    // the progress line on standard error
    bool on_terminal = false; // the progress line rewrites itself in place
  };
  run_trace(run_request request, outputs shown);
  ~run_trace() override;
  run_trace(const run_trace&) = delete;
  run_trace& operator=(const run_trace&) = delete;

  // What the run is asked to do, read before it: the container's collect files, and the
  // scan files of each that could be read.
  void expect(const std::vector<std::string>& collect_files);
  void expect(const std::string& collect_file, const std::vector<std::string>& scan_files);

  void started();
  void finished(int result);
  // The report document: for each collect file, its scan files done, the one that failed
  // and why, and those not reached.
  std::string report(int result) const;

  void collect_file_listed(const std::string& collect_file, std::size_t scan_files) override;
  void scan_file_done(const std::string& collect_file, const std::string& scan_file, std::uint64_t bytes) override;
  void scan_file_failed(const std::string& collect_file, const std::string& scan_file,
                        const std::string& reason) override;
  void collect_file_ended(const std::string& collect_file, const std::string& error) override;

 private:
  struct collect_state {
    std::optional<std::vector<std::string>> expected;  // its scan files, when read before
    std::size_t listed = 0;
    std::vector<std::string> done;
    std::optional<std::pair<std::string, std::string>> failed;  // scan file, reason
    std::string error;
  };
  collect_state& state_of(const std::string& collect_file);  // under `mutex`
  std::vector<std::string> not_reached(const collect_state& state) const;
  void emit(const std::string& line);
  void show_progress(bool last);
  void stop_ticker();
  std::string progress_line() const;

  const run_request request;
  const outputs shown;
  const char* const done_key;  // "stubbed", "deleted" or "handed_over"
  std::chrono::steady_clock::time_point start_time;
  std::string started_at;

  mutable std::mutex mutex;  // guards the states and the output
  std::vector<std::string> order;
  std::map<std::string, collect_state> states;
  std::atomic<std::uint64_t> files_listed{0}, files_done{0}, files_failed{0}, bytes_done{0};

  std::mutex ticker_mutex;
  std::condition_variable ticker_stop;
  bool stopping = false;
  std::thread ticker;
};

}  // namespace tarn::host
