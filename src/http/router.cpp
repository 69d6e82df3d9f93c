/*
 * Matches request paths against registered patterns. add() splits each pattern into segments once;
 * find() tests every route against the request's split path and keeps the most specific one for
 * the method. It also notes whether the path matched under another method, which separates 405
 * from 404. match() and body_limit() both rely on that lookup.
 */
#include "http/router.hpp"

#include <algorithm>

namespace korvane::http {
namespace {

// Drops one leading slash and splits the rest, keeping empty parts: "/a//b/" gives "a", "", "b",
// "", and "" or "/" gives a single empty part.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  Route route{std::move(method), pattern, {}, std::move(handler), std::move(options)};
  for (auto part : split_path(pattern)) {
    Segment segment;
    // The size() > 2 test keeps "{}" a literal segment; a name ending in ":path" loses that
    // suffix, so "{file:path}" binds under "file".
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      auto name = part.substr(1, part.size() - 2);
      segment.param = true;
      if (name.ends_with(":path")) {
        segment.rest = true;
        name.remove_suffix(5);
      }
      segment.text = std::string(name);
    } else {
      segment.text = std::string(part);
    }
    route.segments.push_back(std::move(segment));
  }
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts,
                     std::map<std::string, std::string>* params) {
  const auto& segments = route.segments;
  std::size_t i = 0;
  for (; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    // A rest segment needs at least one part and takes all the remaining parts joined by '/', so
    // any segments after it are never checked.
    if (segment.rest) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      if (params) (*params)[segment.text] = std::move(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (segment.param) {
      if (parts[i].empty()) return false;
      if (params) (*params)[segment.text] = std::string(parts[i]);
    } else if (segment.text != parts[i]) {
      return false;
    }
  }
  // Without a rest segment the counts must be equal, so "/api/rides/" (ending in an empty part)
  // does not match "/api/rides".
  return i == parts.size();
}

// Whether `a` is more specific than `b`: at the first segment where they differ in kind,
// a literal beats a {param}, which beats a {rest:path}.
bool Router::more_specific(const Route& a, const Route& b) {
  const auto kind = [](const Segment& s) { return s.rest ? 2 : s.param ? 1 : 0; };
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ka = kind(a.segments[i]);
    const int kb = kind(b.segments[i]);
    if (ka != kb) return ka < kb;
  }
  return false;
}

const Router::Route* Router::find(std::string_view method, const std::vector<std::string_view>& parts,
                                  int& status) const {
  bool path_known = false;
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (!matches(route, parts, nullptr)) continue;
    // A GET route also serves HEAD; a route that matches only under another method just marks the
    // path as known.
    if (route.method != method && !(method == "HEAD" && route.method == "GET")) {
      path_known = true;
      continue;
    }
    if (best == nullptr || more_specific(route, *best)) best = &route;
  }
  status = best != nullptr ? 200 : path_known ? 405 : 404;
  return best;
}

Router::Match Router::match(Request& request) const {
  const auto parts = split_path(request.path);
  int status = 404;
  const Route* best = find(request.method, parts, status);
  if (best == nullptr) return Match{nullptr, status};
  // find() matched without collecting parameters, so the winner is matched again to fill them,
  // after any stale ones are cleared.
  request.path_params.clear();
  matches(*best, parts, &request.path_params);
  return Match{&best->handler, 200, &best->pattern};
}

std::vector<Router::Entry> Router::routes() const {
  std::vector<Entry> entries;
  entries.reserve(routes_.size());
  for (const auto& route : routes_) entries.push_back(Entry{route.method, route.pattern, route.options});
  return entries;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  int status = 404;
  const Route* route = find(method, split_path(path), status);
  return route != nullptr ? route->options.body_limit : kDefaultBodyLimit;
}

}  // namespace korvane::http
