// Shortest routes over the directed graph of translation pairs.
//
// Breadth-first: a language is claimed by the first edge that reaches it,
// languages expand in discovery order and edges are read in list order, so
// the caller's list order decides ties. Edges are compared as exact text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "offline/codes.h"

namespace zemo {

// Indices into a list of n edges forming the route, in order. `source` and
// `target` are normalised with code() first.
std::vector<std::size_t> route_indices(std::size_t n,
                                       const std::function<const std::string&(std::size_t)>& edge_source,
                                       const std::function<const std::string&(std::size_t)>& edge_target,
                                       std::string_view source, std::string_view target);

template <class E>
const std::string& edge_source(const E& e) { return e.source; }
template <class E>
const std::string& edge_target(const E& e) { return e.target; }
template <class... Ts>
const std::string& edge_source(const std::variant<Ts...>& v) {
  return std::visit([](const auto& e) -> const std::string& { return edge_source(e); }, v);
}
template <class... Ts>
const std::string& edge_target(const std::variant<Ts...>& v) {
  return std::visit([](const auto& e) -> const std::string& { return edge_target(e); }, v);
}

// Any list whose elements have `source` and `target` (pair records,
// catalogue edges, or a variant of both); the route holds copies of the
// elements themselves with all their other fields.
template <class E>
std::vector<E> route(const std::vector<E>& pairs, std::string_view source, std::string_view target) {
  auto idx = route_indices(
      pairs.size(), [&](std::size_t i) -> const std::string& { return edge_source(pairs[i]); },
      [&](std::size_t i) -> const std::string& { return edge_target(pairs[i]); }, source, target);
  std::vector<E> out;
  out.reserve(idx.size());
  for (auto i : idx) out.push_back(pairs[i]);
  return out;
}

}  // namespace zemo
