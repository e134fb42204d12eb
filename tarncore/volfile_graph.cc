/*
 * Splits a volfile into its volume blocks and records each block's type and subvolume names. For
 * the first cluster/distribute block, it then walks, for each subvolume, every volume reachable
 * below it. It emits their blocks as one volfile each, in volfile order, with that subvolume last.
 * The result is empty when there is no distribute layer, when it has fewer than two subvolumes, or
 * when any subvolume it names has no block.
 */
#include "tarncore/volfile_graph.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace tarn::backend {
namespace {

// One "volume NAME" ... "end-volume" block of a volfile, its text kept as it stands.
struct xlator {
  std::string name;
  std::string type;
  std::vector<std::string> subvolumes;
  std::string text;
};

std::vector<xlator> parse(const std::string& volfile) {
  std::vector<xlator> graph;
  std::istringstream lines(volfile);
  xlator* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    // The volume line opens a block before its text is appended, so each block's text starts with
    // that line; lines outside any block are dropped.
    if (keyword == "volume") {
      graph.emplace_back();
      current = &graph.back();
      words >> current->name;
    }
    if (!current) continue;
    current->text += line + "\n";
    if (keyword == "type") {
      words >> current->type;
    } else if (keyword == "subvolumes") {
      for (std::string name; words >> name;) current->subvolumes.push_back(name);
    } else if (keyword == "end-volume") {
      current = nullptr;
    }
  }
  return graph;
}

}  // namespace

std::vector<std::string> distributed_subvolume_graphs(const std::string& volfile) {
  const std::vector<xlator> graph = parse(volfile);
  std::map<std::string, const xlator*> by_name;
  // When two blocks share a name, the later one wins.
  for (const xlator& x : graph) by_name[x.name] = &x;
  const auto distribute = std::find_if(graph.begin(), graph.end(),
                                       [](const xlator& x) { return x.type == "cluster/distribute"; });
  if (distribute == graph.end() || distribute->subvolumes.size() < 2) return {};

  std::vector<std::string> graphs;
  for (const std::string& top : distribute->subvolumes) {
    if (!by_name.count(top)) return {};
    std::set<std::string> reached;
    const std::function<void(const std::string&)> reach = [&](const std::string& name) {
      const auto found = by_name.find(name);
      // The reached set keeps a volume that two paths share, or one inside a cycle, from being
      // walked twice.
      if (found == by_name.end() || !reached.insert(name).second) return;
      for (const std::string& below : found->second->subvolumes) reach(below);
    };
    reach(top);
    // In volfile order, which names every volume before a volume above it; the
    // subvolume goes last.
    std::string text;
    for (const xlator& x : graph)
      if (reached.count(x.name) && x.name != top) text += x.text + "\n";
    // For example, with distribute over r0 and r1 and r0 over c0 and c1, the first graph holds c0,
    // then c1, then r0 last.
    graphs.push_back(text + by_name.at(top)->text);
  }
  return graphs;
}

}  // namespace tarn::backend
