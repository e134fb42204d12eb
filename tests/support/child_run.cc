/*
 * Runs one stubber init in a separate process started afresh from this same test binary, and lets
 * a test wait for it, hold it at a chosen call, release it, and read its outcome. The constructor
 * makes two pipes and writes their child-side descriptors, the operation, the container and an
 * optional hold fault into one environment variable. It then forks and execs /proc/self/exe. In
 * that process, main calls tarn_test_child_main first: it decodes the variable, sets the hold,
 * runs init and exits with 0 or 1. The parent's held, release, still_running_after and result talk
 * to it through the pipes and waitpid, and each of them needs the constructor to have forked.
 */
#include "tests/support/child_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stubber/stubber.h"

// The process's own environment: the child gets a copy of every entry, plus the run description.
extern char** environ;

namespace tarn::test {
namespace {

// The run that a child is started for, in its environment: it is a process of its own,
// started afresh, since gfapi's connections do not survive a fork.
const char* const run_variable = "TARN_TEST_CHILD_RUN";

// Runs eu-stack through the shell with its output sent to stderr. A non-zero status prints a short
// note instead.
void print_stacks(pid_t pid) {
  const std::string command = "eu-stack -p " + std::to_string(pid) + " >&2";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no stacks of %d (eu-stack)\n", int(pid));
}

// Waits for the held call, tells the parent, and lets it go on when the parent says so.
void hold_in_child(int to_parent, int from_parent) {
  // The thread is detached so that the child's main path goes on into init, where it stops at the
  // held call. Giving up after 60 s, or after a failed write, leaves the call held. A read that
  // returns 0 also releases it: this happens when the parent closes its end.
  std::thread([to_parent, from_parent] {
    if (!core_testing::wait_for_held_call(60)) return;
    char byte = 'h';
    if (::write(to_parent, &byte, 1) != 1) return;
    if (::read(from_parent, &byte, 1) >= 0) core_testing::release_held_calls();
  }).detach();
}

// "to_parent from_parent operation container [hold_op volume attribute path]", one a line.
std::string describe(int to_parent, int from_parent, int operation, const std::string& container,
                     const std::optional<core_testing::fault>& hold) {
  // For example, descriptors 5 and 6, operation 2 and container "c1" with no hold give
  // "5\n6\n2\nc1\n". Each field must fit on one line, because the child reads them back with
  // getline.
  std::ostringstream text;
  text << to_parent << "\n" << from_parent << "\n" << operation << "\n" << container << "\n";
  if (hold) text << int(hold->op) << "\n" << hold->volume << "\n" << hold->attribute << "\n" << hold->path << "\n";
  return text.str();
}

}  // namespace

child_run::child_run(const std::string& container, int operation, std::optional<core_testing::fault> hold) {
  int up[2], down[2];
  // If a pipe cannot be made, pid stays -1 and both descriptors stay -1.
  if (::pipe(up) != 0 || ::pipe(down) != 0) return;
  // Made before the fork: only exec and _exit follow it in the child.
  const std::string description = std::string(run_variable) + "=" + describe(up[1], down[0], operation, container, hold);
  std::vector<char*> environment;
  // Only the pointers are copied. Both they and description must stay alive until execve, which is
  // why they are built before the fork.
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(description.c_str()));
  environment.push_back(nullptr);
  // Output buffered so far is written before the child's own output can start.
  std::fflush(nullptr);
  pid = ::fork();
  if (pid == 0) {
    // Exec exits through _exit(127) when it fails, and result turns that code into -2.
    char* const arguments[] = {const_cast<char*>("child_run"), nullptr};
    ::execve("/proc/self/exe", arguments, environment.data());
    ::_exit(127);
  }
  ::close(up[1]);
  ::close(down[0]);
  // The parent keeps only its own ends. With the child's write end closed here, the child's exit
  // shows as end of file on from_child.
  from_child = up[0];
  to_child = down[1];
}

child_run::~child_run() {
  // A child that was never reaped is killed and reaped, so it does not outlive the test.
  if (pid > 0 && !status) {
    kill();
    result(10);
  }
  if (from_child >= 0) ::close(from_child);
  if (to_child >= 0) ::close(to_child);
}

bool child_run::held(int seconds) {
  pollfd ready{from_child, POLLIN, 0};
  char byte;
  // A read of exactly one byte is required: end of file also makes poll report ready, and a child
  // that has ended counts as not held.
  return ::poll(&ready, 1, seconds * 1000) == 1 && ::read(from_child, &byte, 1) == 1;
}

void child_run::release() {
  const char byte = 'r';
  if (::write(to_child, &byte, 1) != 1) std::perror("child_run::release");
}

bool child_run::still_running_after(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (status) return false;
  int code = 0;
  const pid_t ended = ::waitpid(pid, &code, WNOHANG);
  if (ended < 0) std::perror("child_run: waitpid");
  // A return of 0 means the child still runs. A waitpid error reports "not running" without
  // setting status.
  if (ended != pid) return ended == 0;
  status = code;
  return false;
}

int child_run::result(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!status) {
    int code = 0;
    // The child is polled every 5 ms until the deadline. On a timeout or a waitpid error, its
    // stacks are printed, it is killed and reaped with a blocking wait, and the result is -2.
    const pid_t ended = ::waitpid(pid, &code, WNOHANG);
    if (ended == pid) {
      status = code;
    } else if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "child_run: process %d still runs after %d s; its threads:\n", int(pid), seconds);
      print_stacks(pid);
      kill();
      ::waitpid(pid, &code, 0);
      status = code;
      return -2;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!WIFEXITED(*status)) return -2;
  // Exit 0 gives 0 and exit 1 gives -1. Any other code, such as 127 from a failed exec, gives -2,
  // and so does death by a signal.
  return WEXITSTATUS(*status) == 0 ? 0 : WEXITSTATUS(*status) == 1 ? -1 : -2;
}

void child_run::kill() {
  // Only an unreaped child is signalled, so a pid that has already been waited for is never
  // signalled again.
  if (pid > 0 && !status) ::kill(pid, SIGKILL);
}

}  // namespace tarn::test

// The child's side: inside the parent's mount namespace already, so not isolated again.
extern "C" void tarn_test_child_main() {
  const char* run = std::getenv(tarn::test::run_variable);
  // Without the variable this is an ordinary test run, and main goes on to the tests.
  if (!run) return;
  std::istringstream text(run);
  int to_parent = -1, from_parent = -1, operation = 0, hold_op = -1;
  std::string container, volume, attribute, path, line;
  text >> to_parent >> from_parent >> operation;
  // This consumes the rest of the operation's line, so the next getline reads the container line
  // whole.
  std::getline(text, line);
  std::getline(text, container);
  // The hold fields follow only when the parent passed a hold.
  if (text >> hold_op) {
    std::getline(text, line);
    std::getline(text, volume);
    std::getline(text, attribute);
    std::getline(text, path);
    tarn::core_testing::fault hold{tarn::core_testing::operation(hold_op), volume, path};
    hold.attribute = attribute;
    // The fault matches a single call and holds it, rather than failing it.
    hold.times = 1;
    hold.hold = true;
    tarn::core_testing::inject_fault(hold);
    tarn::test::hold_in_child(to_parent, from_parent);
  }
  ::unsetenv(tarn::test::run_variable);
  tarn::stubber::stubber s("live", "backup");
  const int result = s.init(container, operation);
  std::fflush(nullptr);
  ::_exit(result == 0 ? 0 : 1);
}
