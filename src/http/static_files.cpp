/*
 * Serves one file below a fixed root as a 200 response. serve first refuses encoded separators in
 * the raw target, then unsafe forms of the decoded path. It then resolves the root and the target
 * through canonical, which follows symlinks, and checks component by component that the target
 * still lies under the root. Every refusal throws the same 404, so a client cannot tell a missing
 * file from a refused one.
 */
#include "http/static_files.hpp"

#include "common/text.hpp"

#include <fstream>
#include <iterator>

namespace korvane::http {
namespace {

[[noreturn]] void not_found() { throw HttpError(404, "Not Found"); }

// Compares whole path components rather than string prefixes, so a root "/srv/a" does not contain
// "/srv/ab/x". serve passes both paths already canonical.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::string_view StaticFiles::content_type_for(const std::filesystem::path& path) {
  const auto ext = text::to_lower_ascii(path.extension().string());
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".json") return "application/json";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".gpx" || ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

Response StaticFiles::serve(std::string_view relative, std::string_view raw_target) const {
  // Checked on the raw target because decoding turns "%2f" into a slash, which the check on the
  // decoded path could not tell from a real separator. Lowering catches "%2F" as well.
  const auto lowered = text::to_lower_ascii(raw_target);
  if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
      lowered.find("%00") != std::string::npos) {
    not_found();
  }
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    not_found();
  }
  std::filesystem::path rel(relative);
  for (const auto& part : rel) {
    // Iterating a path with a trailing separator yields an empty element, so "dir/" is refused
    // here too.
    if (part == ".." || part == "." || part.empty()) not_found();
  }
  std::error_code ec;
  const auto root = std::filesystem::canonical(root_, ec);
  if (ec) not_found();
  // canonical fails for a file that does not exist, so a missing file ends in the same 404 as a
  // refused one.
  const auto target = std::filesystem::canonical(root / rel, ec);
  if (ec || !inside(root, target) || !std::filesystem::is_regular_file(target, ec)) not_found();

  std::ifstream in(target, std::ios::binary);
  if (!in) not_found();
  // The whole file is read into memory. The content type follows the canonical target's extension,
  // so a symlink is typed by what it points to.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Response::text(std::move(body), 200, std::string(content_type_for(target)));
}

}  // namespace korvane::http
