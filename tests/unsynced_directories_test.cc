// The new directory names that wait for a sync: the parents of those on the way to a
// synced directory are synced first, root first; one sync of a parent covers every name
// made in it before the sync began; a failed sync keeps its name pending, and a sync of
// the whole volume forgets only the names made before it.

#include "tarncore/unsynced_directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Syncs with `sync_one`, recording the directories it was asked to sync.
int sync_recorded(unsynced_directories& unsynced, const std::string& relative,
                  std::vector<std::string>& synced, int answer = 0) {
  return unsynced.sync_on_the_way_to(relative, [&](const std::string& directory) {
    synced.push_back(directory);
    return answer;
  });
}

TEST(unsynced_directories, one_sync_of_a_parent_covers_the_names_made_in_it_before) {
  unsynced_directories unsynced;
  unsynced.add("a");
  unsynced.add("a/b");
  unsynced.add("other");
  std::vector<std::string> synced;
  EXPECT_EQ(unsynced.sync_on_the_way_to("a/b", [&](const std::string& directory) {
    synced.push_back(directory);
    if (directory == ".") unsynced.add("late");  // made while the root syncs
    return 0;
  }), 0);
  EXPECT_THAT(synced, ElementsAre(".", "a"));
  synced.clear();
  EXPECT_EQ(sync_recorded(unsynced, "a/b/c", synced), 0);
  EXPECT_EQ(sync_recorded(unsynced, "other/x", synced), 0);
  EXPECT_THAT(synced, IsEmpty());
  EXPECT_EQ(sync_recorded(unsynced, "late", synced), 0);
  EXPECT_THAT(synced, ElementsAre("."));
}

TEST(unsynced_directories, failures_stay_pending_and_a_volume_sync_forgets_only_earlier_names) {
  unsynced_directories unsynced;
  unsynced.add("a");
  std::vector<std::string> synced;
  EXPECT_EQ(sync_recorded(unsynced, "a/x", synced, EIO), EIO);
  EXPECT_EQ(sync_recorded(unsynced, "a/x", synced, ENOENT), 0);  // gone: nothing left to sync
  EXPECT_EQ(sync_recorded(unsynced, "a/x", synced), 0);
  EXPECT_THAT(synced, ElementsAre(".", "."));

  unsynced.add("a/x");
  const auto point = unsynced.mark();
  unsynced.add("b/x");
  unsynced.synced(point);
  synced.clear();
  EXPECT_EQ(sync_recorded(unsynced, "a/x/y", synced), 0);
  EXPECT_EQ(sync_recorded(unsynced, "b/x/y", synced), 0);
  EXPECT_THAT(synced, ElementsAre("b"));
}

}  // namespace
}  // namespace tarn::backend
