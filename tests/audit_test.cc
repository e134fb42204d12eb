// verify: a sound backup has no problem; each kind of damage is found as what it is.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "stubber/audit.h"
#include "tests/support/stubber_fixture.h"

namespace tarn::test {
namespace {

namespace audit = stubber::audit;
using strings = std::vector<std::string>;

// Before each test, stubs five 70000-byte files listed in p-1, which is reached through the
// container list c; each test then damages copies or live files and runs verify.
class auditing : public on_both_backends<stubber_test> {
 protected:
  void SetUp() override {
    stubber_test::SetUp();
    if (IsSkipped()) return;
    std::string list;
    for (const char* name : {"/d/a", "/d/b", "/d/c", "/d/d", "/d/e"}) {
      // name[3] is the letter after "/d/", so each file gets a different pattern.
      cluster->add_file(name, pattern(70000, name[3]));
      list += std::string(name) + "\n";
    }
    cluster->add_list("lists/p-1", list);
    cluster->add_list("lists/c", "lists/p-1\n");
    ASSERT_EQ(make_stubber()->init("lists/c", stubber::stubber::stub), 0) << ::testing::PrintToString(messages());
  }
  // "kind live" for each problem that verify finds.
  strings problems(bool checksum) {
    audit::report report;
    auto s = make_stubber();
    EXPECT_TRUE(audit::verify_container(*s, "lists/c", audit::options{checksum}, report));
    EXPECT_EQ(report.files, 5u);
    strings found;
    for (const auto& p : report.problems) found.push_back(p.kind + " " + p.live_path);
    // This holds only while no file has more than one problem, as in these tests: 5 files with 4
    // problems leave 1 sound.
    EXPECT_EQ(report.sound, 5 - found.size());
    return found;
  }
};
INSTANTIATE_ON_BOTH_BACKENDS(auditing);

TEST_P(auditing, a_sound_backup_has_no_problem) {
  EXPECT_EQ(problems(true), strings{});
}

TEST_P(auditing, each_damage_is_found) {
  ::unlink(cluster->backup("p/00000000/a").c_str());
  ::truncate(cluster->backup("p/00000000/b").c_str(), 1000);
  std::string flipped = read_bytes(cluster->backup("p/00000000/c"));
  // Flipping one bit keeps the size, so only the checksum pass sees this copy's wrong content.
  flipped[40000] ^= 1;
  write_bytes(cluster->backup("p/00000000/c"), flipped);
  // The copy's source record now names another path, so it no longer matches /d/d.
  set_xattr(cluster->backup("p/00000000/d"), "trusted.tarn.source", "/elsewhere/d");
  // A modification time later than the run, so /d/e no longer matches what was stubbed.
  struct utimbuf later{2000000000, 2000000000};
  ::utime(cluster->live("/d/e").c_str(), &later);

  // Problems come in file order, a to e; /d/c is absent here because without checksums its bytes
  // are not compared.
  EXPECT_EQ(problems(false), (strings{"missing copy /d/a", "wrong size /d/b", "wrong source /d/d",
                                      "changed since stubbed /d/e"}));
  EXPECT_EQ(problems(true), (strings{"missing copy /d/a", "wrong size /d/b", "wrong content /d/c",
                                     "wrong source /d/d", "changed since stubbed /d/e"}));
}

// What an archive tool may release, and what a run left or a wrong mark names.
TEST_P(auditing, the_sound_files_are_listed_with_what_runs_left_and_what_wrong_marks_name) {
  // This mark names q/00000000/b, not b's copy p/00000000/b, so /d/b is reported as a wrong mark
  // and left out of the sound files.
  set_xattr(cluster->live("/d/b"), "trusted.riridized.uuid", "q/00000000/b");
  // Leftover partial and replaced files are reported by path with an empty mark, hence the
  // trailing space in the expected strings.
  write_bytes(cluster->backup("p/00000000/.c.tarn-partial"), "dead run's");
  write_bytes(cluster->backup("p/00000000/.d.tarn-replaced"), "dead run's");
  audit::report report;
  auto s = make_stubber();
  audit::options listing;
  listing.list_sound = true;
  ASSERT_TRUE(audit::verify_container(*s, "lists/c", listing, report));
  strings sound;
  for (const auto& f : report.sound_files) sound.push_back(f.live_path + " " + f.reference);
  EXPECT_EQ(sound, (strings{"/d/a snapshot", "/d/c snapshot", "/d/d snapshot", "/d/e snapshot"}));
  strings found;
  for (const auto& p : report.problems) found.push_back(p.kind + " " + p.target_path + " " + p.marked);
  EXPECT_EQ(found, (strings{"wrong mark p/00000000/b q/00000000/b", "partial copy left p/00000000/.c.tarn-partial ",
                            "partial copy left p/00000000/.d.tarn-replaced "}));
}

// Once the snapshot is dropped, a copy is judged against its live file while that is the
// version the copy records (to the nanosecond), else against its own record; a copy
// without a record has nothing to be judged against.
TEST_P(auditing, without_the_snapshot_copies_are_judged_against_the_live_file_or_their_record) {
  for (const char* name : {"/d/a", "/d/b", "/d/c", "/d/d", "/d/e"}) ::unlink(cluster->snapshot(name).c_str());
  struct stat b{};
  ::stat(cluster->live("/d/b").c_str(), &b);
  // Keeps the access time and moves the modification time by one nanosecond within its second,
  // wrapping to 0 at 1e9, so only a comparison to the nanosecond finds /d/b changed.
  const struct timespec same_second[2] = {b.st_atim, {b.st_mtim.tv_sec, (b.st_mtim.tv_nsec + 1) % 1000000000}};
  ::utimensat(AT_FDCWD, cluster->live("/d/b").c_str(), same_second, 0);
  // /d/c changes, so its copy, also flipped below, is judged against its record and found as wrong
  // content.
  write_bytes(cluster->live("/d/c"), "written since");
  // /d/e's live file is unchanged, so its flipped copy is judged against the live file.
  for (const char* copy : {"p/00000000/c", "p/00000000/e"}) {
    std::string flipped = read_bytes(cluster->backup(copy));
    flipped[123] ^= 1;
    write_bytes(cluster->backup(copy), flipped);
  }
  // Without its record, /d/d has nothing to be judged against, which gives reference none and one
  // unrecorded copy.
  ASSERT_EQ(::removexattr(cluster->backup("p/00000000/d").c_str(), "trusted.tarn.record"), 0);
  const auto verified = [&](bool checksum) {
    audit::report report;
    auto s = make_stubber();
    EXPECT_TRUE(audit::verify_container(*s, "lists/c", audit::options{checksum}, report));
    strings found;
    for (const auto& p : report.problems) found.push_back(p.kind + " " + p.live_path + " (" + p.reference + ")");
    // live covers /d/a and /d/e, record covers /d/b and /d/c, and none covers /d/d.
    EXPECT_EQ(report.references, (std::map<std::string, std::size_t>{{"live", 2}, {"record", 2}, {"none", 1}}));
    EXPECT_EQ(report.unrecorded, 1u);
    return found;
  };
  // Change reports carry an empty reference; without checksums the flipped bytes of /d/c and /d/e
  // go unseen.
  EXPECT_EQ(verified(false), (strings{"changed since stubbed /d/b ()", "changed since stubbed /d/c ()",
                                      "no snapshot file /d/d (none)"}));
  EXPECT_EQ(verified(true), (strings{"changed since stubbed /d/b ()", "changed since stubbed /d/c ()",
                                     "wrong content /d/c (record)", "no snapshot file /d/d (none)",
                                     "wrong content /d/e (live)"}));
}

}  // namespace
}  // namespace tarn::test
