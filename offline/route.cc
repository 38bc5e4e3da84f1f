/*
 * Finds a route with the fewest edges by queueing each language it reaches together with the edge
 * indices that led there, reading edges only through the two callbacks.
 */
#include "offline/route.h"

#include <deque>
#include <unordered_set>

namespace zemo {

std::vector<std::size_t> route_indices(std::size_t n,
                                       const std::function<const std::string&(std::size_t)>& edge_source,
                                       const std::function<const std::string&(std::size_t)>& edge_target,
                                       std::string_view source_in, std::string_view target_in) {
  const std::string source = code(source_in);
  const std::string target = code(target_in);
  struct Entry {
    std::string lang;
    std::vector<std::size_t> path;
  };
  std::deque<Entry> queue;
  std::unordered_set<std::string> visited{source};
  queue.push_back({source, {}});
  while (!queue.empty()) {
    Entry cur = std::move(queue.front());
    queue.pop_front();
    // Tested on leaving the queue, so equal source and target give an empty route, even when n is
    // 0.
    if (cur.lang == target) return cur.path;
    for (std::size_t i = 0; i < n; ++i) {
      if (edge_source(i) != cur.lang) continue;
      const std::string& t = edge_target(i);
      if (visited.contains(t)) continue;
      // Marked when queued, not when expanded, so a cycle such as en, de, en ends.
      visited.insert(t);
      Entry next{t, cur.path};
      next.path.push_back(i);
      queue.push_back(std::move(next));
    }
  }
  throw ModelError("尚未安装 " + source + " \u2192 " + target + " 的离线模型（或完整中转路径）。");
}

}  // namespace zemo
