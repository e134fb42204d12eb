#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tarncore/testing.h"

namespace tarn::test {

// One init() of a stubber in a child process of its own: on GlusterFS a client of its
// own, so that its locks go through the bricks. With `hold`, the child stops at the first
// call that the fault matches until release(). A child that has not ended when its time is
// up has its threads' stacks printed and is killed: a hang fails the test, never CI.
class child_run {
 public:
  child_run(const std::string& container, int operation,
            std::optional<core_testing::fault> hold = std::nullopt);
  ~child_run();
  child_run(const child_run&) = delete;
  child_run& operator=(const child_run&) = delete;

  // Whether the child reached the held call within `seconds`.
  bool held(int seconds = 60);
  void release();
  // Whether the child is still running after `milliseconds`.
  bool still_running_after(int milliseconds);
  // init's result: 0 or -1; -2 when the child did not end within `seconds`, was killed
  // or failed otherwise.
  int result(int seconds = 120);
  void kill();

 private:
  pid_t pid = -1;
  int from_child = -1;
  int to_child = -1;
  std::optional<int> status;
};

}  // namespace tarn::test
