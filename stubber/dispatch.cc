// init: the entry point that runs the stub, delete and truncate operations.

#include "stubber/stubber.h"

#include "stubber/run_record.h"

namespace tarn::stubber {

namespace {
const char* const label = "stubber::init()";

const char* name_of(int operation) {
  return operation == stubber::stub ? "stub" : operation == stubber::remove ? "delete" : "truncate";
}
const char* outcome_of(int operation) {
  return operation == stubber::stub ? "stubbed" : operation == stubber::remove ? "deleted" : "handed to farstow";
}
}  // namespace

void stubber::observe(run_observer* to) { observer = to; }

// Every call that names an operation leaves a record of what it did, whatever its end.
int stubber::init(std::string container, int operation) {
  if (operation != stub && operation != remove && operation != archive) return -1;
  record->begin(observer);
  const std::vector<std::string>& list = operation == remove ? delete_collect_files : stub_collect_files;
  const std::size_t listed_before = list.size();
  const int result = run_operation(container, operation);
  logger.info(label, "Run summary: %s of container %s, live volume %s, backup volume %s: %s", name_of(operation),
              container.c_str(), livefs_volname.c_str(), backup_volname.c_str(),
              record->summary(outcome_of(operation), list.size() - listed_before, result == 0).c_str());
  return result;
}

int stubber::run_operation(const std::string& container, int operation) {
  std::string& container_field = operation == remove ? delete_container : stub_container;
  std::vector<std::string>& list = operation == remove ? delete_collect_files : stub_collect_files;
  container_field = container;
  if (container.empty()) {
    logger.error(label, "Container file is empty. Please provide a valid value");
    return -1;
  }
  // Before the container is read: a run on the wrong volumes touches nothing.
  if (const std::string problem = connection_problem(); !problem.empty()) {
    logger.error(label, "%s", problem.c_str());
    return -1;
  }
  const std::size_t listed_before = list.size();
  if (read_live_list(list, container_field) != success) {
    logger.error(label, "Failed to generate collect file list from conatiner file.");
    if (operation != remove) cleanup_container_files(stub_container);
    return -1;
  }
  if (list.size() == listed_before) logger.info(label, "Container file %s lists no collect files.", container.c_str());

  switch (operation) {
    case stub:
      return run_stub(stub_container);
    case remove:
      // A container whose copies were not all removed stays, for the run that retries it.
      if (multithreaded_processing(&stubber::begin_deletion, delete_collect_files, false) != 0) {
        logger.error(label, "Files deletion failed.");
        return -1;
      }
      cleanup_container_files(delete_container);
      return 0;
    default:
      if (truncate() != 0) {
        logger.error(label, "Files truncation failed.");
        cleanup_container_files(stub_container);
        return -1;
      }
      cleanup_container_files(stub_container);
      return 0;
  }
}

// A failed stub run removes the container and its collect files, then the copies of the
// scan files that failed in this run (the deletion worker knows them by their failed
// collect files).
int stubber::run_stub(const std::string& container) {
  // Each scan file fails without it; this says why, once.
  if (!snap_ready || !snap_volume)
    logger.error(label, "Snapshot %s named in the cluster configuration was not found.", snap_volname.c_str());
  claims.clear();
  made_directories.clear();
  refill_copy_budget();
  {
    std::lock_guard<std::mutex> lock(failures_mutex);
    run_failures.clear();
  }
  if (multithreaded_processing(&stubber::begin_stubbing, stub_collect_files, true) == 0) return 0;
  logger.error(label, "Stubbing failed.");
  cleanup_container_files(container);
  multithreaded_processing(&stubber::begin_deletion, delete_collect_files, false);
  return -1;
}

}  // namespace tarn::stubber
