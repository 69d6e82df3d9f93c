// Path texts as the server stores them. Stored file paths (database columns, the file
// store's answers) are compared and deleted later by text, so they are written in one
// normal form: single-dot components and repeated separators are dropped, ".." is kept,
// a relative directory stays relative ("./cloud_data" + "strava" -> "cloud_data/strava").
#pragma once

#include <string>
#include <string_view>

namespace korvane::paths {

// `path` with empty and "." components dropped; "." when nothing is left of a relative
// path, "/" of an absolute one.
std::string normalize(std::string_view path);

// `dir` joined with `sub`, normalised; an absolute `sub` replaces `dir`, an empty `dir`
// stands for the working directory.
std::string join(std::string_view dir, std::string_view sub);

}  // namespace korvane::paths
