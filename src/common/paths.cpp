#include "common/paths.hpp"

namespace korvane::paths {

std::string normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view dir, std::string_view sub) {
  if (dir.empty() || (!sub.empty() && sub.front() == '/')) return normalize(sub);
  std::string joined(dir);
  joined += '/';
  joined += sub;
  return normalize(joined);
}

}  // namespace korvane::paths
