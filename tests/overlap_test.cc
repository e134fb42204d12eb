// Runs that overlap, each in a process of its own (on GlusterFS a client of its own): the
// same container twice, two sources of one name, a delete run beside a stub run, a run
// killed while it holds its locks. One run is held at a chosen call while the other
// starts, so that each overlap happens every time; every run's time is bounded.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "stubber/audit.h"
#include "tests/support/child_run.h"
#include "tests/support/stubber_fixture.h"

namespace tarn::test {
namespace {

using core_testing::operation;
using strings = std::vector<std::string>;
constexpr int stub = stubber::stubber::stub;
constexpr int remove = stubber::stubber::remove;

// The first mark of a run: its window's copies are in place, their locks held.
const core_testing::fault first_mark{operation::fsetxattr, "live", "", 0, -1, -1, 1, "trusted.riridized.uuid"};

class overlap : public on_both_backends<stubber_test> {
 protected:
  // Collect file `collect` listing `files` files <directory>/f<i>, in container `container`.
  void add_collect_file(const std::string& container, const std::string& collect,
                        const std::string& directory, int files, std::size_t size = 5000) {
    std::string list;
    for (int i = 0; i < files; ++i) {
      const std::string name = directory + "/f" + std::to_string(i);
      cluster->add_file(name, pattern(size, unsigned(i + directory.size() * 31 + directory.back())));
      list += name + "\n";
    }
    cluster->add_list(collect, list);
    cluster->add_list(container, collect + "\n");
  }

  strings problems(const std::string& container) {
    stubber::audit::report report;
    auto s = make_stubber();
    EXPECT_TRUE(stubber::audit::verify_container(*s, container, {}, report));
    strings found;
    for (const auto& p : report.problems) found.push_back(p.kind + " " + p.live_path);
    return found;
  }

  strings partial_copies(const std::string& directory) {
    strings found;
    if (DIR* d = ::opendir(cluster->backup(directory).c_str())) {
      while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.find("tarn-partial") != std::string::npos || name.find("tarn-replaced") != std::string::npos)
          found.push_back(name);
      }
      ::closedir(d);
    }
    return found;
  }
};
INSTANTIATE_ON_BOTH_BACKENDS(overlap);

TEST_P(overlap, the_same_container_twice_at_once_ends_as_one_run_after_the_other) {
  add_collect_file("lists/c", "lists/p-1", "/x", 40);
  child_run first("lists/c", stub, first_mark);
  ASSERT_TRUE(first.held());
  child_run second("lists/c", stub);
  EXPECT_TRUE(second.still_running_after(300)) << "the second run waits for the first one's copies";
  first.release();
  EXPECT_EQ(first.result(), 0);
  EXPECT_EQ(second.result(), 0);
  EXPECT_EQ(problems("lists/c"), strings{});
  EXPECT_EQ(partial_copies("p/00000000"), strings{});
}

// Collect files of one prefix and snap time list /x/f<i> and /y/f<i>: one target each.
TEST_P(overlap, different_sources_of_one_name_never_share_a_copy) {
  add_collect_file("lists/cx", "lists/p-1", "/x", 40);
  add_collect_file("lists/cy", "lists/p-2", "/y", 40);
  child_run x("lists/cx", stub, first_mark);
  ASSERT_TRUE(x.held());
  child_run y("lists/cy", stub);
  EXPECT_TRUE(y.still_running_after(300));
  x.release();
  EXPECT_EQ(x.result(), 0);
  EXPECT_EQ(y.result(), -1) << "its first target holds the copy of another file";
  EXPECT_EQ(problems("lists/cx"), strings{}) << "nor did its failure pass remove any of them";
  for (int i = 0; i < 40; ++i)
    EXPECT_FALSE(get_xattr(cluster->live("/y/f" + std::to_string(i)), "trusted.farstow.mtime")) << i;
}

// The delete run waits between the stub run's renames and its marks, then removes the copies.
TEST_P(overlap, a_delete_run_waits_for_a_stub_run_to_mark_its_copies) {
  add_collect_file("lists/c", "lists/p-1", "/x", 20);
  cluster->add_list("lists/d", "lists/p-1\n");
  child_run stubbing("lists/c", stub, first_mark);
  ASSERT_TRUE(stubbing.held());
  child_run deleting("lists/d", remove);
  EXPECT_TRUE(deleting.still_running_after(300));
  EXPECT_TRUE(exists(cluster->backup("p/00000000/f0"))) << "the copy that is being marked stays";
  stubbing.release();
  EXPECT_EQ(stubbing.result(), 0);
  EXPECT_EQ(deleting.result(), 0);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/x/f" + std::to_string(i);
    EXPECT_FALSE(get_xattr(cluster->live(name), "trusted.riridized.uuid")) << "withdrawn with its copy";
    EXPECT_FALSE(exists(cluster->backup("p/00000000/f" + std::to_string(i)))) << "deleted after it was marked";
  }
}

// Killed between its copies and their renames: its locks die with it, so a new run that
// waits for no lock at all stubs everything and removes the partial copies it left.
TEST_P(overlap, a_killed_run_holds_no_lock_and_leaves_no_partial_copy_behind) {
  add_collect_file("lists/c", "lists/p-1", "/x", 8, 300000);
  {
    child_run killed("lists/c", stub, core_testing::fault{operation::rename, "backup"});
    ASSERT_TRUE(killed.held());
    killed.kill();
    EXPECT_EQ(killed.result(), -2);
  }
  EXPECT_FALSE(partial_copies("p/00000000").empty());
  ::setenv("TARNCORE_LOCK_WAIT", "0", 1);
  child_run next("lists/c", stub);
  EXPECT_EQ(next.result(), 0);
  ::unsetenv("TARNCORE_LOCK_WAIT");
  EXPECT_EQ(problems("lists/c"), strings{});
  EXPECT_EQ(partial_copies("p/00000000"), strings{});
}

// Killed as it replaces a copy, just before the new copy takes the target's name. On
// GlusterFS the name is free by then: a rename over it that reached one brick of a replica
// set and not the other would leave the name with a different file on each, which
// GlusterFS does not heal. The next run removes the copy that the dead one left aside.
TEST_P(overlap, a_run_killed_as_it_replaces_a_copy_leaves_every_name_to_one_file) {
  if (GetParam() == backend::local) GTEST_SKIP() << "local volumes swap the two names in one step";
  add_collect_file("lists/c", "lists/p-1", "/x", 1);
  ASSERT_EQ(child_run("lists/c", stub).result(), 0);
  cluster->add_file("/x/f0", pattern(7000, 9));  // a new version
  {
    child_run killed("lists/c", stub, core_testing::fault{operation::rename, "backup", "p/00000000/f0"});
    ASSERT_TRUE(killed.held());
    EXPECT_FALSE(exists(cluster->backup("p/00000000/f0"))) << "renamed onto a name that holds a file";
    EXPECT_TRUE(exists(cluster->backup("p/00000000/.f0.tarn-replaced")));
    killed.kill();
    EXPECT_EQ(killed.result(), -2);
  }
  EXPECT_EQ(child_run("lists/c", stub).result(), 0);
  EXPECT_EQ(problems("lists/c"), strings{});
  EXPECT_EQ(partial_copies("p/00000000"), strings{});
}

// A scan file ".f.tarn-partial" would land where f's partial copy is written, and one
// ".f.tarn-replaced" where f's replaced copy waits.
TEST_P(overlap, a_scan_file_named_like_a_working_file_is_refused_and_nothing_is_removed) {
  cluster->add_file("/d/f", pattern(9000, 1));
  cluster->add_file("/e/.f.tarn-partial", pattern(9000, 2));
  cluster->add_file("/e/.f.tarn-replaced", pattern(9000, 3));
  cluster->add_list("lists/p-1", "/d/f\n/e/.f.tarn-partial\n/e/.f.tarn-replaced\n");
  cluster->add_list("lists/c", "lists/p-1\n");
  write_bytes(cluster->backup("p/00000000/.tarn-locks"), "");
  auto s = make_stubber();
  EXPECT_EQ(s->init("lists/c", stub), -1);
  EXPECT_EQ(read_bytes(cluster->backup("p/00000000/f")), pattern(9000, 1));
  EXPECT_EQ(get_xattr(cluster->live("/d/f"), "trusted.riridized.uuid"), "p/00000000/f");
  EXPECT_FALSE(get_xattr(cluster->live("/e/.f.tarn-partial"), "trusted.farstow.mtime"));
  EXPECT_FALSE(exists(cluster->backup("p/00000000/.f.tarn-partial")));
  EXPECT_FALSE(get_xattr(cluster->live("/e/.f.tarn-replaced"), "trusted.farstow.mtime"));
  EXPECT_FALSE(exists(cluster->backup("p/00000000/.f.tarn-replaced")));
  const strings logged = messages();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "stubber::begin_stubbing(): Failed to copy scan file /e/.f.tarn-partialto "
                      "p/00000000/.f.tarn-partial on backup"),
            logged.end());
}

}  // namespace
}  // namespace tarn::test
