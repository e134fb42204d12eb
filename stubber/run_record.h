#pragma once

// What one init call did: counted as it goes, told to the host's observer, and logged as
// one summary record at its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "stubber/stubber.h"

namespace tarn::stubber {

// Logs `text` under `function` and returns it, for the record of what failed.
inline std::string logged(const char* function, std::string text) {
  stubber::logger.error(function, "%s", text.c_str());
  return text;
}

class run_record {
 public:
  // A new call: counts from zero, events to `observer` (none when null).
  void begin(stubber::run_observer* observer);

  void listed(const std::string& collect_file, std::size_t scan_files);
  void done(const std::string& collect_file, const std::string& scan_file, std::uint64_t bytes);
  void failed(const std::string& collect_file, const std::string& scan_file, const std::string& reason);
  // The collect file is done with; `error` says why it stopped short, empty when it did not.
  void ended(const std::string& collect_file, const std::string& error);

  // The summary record: what the run did of `collect_files`, and how it ended.
  std::string summary(const char* operation, std::size_t collect_files, bool succeeded) const;

 private:
  stubber::run_observer* observer = nullptr;
  std::chrono::steady_clock::time_point started;
  std::atomic<std::uint64_t> scan_files_listed{0};
  std::atomic<std::uint64_t> scan_files_done{0};
  std::atomic<std::uint64_t> scan_files_failed{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> collect_files_failed{0};
};

}  // namespace tarn::stubber
