// Crash consistency: the host program is killed with SIGKILL at random moments of stub
// runs that copy three files of a collect file at once, some of them over the copies and
// marks of an earlier run. A live file that carries both marks must always have, at the
// path that its uuid names, a complete copy of the version that its mtime names, verify
// must find nothing worse than files not stubbed yet, and a new run over the same files
// must then stub every one of them correctly.
//
// On both backends: on GlusterFS a replaced copy waits at another working name, and the
// bricks, not this machine's file system, hold what a killed client had sent.
//
// TARN_CRASH_SEED and TARN_CRASH_TRIALS choose the moments and how many trials there are
// (by default 60 on local volumes, 20 on GlusterFS, whose runs take longer).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "stubber/audit.h"
#include "stubber/stubber.h"
#include "tests/support/stubber_fixture.h"

namespace tarn::test {
namespace {

const int lists = 4;
const int files_per_list = 12;

std::string scan_file(int list, int i) { return "/d" + std::to_string(list) + "/f" + std::to_string(i); }

class crash : public on_both_backends<cluster_test> {
 protected:
  void SetUp() override {
    cluster_test::SetUp();
    if (IsSkipped()) return;
    std::mt19937 sizes(7);
    for (int list = 0; list < lists; ++list)
      for (int i = 0; i < files_per_list; ++i) {
        // Small files and large ones of several copy chunks.
        const std::size_t size = i % 3 == 0 ? 1 + sizes() % (3 << 20) : sizes() % 9000;
        cluster->add_file(scan_file(list, i), pattern(size, unsigned(list * 100 + i)));
      }
  }

  void write_container() {
    std::string container;
    for (int list = 0; list < lists; ++list) {
      std::string collect;
      for (int i = 0; i < files_per_list; ++i) collect += scan_file(list, i) + "\n";
      cluster->add_list("lists/p" + std::to_string(list) + "-1", collect);
      container += "lists/p" + std::to_string(list) + "-1\n";
    }
    cluster->add_list("lists/c", container);
  }

  pid_t start_stub() {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(TARN_HOST_PROGRAM, TARN_HOST_PROGRAM, "-q", "stub", "live", "backup", "lists/c", nullptr);
      ::_exit(127);
    }
    return child;
  }

  int finish(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  // Every mark names a complete copy of the marked version. Returns the files marked.
  int check_marks() {
    int marked = 0;
    for (int list = 0; list < lists; ++list)
      for (int i = 0; i < files_per_list; ++i) {
        const std::string name = scan_file(list, i);
        const auto mtime = get_xattr(cluster->live(name), "trusted.farstow.mtime");
        if (!mtime) continue;
        ++marked;
        const auto target = get_xattr(cluster->live(name), "trusted.riridized.uuid");
        EXPECT_TRUE(target) << name;
        if (!target) continue;
        EXPECT_EQ(read_bytes(cluster->backup(*target)), read_bytes(cluster->snapshot(name))) << name;
        struct stat record{};
        ::stat(cluster->snapshot(name).c_str(), &record);
        EXPECT_EQ(*mtime, std::to_string(record.st_mtime)) << name;
      }
    return marked;
  }

  bool any_marked() {
    for (int list = 0; list < lists; ++list)
      for (int i = 0; i < files_per_list; ++i)
        if (get_xattr(cluster->live(scan_file(list, i)), "trusted.farstow.mtime")) return true;
    return false;
  }

  // Verify finds nothing after a run that ended; after a kill, nothing but files that the
  // killed run had not marked yet and the working files that it left.
  void expect_verify_clean(bool after_a_kill) {
    write_container();
    stubber::stubber s("live", "backup");
    stubber::audit::report report;
    ASSERT_TRUE(stubber::audit::verify_container(s, "lists/c", {}, report));
    EXPECT_EQ(report.files, std::size_t(lists * files_per_list));
    for (const auto& p : report.problems)
      EXPECT_TRUE(after_a_kill && (p.kind == stubber::audit::kind::not_stubbed || p.kind == stubber::audit::kind::left_over))
          << p.kind << ": " << p.live_path << " -> " << p.target_path;
  }

  void forget_marks() {
    for (int list = 0; list < lists; ++list)
      for (int i = 0; i < files_per_list; ++i) {
        const std::string path = cluster->live(scan_file(list, i));
        ::removexattr(path.c_str(), "trusted.riridized.uuid");
        ::removexattr(path.c_str(), "trusted.farstow.mtime");
      }
  }
};

int environment_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

INSTANTIATE_ON_BOTH_BACKENDS(crash);

TEST_P(crash, a_killed_stub_run_never_leaves_a_mark_without_its_copy) {
  const unsigned seed = unsigned(environment_number("TARN_CRASH_SEED", 20261208));
  const int trials = environment_number("TARN_CRASH_TRIALS", GetParam() == backend::local ? 60 : 20);
  std::mt19937 moments(seed);
  // Windows of three: kills fall among copies in flight together, between a window's
  // renames and its marks, and between windows.
  const copy_window window(3);

  // Kills fall within the shortest whole run seen so far: the first run is often the
  // slowest (cold caches, other tests starting), and a window longer than a run would
  // kill many runs only after they ended. Three in four fall after the first mark of the
  // shortest run from unmarked files, where marks and copies interleave: how much of a run
  // comes before its first mark differs a lot between builds (under ThreadSanitizer,
  // start-up alone is a large share).
  long first_mark_us = 0, full_run_us = 0;
  const auto shortest = [](long& best, long took) { best = best ? std::min(best, took) : took; };
  const auto whole_run = [&] {
    write_container();
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_us = [&] {
      return long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                      .count());
    };
    // A run over files that are all marked already copies nothing: it says nothing of how
    // long a run takes.
    const bool from_unmarked = !any_marked();
    bool watching_for_a_mark = from_unmarked;
    const pid_t child = start_stub();
    int status = 0;
    while (watching_for_a_mark && ::waitpid(child, &status, WNOHANG) == 0) {
      if (any_marked()) {
        shortest(first_mark_us, elapsed_us());
        watching_for_a_mark = false;
      }
      ::usleep(200);
    }
    if (!watching_for_a_mark) status = finish(child);
    if (from_unmarked) shortest(full_run_us, elapsed_us());
    return status;
  };
  // Three runs from nothing, the later ones with warm caches, as most trials have.
  for (int run = 0; run < 3; ++run) {
    forget_marks();
    ::system(("rm -rf '" + cluster->backup() + "'/*").c_str());
    ASSERT_EQ(whole_run(), 0);
  }
  check_marks();

  int killed_mid_run = 0, killed_after_marks = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial));
    // Even trials start from an empty backup; of the odd ones, half stub again over the
    // marked copies of the run before.
    if (trial % 4 != 1) forget_marks();
    if (trial % 2 == 0) ::system(("rm -rf '" + cluster->backup() + "'/*").c_str());
    write_container();
    const pid_t child = start_stub();
    const long marked_by = first_mark_us ? std::min(first_mark_us, full_run_us) : full_run_us;
    const bool late = moments() % 4 != 0 && marked_by < full_run_us;
    const long from = late ? marked_by : 0, to = late ? full_run_us : marked_by;
    ::usleep(useconds_t(from + long(moments() % std::uint32_t(to - from + 1))));
    ::kill(child, SIGKILL);
    const int status = finish(child);
    const int marked = check_marks();
    expect_verify_clean(true);
    if (WIFSIGNALED(status)) ++killed_mid_run;
    if (WIFSIGNALED(status) && marked > 0 && trial % 4 != 1) ++killed_after_marks;

    ASSERT_EQ(whole_run(), 0) << "a new run after the kill";
    EXPECT_EQ(check_marks(), lists * files_per_list);
    expect_verify_clean(false);
  }
  std::printf("crash trials: %d, killed during the run: %d, of them after the first marks: %d, seed %u"
              " (shortest run %ld us, first mark after %ld us)\n",
              trials, killed_mid_run, killed_after_marks, seed, full_run_us, first_mark_us);
  // A GlusterFS run's length varies more (its connections, the bricks' own work).
  EXPECT_GT(killed_mid_run, GetParam() == backend::local ? trials / 2 : trials / 3);
  EXPECT_GT(killed_after_marks, trials / 5) << "kills must also come late in a run";
}

}  // namespace
}  // namespace tarn::test
