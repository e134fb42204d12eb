/*
 * Keeps the counts of one init call: begin sets the observer, resets every counter and starts the
 * clock, then each event (listed, done, failed, ended) adds to atomic counters and passes the same
 * event on to the observer when there is one. summary reads the counters and the elapsed time into
 * one line of text.
 */
#include "stubber/run_record.h"

#include <cinttypes>
#include <cstdio>

namespace tarn::stubber {

void run_record::begin(stubber::run_observer* to) {
  observer = to;
  started = std::chrono::steady_clock::now();
  for (auto* counter : {&scan_files_listed, &scan_files_done, &scan_files_failed, &bytes, &collect_files_failed})
    *counter = 0;
}

void run_record::listed(const std::string& collect_file, std::size_t scan_files) {
  scan_files_listed += scan_files;
  if (observer) observer->collect_file_listed(collect_file, scan_files);
}

void run_record::done(const std::string& collect_file, const std::string& scan_file, std::uint64_t size) {
  ++scan_files_done;
  bytes += size;
  if (observer) observer->scan_file_done(collect_file, scan_file, size);
}

void run_record::failed(const std::string& collect_file, const std::string& scan_file, const std::string& reason) {
  ++scan_files_failed;
  if (observer) observer->scan_file_failed(collect_file, scan_file, reason);
}

void run_record::ended(const std::string& collect_file, const std::string& error) {
  // Only a collect file that stopped short, with a non-empty error, counts as failed.
  if (!error.empty()) ++collect_files_failed;
  if (observer) observer->collect_file_ended(collect_file, error);
}

std::string run_record::summary(const char* operation, std::size_t collect_files, bool succeeded) const {
  // Each atomic counter is read once, so the line uses one consistent value of each.
  const std::uint64_t done = scan_files_done, failed = scan_files_failed, listed = scan_files_listed;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char text[512];
  // "Not reached" is listed minus done and failed, floored at zero so the unsigned subtraction
  // cannot wrap: listed 10, done 6, failed 3 gives 1.
  std::snprintf(text, sizeof text,
                "%zu collect files (%" PRIu64 " failed), %" PRIu64 " scan files %s, %" PRIu64
                " failed, %" PRIu64 " not reached, %" PRIu64 " bytes, %.2f s: %s",
                collect_files, std::uint64_t(collect_files_failed), done, operation, failed,
                listed > done + failed ? listed - done - failed : 0, std::uint64_t(bytes), seconds,
                succeeded ? "succeeded" : "failed");
  return text;
}

}  // namespace tarn::stubber
