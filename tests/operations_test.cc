// The three operations through init: stub, delete and truncate, with the driver, the
// deletion worker, truncation through the archive tool and container cleanup.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/thread/thread.hpp>

#include "tests/support/stubber_fixture.h"

namespace tarn::test {
namespace {

using strings = std::vector<std::string>;
using core_testing::operation;

// Directory placed at the front of PATH, so the name farstow resolves to the recording script
// below rather than to any installed tool.
const std::string fake_bin = "/tmp/fake-bin";
// Start of the command line that truncate reports when the tool fails; the collect file's base
// name, a space and /tmp/failed-files follow it, as a_failing_archive_tool_stops_truncation
// expects.
const std::string command_prefix = "farstow stub glusterfs live glusterfs backup /tmp/farstow/";

// An archive tool that records each call ("|"-joined arguments) and the list it was given,
// and exits with the code in fake-bin/exit.
void install_fake_archive_tool() {
  // The script's sixth argument is the work copy of the list, for example /tmp/farstow/p-1, which
  // it saves as fake-bin/list-p-1; with no exit file the cat fails and the script exits 0.
  write_bytes(fake_bin + "/farstow",
              "#!/bin/sh\n"
              "(IFS='|'; printf 'farstow|%s\\n' \"$*\") >> " + fake_bin + "/calls\n"
              "cp \"$6\" " + fake_bin + "/list-\"$(basename \"$6\")\" 2>/dev/null\n"
              "exit \"$(cat " + fake_bin + "/exit 2>/dev/null || echo 0)\"\n");
  ::chmod((fake_bin + "/farstow").c_str(), 0755);
  // Prepending keeps the rest of PATH, so cp, cat and basename stay reachable for the script.
  const std::string path = fake_bin + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
}

// Returns one entry per tool call in call order, or nothing when the tool never ran and so never
// created the calls file.
strings recorded_calls() {
  if (!exists(fake_bin + "/calls")) return {};
  strings calls;
  std::ifstream in(fake_bin + "/calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// The line the script records for one collect file: the fixed stub arguments, the work copy
// /tmp/farstow/<base name>, then the failed-files path; call_for("p-1") ends in
// "/tmp/farstow/p-1|/tmp/failed-files".
std::string call_for(const std::string& base_name) {
  return "farstow|stub|glusterfs|live|glusterfs|backup|/tmp/farstow/" + base_name + "|/tmp/failed-files";
}

class operations_base : public stubber_test {
 protected:
  // Removing /tmp/farstow and fake-bin first leaves each test with no work directory, no recorded
  // calls and no exit file, so the tool exits 0 unless a test writes one.
  void SetUp() override {
    stubber_test::SetUp();
    if (IsSkipped()) return;
    ::system(("rm -rf /tmp/farstow " + fake_bin).c_str());
    install_fake_archive_tool();
  }

  // Scan files /d/a, /d/b, /d/c in collect files lists/p-1 (a, b) and lists/q-1 (c),
  // listed by the container lists/container.
  void add_tree() {
    // name[3] is the letter after "/d/", so a, b and c get 40000-byte contents that differ from
    // one another.
    for (const char* name : {"/d/a", "/d/b", "/d/c"}) cluster->add_file(name, pattern(40000, name[3]));
    // The part of a collect file's base name before "-" picks the backup directory: p-1 copies go
    // under p/ and q-1 copies under q/, below 00000000, since no live p or q directory carries
    // user.snap_time here.
    cluster->add_list("lists/p-1", "/d/a\n/d/b\n");
    cluster->add_list("lists/q-1", "/d/c\n");
    cluster->add_list("lists/container", "lists/p-1\nlists/q-1\n");
  }

  // With removed true, all three list files must be gone; with false, all three must remain. The
  // scan files are not checked.
  void expect_container_removed(bool removed) {
    for (const char* path : {"lists/container", "lists/p-1", "lists/q-1"})
      EXPECT_EQ(exists(cluster->live(path)), !removed) << path;
  }
};

// Each operation on a stubber of its own, as the host program runs them: a stubber's
// lists only grow, so a second call on one stubber works on the first call's entries too.
class operations : public on_both_backends<operations_base> {};
INSTANTIATE_ON_BOTH_BACKENDS(operations);

TEST_P(operations, stub_then_truncate_then_delete_the_same_container) {
  add_tree();
  // A successful stub run keeps the container, so the archive run below can still read it.
  ASSERT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), 0);
  EXPECT_EQ(read_bytes(cluster->backup("p/00000000/a")), read_bytes(cluster->snapshot("/d/a")));
  EXPECT_EQ(read_bytes(cluster->backup("q/00000000/c")), read_bytes(cluster->snapshot("/d/c")));
  expect_container_removed(false);

  // The archive run hands each collect file to the tool in container order, with one call for
  // each.
  ASSERT_EQ(make_stubber()->init("lists/container", stubber::stubber::archive), 0);
  EXPECT_EQ(recorded_calls(), (strings{call_for("p-1"), call_for("q-1")}));
  // The list the tool receives holds the collect file's lines followed by one more empty line.
  EXPECT_EQ(read_bytes(fake_bin + "/list-p-1"), "/d/a\n/d/b\n\n");
  EXPECT_EQ(read_bytes(fake_bin + "/list-q-1"), "/d/c\n\n");
  EXPECT_TRUE(exists("/tmp/farstow/p-1")) << "the list stays for the tool";
  // Truncation removed the container and its collect files, so add_tree writes them again before
  // the delete run.
  expect_container_removed(true);

  add_tree();
  // What dead runs left: a partial copy, and a replaced copy kept aside.
  write_bytes(cluster->backup("p/00000000/.a.tarn-partial"), "dead run's");
  write_bytes(cluster->backup("p/00000000/.b.tarn-replaced"), "dead run's");
  auto s = make_stubber();
  ASSERT_EQ(s->init("lists/container", stubber::stubber::remove), 0);
  for (const char* copy : {"p/00000000/a", "p/00000000/b", "q/00000000/c", "p/00000000/.a.tarn-partial",
                           "p/00000000/.b.tarn-replaced"})
    EXPECT_FALSE(exists(cluster->backup(copy))) << copy;
  // Deletion empties the snap time directories but leaves the directories in place.
  EXPECT_TRUE(exists(cluster->backup("p/00000000"))) << "backup directories stay";
  // Collect files are handled by concurrent workers, so cleared_dirs has no fixed order; sorting
  // makes the comparison exact.
  std::sort(s->cleared_dirs.begin(), s->cleared_dirs.end());
  EXPECT_EQ(s->cleared_dirs, (strings{"p/00000000", "q/00000000"}));
  expect_container_removed(true);
  EXPECT_TRUE(messages().empty());
}

TEST_P(operations, a_failed_stub_run_removes_the_container_and_the_failed_copies) {
  add_tree();
  // Marking /d/b fails with EIO after its copy is written; /d/a is unaffected.
  core_testing::inject_fault({operation::fsetxattr, "live", "/d/b", EIO, -1, -1, -1, "trusted.riridized.uuid"});
  auto s = make_stubber();
  EXPECT_EQ(s->init("lists/container", stubber::stubber::stub), -1);
  EXPECT_EQ(messages(), strings{"stubber::init(): Stubbing failed."});
  // Unlike a successful stub run, a failed one removes the container and its collect files.
  expect_container_removed(true);
  // The failed scan files of p-1 are listed in lists/p-1.failed, next to it on the live volume.
  EXPECT_EQ(read_bytes(cluster->live("lists/p-1.failed")), "/d/b\n");
  EXPECT_FALSE(exists(cluster->backup("p/00000000/b"))) << "the failed file's copy is removed";
  EXPECT_TRUE(exists(cluster->backup("p/00000000/a")));
  // Only the collect file that had a failure gets a failure pass, so q/00000000 is not cleared.
  EXPECT_EQ(s->cleared_dirs, strings{"p/00000000"});
}

TEST_P(operations, a_failed_rerun_keeps_the_copy_that_earlier_marks_name) {
  cluster->add_file("/d/big", pattern(200000, 3));
  // Each failed run below removes the container, so the loop writes the lists again before every
  // run.
  const auto add_lists = [&] {
    cluster->add_list("lists/p-1", "/d/big\n");
    cluster->add_list("lists/container", "lists/p-1\n");
  };
  add_lists();
  ASSERT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), 0);
  const std::string copy = read_bytes(cluster->backup("p/00000000/big"));
  // Another version under the same snap time, so that the re-run copies it.
  const struct timespec newer[2] = {{1900000000, 0}, {1900000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cluster->snapshot("d/big").c_str(), newer, 0), 0);
  // One fault breaks the writing of the new partial copy; the other lets the copy land but breaks
  // setting the live file's mtime mark. The re-run fails in both cases.
  const core_testing::fault faults[] = {
      {operation::write, "backup", "p/00000000/.big.tarn-partial", ENOSPC, -1, 65536},
      {operation::fsetxattr, "live", "/d/big", EIO, -1, -1, -1, "trusted.farstow.mtime"},
  };
  // Each fault is tried alone: capture starts afresh, the fault is injected, and clear_faults
  // removes it before the next one.
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.path);
    core_testing::start_capturing_messages();
    core_testing::inject_fault(fault);
    add_lists();
    EXPECT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), -1);
    // The earlier good copy survives byte for byte because the live file's uuid mark still names
    // it, and the failure pass keeps a copy that a mark names.
    EXPECT_EQ(read_bytes(cluster->backup("p/00000000/big")), copy);
    EXPECT_EQ(get_xattr(cluster->live("/d/big"), "trusted.riridized.uuid"), "p/00000000/big");
    EXPECT_EQ(messages().back(), "stubber::begin_deletion(): Kept p/00000000/big: the mark of /d/big names it");
    EXPECT_FALSE(exists(cluster->backup("p/00000000/.big.tarn-partial")));
    core_testing::clear_faults();
  }
}

// An earlier run's line in a failed collect file, a collect file whose base name has no
// "-" after its prefix, and a collect file that the container names twice.
TEST_P(operations, the_failure_pass_removes_only_this_runs_unmarked_copies) {
  for (const char* name : {"/d/a", "/d/b", "/d/x"}) cluster->add_file(name, pattern(5000, name[3]));
  cluster->add_list("lists/p-1", "/d/a\n/d/b\n");
  // An earlier run already listed /d/a as failed; this run must neither remove a's good copy nor
  // drop that line.
  cluster->add_list("lists/p-1.failed", "/d/a\n");
  // vol1 has no "-", so its whole base name is the prefix, and x's copy would go to
  // vol1/00000000/x.
  cluster->add_list("lists/vol1", "/d/x\n");
  // The container names vol1 twice, so it is worked on twice and fails twice.
  cluster->add_list("lists/container", "lists/p-1\nlists/vol1\nlists/vol1\n");
  for (const char* name : {"/d/b", "/d/x"})
    core_testing::inject_fault({operation::fsetxattr, "live", name, EIO, -1, -1, -1, "trusted.riridized.uuid"});
  EXPECT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), -1);
  // a was copied and marked in this run, so the failure pass keeps its copy despite the old
  // .failed line.
  EXPECT_EQ(read_bytes(cluster->backup("p/00000000/a")), read_bytes(cluster->snapshot("/d/a")));
  EXPECT_EQ(get_xattr(cluster->live("/d/a"), "trusted.riridized.uuid"), "p/00000000/a");
  EXPECT_FALSE(exists(cluster->backup("p/00000000/b")));
  EXPECT_FALSE(exists(cluster->backup("vol1/00000000/x")));
  // This run's failure is appended after the earlier run's line.
  EXPECT_EQ(read_bytes(cluster->live("lists/p-1.failed")), "/d/a\n/d/b\n");
  EXPECT_EQ(read_bytes(cluster->live("lists/vol1.failed")), "/d/x\n/d/x\n");
}

TEST_P(operations, deletion_keeps_a_copy_whose_source_cannot_be_read) {
  add_tree();
  ASSERT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), 0);
  // Reading the copy's trusted.tarn.source fails with EIO, which appears as error 5 in the message
  // below.
  core_testing::inject_fault({operation::getxattr, "backup", "p/00000000/a", EIO, -1, -1, -1, "trusted.tarn.source"});
  EXPECT_EQ(make_stubber()->init("lists/container", stubber::stubber::remove), -1);
  EXPECT_TRUE(exists(cluster->backup("p/00000000/a")));
  // The copy whose source can be read is still removed; only the unreadable one is kept.
  EXPECT_FALSE(exists(cluster->backup("p/00000000/b")));
  EXPECT_EQ(messages(), (strings{"stubber::begin_deletion(): Kept p/00000000/a: its source cannot be read (error 5)",
                                 "stubber::init(): Files deletion failed."}));
  // A failed delete run keeps the container so that a later run can retry it.
  expect_container_removed(false);
}

// A symbolic link at a scan file's path, in the snapshot or on the live volume, would have
// another file copied or marked: it fails, and the file it points to keeps no mark.
TEST_P(operations, a_scan_file_that_is_a_symbolic_link_fails_and_marks_nothing) {
  add_tree();
  // d/link points to a on both volumes; d/changed is a regular file in the snapshot but a link on
  // the live volume.
  ASSERT_EQ(::symlink("a", cluster->snapshot("d/link").c_str()), 0);
  ASSERT_EQ(::symlink("a", cluster->live("d/link").c_str()), 0);
  cluster->add_file("/d/changed", "a regular file in the snapshot");
  ::unlink(cluster->live("d/changed").c_str());
  ASSERT_EQ(::symlink("a", cluster->live("d/changed").c_str()), 0);
  for (const char* scan_file : {"/d/link", "/d/changed"}) {
    cluster->add_list("lists/l-1", std::string(scan_file) + "\n");
    cluster->add_list("lists/container", "lists/l-1\n");
    // Each scan file fails alone in its own container, and d/a must not receive a mark through
    // either link.
    EXPECT_EQ(make_stubber()->init("lists/container", stubber::stubber::stub), -1) << scan_file;
    EXPECT_FALSE(get_xattr(cluster->live("d/a"), "trusted.riridized.uuid")) << scan_file;
  }
  // Messages accumulate over both runs. The first open fails on the snapshot volume livesnap; the
  // second fails only on live, where d/changed is a link.
  EXPECT_EQ(messages(), (strings{"stubber::begin_stubbing(): Failed to open scan file /d/linkon volume livesnap",
                                 "stubber::init(): Stubbing failed.",
                                 "stubber::begin_stubbing(): Failed to open scan file /d/changedon volume live",
                                 "stubber::init(): Stubbing failed."}));
}

TEST_P(operations, invalid_calls_change_nothing) {
  add_tree();
  auto s = make_stubber();
  // Codes other than the three operations return -1 without a message and without setting either
  // container name.
  for (int code : {0, 4, -1}) EXPECT_EQ(s->init("lists/container", code), -1) << code;
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(s->stub_container.empty() && s->delete_container.empty());

  // A preset delete_container is cleared even when the call is rejected for an empty name.
  s->delete_container = "earlier";
  EXPECT_EQ(s->init("", stubber::stubber::remove), -1);
  EXPECT_EQ(s->delete_container, "");
  EXPECT_EQ(messages(), strings{"stubber::init(): Container file is empty. Please provide a valid value"});
  expect_container_removed(false);
}

TEST_P(operations, an_unreadable_container_is_cleaned_up_except_for_delete) {
  const std::string read_failure = "stubber::create_set_of_files(): Failed to open file lists/noon volume live";
  const std::string list_failure = "stubber::init(): Failed to generate collect file list from conatiner file.";
  const std::string cleanup_failure = "stubber::cleanup_container_files: Failed to unlink lists/no from volume live.";
  // lists/no does not exist. Stub and archive runs then try cleanup, which reads the container
  // again and fails to unlink it; a remove run skips cleanup and logs only the first two messages.
  const struct {
    int code;
    strings messages;
  } cases[] = {
      {stubber::stubber::stub, {read_failure, list_failure, read_failure, cleanup_failure}},
      {stubber::stubber::archive, {read_failure, list_failure, read_failure, cleanup_failure}},
      {stubber::stubber::remove, {read_failure, list_failure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    core_testing::start_capturing_messages();
    EXPECT_EQ(make_stubber()->init("lists/no", c.code), -1);
    EXPECT_EQ(messages(), c.messages);
  }
  // No case reached the archive tool.
  EXPECT_TRUE(recorded_calls().empty());
}

// Copies that no longer exist are no failure; a collect file that cannot be read is, and
// the container stays for a run that retries it.
TEST_P(operations, a_delete_run_fails_only_when_copies_may_be_left_and_then_keeps_the_container) {
  add_tree();
  // lists/missing-1 does not exist, and p-1 and q-1 have no copies because nothing was stubbed.
  cluster->add_list("lists/container", "lists/p-1\nlists/missing-1\nlists/q-1\n");
  auto s = make_stubber();
  // Missing copies are no failure, but the unreadable collect file is, so the run returns -1.
  EXPECT_EQ(s->init("lists/container", stubber::stubber::remove), -1);
  EXPECT_EQ(messages(), (strings{
      "stubber::create_set_of_files(): Failed to open file lists/missing-1on volume live",
      "stubber::begin_deletion(): Failed to generate file list from collect file.",
      "stubber::init(): Files deletion failed."}));
  expect_container_removed(false);
  // Rewriting the container without the missing file lets the retry succeed and clean up.
  cluster->add_list("lists/container", "lists/p-1\nlists/q-1\n");
  EXPECT_EQ(make_stubber()->init("lists/container", stubber::stubber::remove), 0) << "no copies exist at all";
  expect_container_removed(true);
}

TEST_P(operations, snap_time_names_the_directory_that_deletion_clears) {
  cluster->add_file("/d/a", "a");
  ::mkdir(cluster->live("p").c_str(), 0755);
  // The user.snap_time of the live directory p names the snap time directory in the backup, here
  // p/1700000000.
  set_xattr(cluster->live("p"), "user.snap_time", "1700000000");
  cluster->add_list("lists/p-1", "/d/a\n");
  cluster->add_list("lists/container", "lists/p-1\n");
  auto s = make_stubber();
  ASSERT_EQ(s->init("lists/container", stubber::stubber::stub), 0);
  EXPECT_TRUE(exists(cluster->backup("p/1700000000/a")));
  // The same stubber serves both calls; its lists grow, but both calls use one container.
  ASSERT_EQ(s->init("lists/container", stubber::stubber::remove), 0);
  EXPECT_FALSE(exists(cluster->backup("p/1700000000/a")));
  EXPECT_EQ(s->cleared_dirs, strings{"p/1700000000"});
}

// /x/f and /y/f share the base name f and the prefix p, so both map to the target p/00000000/f.
TEST_P(operations, copies_of_other_files_survive_a_colliding_run_and_its_deletion_pass) {
  cluster->add_file("/x/f", "x content");
  cluster->add_file("/y/f", "y content");
  cluster->add_list("lists/p-1", "/x/f\n");
  cluster->add_list("lists/p-2", "/y/f\n");
  cluster->add_list("lists/first", "lists/p-1\n");
  cluster->add_list("lists/second", "lists/p-2\n");
  ASSERT_EQ(make_stubber()->init("lists/first", stubber::stubber::stub), 0);

  // The second run finds the target holding another file's copy and fails, and its failure pass
  // must not remove that copy.
  EXPECT_EQ(make_stubber()->init("lists/second", stubber::stubber::stub), -1);
  EXPECT_EQ(read_bytes(cluster->backup("p/00000000/f")), "x content");
  // The copy's trusted.tarn.source names its source, which is how the failure pass tells it apart.
  EXPECT_EQ(get_xattr(cluster->backup("p/00000000/f"), "trusted.tarn.source"), "/x/f");
  EXPECT_EQ(messages(), (strings{
      "stubber::begin_stubbing(): Failed to open scan file p/00000000/fon volume backup",
      "stubber::init(): Stubbing failed.",
      "stubber::begin_deletion(): Kept p/00000000/f: it is the copy of /x/f"}));

  // The first container's own delete run still removes the copy.
  ASSERT_EQ(make_stubber()->init("lists/first", stubber::stubber::remove), 0);
  EXPECT_FALSE(exists(cluster->backup("p/00000000/f")));
}

TEST_P(operations, cleanup_reports_each_path_it_cannot_remove) {
  cluster->add_file("/d/a", "a");
  cluster->add_list("lists/p-1", "/d/a\n");
  const struct {
    const char* name;
    std::string container;
    std::string text;
    strings messages;
  } cases[] = {
      {"empty name", "", "", {"stubber::cleanup_container_files: Container file is empty. Failed to cleanup."}},
      {"listed twice", "lists/c", "lists/p-1\nlists/p-1\n",
       {"stubber::cleanup_container_files: Failed to unlink lists/p-1 from volume live."}},
      {"lists itself", "lists/c", "lists/c\n",
       {"stubber::cleanup_container_files: Failed to unlink lists/c from volume live."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.container.empty()) cluster->add_list(c.container, c.text);
    // An earlier case may have unlinked p-1, so it is written again before each case.
    cluster->add_list("lists/p-1", "/d/a\n");
    core_testing::start_capturing_messages();
    // In "listed twice" the second unlink of p-1 fails; in "lists itself" lists/c is both a
    // collect file and the container, so one of its two unlinks fails.
    make_stubber()->cleanup_container_files(c.container);
    EXPECT_EQ(messages(), c.messages);
    if (!c.container.empty()) {
      // Despite the reported failure, the container itself is gone.
      EXPECT_FALSE(exists(cluster->live(c.container)));
    }
    EXPECT_TRUE(exists(cluster->live("/d/a"))) << "scan files are never touched";
  }
}

TEST_P(operations, a_failing_archive_tool_stops_truncation) {
  add_tree();
  // The script now exits 3 on every call.
  write_bytes(fake_bin + "/exit", "3\n");
  auto s = make_stubber();
  EXPECT_EQ(s->init("lists/container", stubber::stubber::archive), -1);
  // The first failing call stops truncation before q-1 is handed over.
  EXPECT_EQ(recorded_calls(), strings{call_for("p-1")}) << "later collect files are not handed over";
  // The work copy of the list is removed after the failed call, while the work directory stays.
  EXPECT_FALSE(exists("/tmp/farstow/p-1"));
  EXPECT_TRUE(exists("/tmp/farstow"));
  EXPECT_EQ(messages(), (strings{"stubber::truncate(): Failed to execute command " + command_prefix +
                                     "p-1 /tmp/failed-files.",
                                 "stubber::init(): Files truncation failed."}));
  // Truncation removes the container even when it fails.
  expect_container_removed(true);
}

TEST_P(operations, an_unreadable_collect_file_stops_truncation) {
  add_tree();
  ::unlink(cluster->live("lists/p-1").c_str());
  auto s = make_stubber();
  EXPECT_EQ(s->init("lists/container", stubber::stubber::archive), -1);
  EXPECT_TRUE(recorded_calls().empty());
  EXPECT_EQ(messages().at(1), "stubber::init(): Files truncation failed.");
}

// Each case prepares /tmp/farstow so that a list written there could end up elsewhere; truncate
// must refuse before writing.
TEST_P(operations, truncation_writes_only_into_a_safe_work_directory) {
  add_tree();
  const struct {
    const char* name;
    const char* setup;
    const char* message;
  } cases[] = {
      {"symbolic link", "mkdir -p /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/farstow",
       "Failed to create farstow directory."},
      {"plain file", "touch /tmp/farstow", "Failed to create farstow directory."},
      {"another owner", "mkdir /tmp/farstow && chown 65534 /tmp/farstow", "Failed to create farstow directory."},
      {"planted list link", "mkdir /tmp/farstow && ln -s /tmp/victim /tmp/farstow/p-1",
       "Failed to generate farstow collect file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::system("rm -rf /tmp/farstow /tmp/elsewhere; echo keep > /tmp/victim");
    // The setup commands, chown included, must succeed, or the case would test nothing.
    ASSERT_EQ(::system(c.setup), 0);
    core_testing::start_capturing_messages();
    auto s = make_stubber();
    // Setting stub_collect_files directly exercises truncate without an init run.
    s->stub_collect_files = {"lists/p-1"};
    EXPECT_EQ(s->truncate(), -1);
    EXPECT_EQ(messages(), strings{std::string("stubber::truncate(): ") + c.message});
    // Neither the victim behind the planted link nor the target directory of the linked work
    // directory may receive a list.
    EXPECT_EQ(read_bytes("/tmp/victim"), "keep\n");
    EXPECT_FALSE(exists("/tmp/elsewhere/p-1"));
  }
  EXPECT_TRUE(recorded_calls().empty());
  ::system("rm -rf /tmp/farstow");
  auto s = make_stubber();
  // With no collect files, truncate returns 0 and does not even create the work directory.
  EXPECT_EQ(s->truncate(), 0) << "nothing to hand over";
  EXPECT_FALSE(exists("/tmp/farstow"));
}

TEST_P(operations, the_driver_runs_one_thread_per_collect_file) {
  // This gives more collect files than hardware threads: with 4 reported threads it is 3*4+5 = 17,
  // and with 0 reported it is still 5.
  const int files = 3 * int(boost::thread::hardware_concurrency()) + 5;
  std::string container;
  for (int i = 0; i < files; ++i) {
    const std::string scan = "/d/f" + std::to_string(i);
    cluster->add_file(scan, pattern(1000, unsigned(i)));
    // Each collect file has its own prefix p<i>, so the mark of f<i> must read p<i>/00000000/f<i>.
    cluster->add_list("lists/p" + std::to_string(i) + "-1", scan + "\n");
    container += "lists/p" + std::to_string(i) + "-1\n";
  }
  cluster->add_list("lists/container", container);
  auto s = make_stubber();
  ASSERT_EQ(s->init("lists/container", stubber::stubber::stub), 0);
  for (int i = 0; i < files; ++i)
    EXPECT_EQ(get_xattr(cluster->live("/d/f" + std::to_string(i)), "trusted.riridized.uuid"),
              "p" + std::to_string(i) + "/00000000/f" + std::to_string(i));
}

TEST_P(operations, a_stub_run_fails_on_any_failure_of_its_workers) {
  add_tree();
  auto s = make_stubber();
  s->stub_collect_files = {"lists/p-1"};
  // Creating the snap time directory fails with EACCES, so the worker fails before it copies
  // anything.
  core_testing::inject_fault({operation::mkdir, "backup", "p/00000000", EACCES});
  EXPECT_EQ(s->multithreaded_processing(&stubber::stubber::begin_stubbing, s->stub_collect_files, true), -1)
      << "a directory failure writes no failed collect file";
  core_testing::clear_faults();
  EXPECT_EQ(s->multithreaded_processing(&stubber::stubber::begin_stubbing, s->stub_collect_files, true), 0);
  // When delete_collect_files holds a name that is no collect file, the same stubbing call returns
  // -1, and a deletion over that list also returns -1.
  s->delete_collect_files = {"from an earlier operation"};
  EXPECT_EQ(s->multithreaded_processing(&stubber::stubber::begin_stubbing, s->stub_collect_files, true), -1);
  EXPECT_EQ(s->multithreaded_processing(&stubber::stubber::begin_deletion, s->delete_collect_files, false), -1);
  // An empty list of collect files does no work and returns 0.
  EXPECT_EQ(s->multithreaded_processing(&stubber::stubber::begin_stubbing, {}, false), 0);
}

// A pids cgroup that lets the process start only a few threads.
class thread_limit {
 public:
  // The group sits under the cgroup v1 pids hierarchy. An existing directory is reused, and usable
  // stays false unless pids.max can be opened for writing.
  explicit thread_limit(int pids) {
    if (::mkdir(directory.c_str(), 0755) < 0 && errno != EEXIST) return;
    std::ofstream(directory + "/pids.max") << pids;
    usable = bool(std::ofstream(directory + "/pids.max"));
  }
  // This runs after the child has exited, when the group holds no process.
  ~thread_limit() { ::rmdir(directory.c_str()); }
  // Writing a pid to cgroup.procs moves that process into the group; only the forked child calls
  // this, so the test process keeps its own limit.
  bool enter() { return usable && bool(std::ofstream(directory + "/cgroup.procs") << ::getpid()); }
  bool usable = false;

 private:
  // The directory is named after the test process's pid.
  const std::string directory = "/sys/fs/cgroup/pids/tarn-test-" + std::to_string(::getpid());
};

// Local volumes only: the child of a fork must not share gfapi's connection threads.
class operations_local : public operations_base {};

TEST_F(operations_local, work_is_done_when_threads_cannot_be_started) {
  // 40 collect files face a limit of 6 pids, so most of them cannot get a thread of their own.
  const int files = 40;
  std::string container;
  for (int i = 0; i < files; ++i) {
    cluster->add_file("/d/f" + std::to_string(i), "x");
    cluster->add_list("lists/p" + std::to_string(i) + "-1", "/d/f" + std::to_string(i) + "\n");
    container += "lists/p" + std::to_string(i) + "-1\n";
  }
  cluster->add_list("lists/container", container);
  thread_limit limit(6);
  if (!limit.usable) GTEST_SKIP() << "no pids cgroup to limit threads with";
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit code 3 means entering the group failed and 1 means a failed run; _exit keeps the child
    // from running the parent's exit handlers.
    if (!limit.enter()) ::_exit(3);
    auto s = make_stubber();
    ::_exit(s->init("lists/container", stubber::stubber::stub) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child must exit normally with 0, meaning it entered the group and the run succeeded.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Every scan file got its mtime mark, so no collect file was dropped when threads could not be
  // started.
  for (int i = 0; i < files; ++i)
    EXPECT_TRUE(get_xattr(cluster->live("/d/f" + std::to_string(i)), "trusted.farstow.mtime")) << i;
}

}  // namespace
}  // namespace tarn::test
