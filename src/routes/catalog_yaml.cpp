#include "routes/catalog_yaml.hpp"

#include "common/text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <unordered_map>

namespace korvane::catalog_yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string at_line(std::size_t line) { return " at line " + std::to_string(line); }

std::size_t line_of(const YAML::Mark& mark) {
  return mark.is_null() ? 0 : static_cast<std::size_t>(mark.line) + 1;
}

// The characters YAML allows in a stream. Checking them first also keeps the reader from
// taking NUL bytes as a sign of UTF-16 or UTF-32 input.
bool printable(std::uint32_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0x7e) || c == 0x85 ||
         (c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

void check_characters(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t n = text::sequence_length(text, i, &code);
    if (n == 0) throw YamlError("is not valid UTF-8 (line " + std::to_string(line) + ")");
    if (!printable(code)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      throw YamlError(std::string("holds a character YAML does not allow (") + hex + ")" + at_line(line));
    }
    if (code == '\n') ++line;
    i += n;
  }
}

enum class Shape { Scalar, Sequence, Mapping };

// Refuses every tag but the non-specific ones and the standard tags of the node's shape.
// Returns true for an explicit !!null.
bool check_tag(const std::string& tag, Shape shape, std::size_t line, bool* typed_by_text) {
  *typed_by_text = false;
  if (tag == "?" || tag == "!" || tag.empty()) return false;
  if (tag.starts_with(kTagPrefix)) {
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    switch (shape) {
      case Shape::Scalar:
        if (name == "str") return false;
        if (name == "null") return true;
        if (name == "bool" || name == "int" || name == "float" || name == "timestamp") {
          *typed_by_text = true;
          return false;
        }
        break;
      case Shape::Sequence:
        if (name == "seq") return false;
        break;
      case Shape::Mapping:
        if (name == "map") return false;
        break;
    }
  }
  throw YamlError("uses an unsupported YAML tag (" + tag + ")" + at_line(line));
}

// Builds the node tree from the reader's events.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::deque<Node>& nodes) : nodes_(nodes) {}

  const Node* root() const { return root_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) throw YamlError("holds more than one YAML document" + at_line(line_of(mark)));
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    attach(make(Node::Kind::Null, mark, anchor));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw YamlError("refers to an unknown anchor" + at_line(line_of(mark)));
    attach(found->second, line_of(mark));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    bool typed = false;
    if (check_tag(tag, Shape::Scalar, line_of(mark), &typed)) {
      attach(make(Node::Kind::Null, mark, anchor));
      return;
    }
    Node* node = make(Node::Kind::Scalar, mark, anchor);
    node->text = value;
    node->plain = tag == "?" || typed;
    attach(node);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    bool typed = false;
    check_tag(tag, Shape::Sequence, line_of(mark), &typed);
    open(make(Node::Kind::Sequence, mark, anchor));
  }
  void OnSequenceEnd() override { stack_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    bool typed = false;
    check_tag(tag, Shape::Mapping, line_of(mark), &typed);
    open(make(Node::Kind::Mapping, mark, anchor));
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  struct Frame {
    Node* node;
    const Node* pending_key = nullptr;
    bool has_key = false;
  };

  Node* make(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.line = line_of(mark);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &node;
    return &node;
  }

  void open(Node* node) {
    if (stack_.size() >= kMaxNesting) {
      throw YamlError("nests lists and mappings deeper than " + std::to_string(kMaxNesting) + " levels" +
                      at_line(node->line));
    }
    attach(node);
    stack_.push_back(Frame{node});
  }

  void attach(const Node* node) { attach(node, node->line); }

  void attach(const Node* node, std::size_t line) {
    if (stack_.empty()) {
      root_ = node;
      return;
    }
    Frame& top = stack_.back();
    if (top.node->is_sequence()) {
      top.node->items.push_back(node);
    } else if (!top.has_key) {
      if (node->is_sequence() || node->is_mapping()) {
        throw YamlError("uses a list or mapping as a mapping key" + at_line(line));
      }
      top.pending_key = node;
      top.has_key = true;
    } else {
      top.node->members.emplace_back(top.pending_key, node);
      top.pending_key = nullptr;
      top.has_key = false;
    }
  }

  std::deque<Node>& nodes_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, const Node*> anchors_;
  const Node* root_ = nullptr;
  int documents_ = 0;
};

bool is_merge_key(const Node& key) { return key.is_scalar() && key.plain && key.text == "<<"; }

const Node* find_in(const Node& mapping, std::string_view key, std::size_t depth) {
  if (depth > kMaxNesting) {
    throw YamlError("nests merge keys (<<) deeper than " + std::to_string(kMaxNesting) + " levels" +
                    at_line(mapping.line));
  }
  for (auto it = mapping.members.rbegin(); it != mapping.members.rend(); ++it) {
    if (!is_merge_key(*it->first) && it->first->is_scalar() && it->first->text == key) return it->second;
  }
  // Merged mappings: a later merge key wins over an earlier one; within one merge list the
  // first mapping wins.
  for (auto it = mapping.members.rbegin(); it != mapping.members.rend(); ++it) {
    if (!is_merge_key(*it->first)) continue;
    const Node& merged = *it->second;
    if (merged.is_mapping()) {
      if (const Node* found = find_in(merged, key, depth + 1)) return found;
      continue;
    }
    if (!merged.is_sequence()) {
      throw YamlError("merges (<<) a value that is not a mapping or list of mappings" + at_line(merged.line));
    }
    for (const Node* element : merged.items) {
      if (!element->is_mapping()) {
        throw YamlError("merges (<<) a value that is not a mapping or list of mappings" + at_line(element->line));
      }
      if (const Node* found = find_in(*element, key, depth + 1)) return found;
    }
  }
  return nullptr;
}

}  // namespace

Document Document::parse(std::string_view text) {
  check_characters(text);
  Document document;
  Builder builder(document.nodes_);
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    std::string where;
    if (!e.mark.is_null()) {
      where = "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": ";
    }
    throw YamlError("is not valid YAML (" + where + e.msg + ")");
  }
  document.root_ = builder.root();
  return document;
}

const Node* find(const Node& mapping, std::string_view key) { return find_in(mapping, key, 0); }

}  // namespace korvane::catalog_yaml
