// A directory sync goes through each subvolume of the distribute layer: the graph of each
// is its own part of the volume's graph, with it on top, and a volume without a
// distribute layer over two or more subvolumes is not split at all.

#include "tarncore/volfile_graph.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A volume's text as it stands in a volfile, and with the blank line that follows it.
std::string block(const std::string& name, const std::string& type, const std::string& below = "") {
  return "volume " + name + "\n    type " + type + "\n    option x-" + name + " on\n" +
         (below.empty() ? "" : "    subvolumes " + below + "\n") + "end-volume\n";
}

std::string xlator(const std::string& name, const std::string& type, const std::string& below = "") {
  return block(name, type, below) + "\n";
}

const std::string two_by_two =
    xlator("b-client-0", "protocol/client") + xlator("b-client-1", "protocol/client") +
    xlator("b-client-2", "protocol/client") + xlator("b-client-3", "protocol/client") +
    xlator("b-replicate-0", "cluster/replicate", "b-client-0 b-client-1") +
    xlator("b-replicate-1", "cluster/replicate", "b-client-2 b-client-3") +
    xlator("b-dht", "cluster/distribute", "b-replicate-0 b-replicate-1") +
    xlator("b-utime", "features/utime", "b-dht") + xlator("b", "debug/io-stats", "b-utime");

}  // namespace

TEST(volfile_graph, each_subvolume_of_the_distribute_layer_gets_its_part_with_itself_on_top) {
  const auto graphs = tarn::backend::distributed_subvolume_graphs(two_by_two);
  ASSERT_EQ(graphs.size(), 2u);
  EXPECT_EQ(graphs[0], xlator("b-client-0", "protocol/client") + xlator("b-client-1", "protocol/client") +
                           block("b-replicate-0", "cluster/replicate", "b-client-0 b-client-1"));
  EXPECT_EQ(graphs[1], xlator("b-client-2", "protocol/client") + xlator("b-client-3", "protocol/client") +
                           block("b-replicate-1", "cluster/replicate", "b-client-2 b-client-3"));
}

TEST(volfile_graph, a_volume_with_one_subvolume_is_not_split) {
  using tarn::backend::distributed_subvolume_graphs;
  EXPECT_TRUE(distributed_subvolume_graphs(xlator("b-client-0", "protocol/client") +
                                           xlator("b-dht", "cluster/distribute", "b-client-0"))
                  .empty());
  EXPECT_TRUE(distributed_subvolume_graphs(xlator("b-client-0", "protocol/client") +
                                           xlator("b-client-1", "protocol/client") +
                                           xlator("b-replicate-0", "cluster/replicate", "b-client-0 b-client-1"))
                  .empty());
  EXPECT_TRUE(distributed_subvolume_graphs("").empty());
}
