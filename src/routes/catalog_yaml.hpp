// The safe YAML reader behind the classic catalogue: one document of mappings, lists and
// scalars, nothing else.
//  - Scalars keep their text exactly as the YAML reader produced it: no YAML 1.1 typing,
//    so `yes`, `off`, `1.50` or `2024-05-01` stay those very texts. Only a plain `null`,
//    `Null`, `NULL`, `~`, an empty plain value and an explicit `!!null` are null.
//  - Tags: none, the non-specific `!`, and the standard `!!str`, `!!null`, `!!bool`,
//    `!!int`, `!!float`, `!!timestamp` on scalars, `!!seq` on lists, `!!map` on mappings.
//    Any other tag (application tags such as `!!python/object`, local `!thing`) is refused.
//  - Anchors and aliases are allowed; an alias shares the anchored node and nothing is ever
//    copied, so a "billion laughs" document costs no memory. Callers walk only the parts
//    they use and bound their own walks (the catalogue bounds depth and entry count).
//  - Merge keys (`<<: *base`, `<<: [*a, *b]`) are honoured by `find`: the mapping's own
//    keys first, then the merged mappings in order.
//  - A repeated key: the last one wins. A list or mapping used as a key is refused.
//  - The text must be UTF-8 and hold only characters YAML allows (no C0 controls but tab,
//    line feed and carriage return; no DEL, C1 controls but U+0085, U+FFFE, U+FFFF).
//  - Collections nest at most `kMaxNesting` levels; more than one document is refused.
#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::catalog_yaml {

inline constexpr std::size_t kMaxNesting = 64;

// `what()` reads like "uses an unsupported YAML tag (!thing) at line 3", to be put after a
// subject ("Catalog file ") by the caller, which knows the file.
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // Scalar: the text. `plain` is set for an unquoted, untagged scalar and for one tagged
  // !!bool, !!int, !!float or !!timestamp: the scalars a YAML 1.1 reader would type by text.
  std::string text;
  bool plain = false;
  std::vector<const Node*> items;                              // Sequence
  std::vector<std::pair<const Node*, const Node*>> members;    // Mapping, in document order
  std::size_t line = 0;                                        // 1-based

  bool is_null() const { return kind == Kind::Null; }
  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
};

class Document {
 public:
  // Throws YamlError for text that is not UTF-8, holds characters YAML forbids, does not
  // parse (the reader's message with its line and column), or breaks a rule above.
  static Document parse(std::string_view text);

  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document's top node; null when the text holds no document at all.
  const Node* root() const { return root_; }

 private:
  std::deque<Node> nodes_;  // owns every node; a deque keeps their addresses
  const Node* root_ = nullptr;
};

// The value of `key` in `mapping` (which must be a mapping), or null when the key is
// absent. Merge keys are followed; throws YamlError for a merge value that is not a
// mapping or list of mappings, or merges nested deeper than kMaxNesting.
const Node* find(const Node& mapping, std::string_view key);

}  // namespace korvane::catalog_yaml
