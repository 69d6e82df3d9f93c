// Read-only files below one root directory. Nothing outside the root is ever served:
// "..", absolute paths, encoded separators, back-slashes, NUL bytes and symlinks that lead
// out of the root all answer 404.
#pragma once

#include "http/message.hpp"

#include <filesystem>
#include <string_view>

namespace korvane::http {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // `relative` is the decoded path below the mount point; `raw_target` the request target
  // as received (to refuse encoded separators). Throws HttpError 404 for anything that is
  // not a regular file inside the root.
  Response serve(std::string_view relative, std::string_view raw_target) const;

  static std::string_view content_type_for(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
};

}  // namespace korvane::http
