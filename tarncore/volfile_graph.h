#pragma once
// The parts of a GlusterFS client graph (a volfile) that the GlusterFS backend reaches
// one by one.

#include <string>
#include <vector>

namespace tarn::backend {

// For each subvolume of the graph's distribute layer, a volfile of its own: the
// subvolume's part of the graph, with the subvolume itself as the last volume, which is
// the top of a graph. Empty when the graph has no distribute layer over two or more
// subvolumes, so that every call already reaches all there is.
std::vector<std::string> distributed_subvolume_graphs(const std::string& volfile);

}  // namespace tarn::backend
