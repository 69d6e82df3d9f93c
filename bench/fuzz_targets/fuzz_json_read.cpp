// The JSON reader under libFuzzer. Beyond "no crash, no sanitizer report":
//  - a failure is a ParseError, nothing else, and try_parse agrees with parse;
//  - a document is never nested deeper than kMaxDepth and holds valid UTF-8 only (every
//    writer form takes it without throwing);
//  - the WebSocket form (NaN and infinities as tokens) reads back to a document that is
//    written the same way again, so what the server forwards is what it read.
#include "common/json_read.hpp"
#include "common/json_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace korvane;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_json_read: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                              \
  do {                                                              \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

int depth(const Json& value) {
  // Iterative: the document itself must not be able to exhaust the checker's stack.
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *node) stack.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> document;
  try {
    document = json_read::parse(text);
  } catch (const json_read::ParseError&) {
  }
  FUZZ_CHECK(json_read::try_parse(text).has_value() == document.has_value(), "try_parse disagrees");
  if (!document) return 0;
  FUZZ_CHECK(depth(*document) <= json_read::kMaxDepth, "too deep");
  json_text::http(*document);
  json_text::log_line(*document);
  json_text::file_store(*document);
  const std::string forwarded = json_text::ws(*document);
  std::optional<Json> again;
  try {
    again = json_read::parse(forwarded);
  } catch (const json_read::ParseError& e) {
    broken("the WebSocket form does not read back:", e.what());
  }
  FUZZ_CHECK(json_text::ws(*again) == forwarded, forwarded);
  return 0;
}
