#include "common/json_read.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::json_read {
namespace {

// Objects up to this size find a repeated key by a linear scan of their members; larger
// ones keep a hash index, so that a text with many members cannot make parsing quadratic.
constexpr std::size_t kLinearLookupLimit = 32;

// A number whose value lies beyond double's range (from_chars gives none): infinity when its
// magnitude is 1 or more, else zero, with its sign. RapidJSON refuses exponents above 308, so
// this is a value near 1.8e308 or a very small one.
double beyond_range(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool exponent_negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const auto integer_digits = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
  const auto first = mantissa.find_first_not_of("0.");
  double value = 0.0;
  if (first != std::string_view::npos) {
    const auto first_digit = static_cast<std::int64_t>(first) - (static_cast<std::int64_t>(first) > integer_digits ? 1 : 0);
    if (exponent + integer_digits - first_digit - 1 >= 0) value = std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

// RapidJSON's handler for one reading: turns its events into typed `Events` calls and
// enforces what every consumer relies on (numbers read exactly, no lone surrogate, bounded
// depth). A `false` from the consumer stops the reading and is remembered as such.
class Adapter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Adapter> {
 public:
  explicit Adapter(Events& events) : events_(events) {}

  bool Null() { return pass(events_.null()); }
  bool Bool(bool b) { return pass(events_.boolean(b)); }
  bool Int(int i) { return pass(events_.integer(i)); }
  bool Uint(unsigned u) { return pass(events_.integer(u)); }
  bool Int64(std::int64_t i) { return pass(events_.integer(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return pass(events_.integer(static_cast<std::int64_t>(u)));
    }
    return pass(events_.unsigned_integer(u));
  }
  bool Double(double d) { return pass(events_.number(d)); }
  // Numbers arrive as their text: RapidJSON's own full-precision conversion reads out of
  // bounds on some long or extreme numbers. Integers stay exact while they fit 64 bits; the
  // rest are converted, correctly rounded, by std::from_chars.
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    const std::string_view text(s, length);
    const bool negative = text.starts_with('-');
    const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
    if (unsigned_text == "NaN") return Double(std::numeric_limits<double>::quiet_NaN());
    if (unsigned_text == "Inf" || unsigned_text == "Infinity") {
      const double infinity = std::numeric_limits<double>::infinity();
      return Double(negative ? -infinity : infinity);
    }
    const char* const end = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (negative) {
        std::int64_t value = 0;
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error == std::errc{} && stop == end) return Int64(value);
      } else {
        std::uint64_t value = 0;
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error == std::errc{} && stop == end) return Uint64(value);
      }
    }
    double value = 0.0;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (stop != end) return false;
    if (error == std::errc::result_out_of_range) return Double(beyond_range(text));
    if (error != std::errc{}) return false;
    return Double(value);
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (has_surrogate(s, length)) return false;
    return pass(events_.text(std::string_view(s, length)));
  }

  bool StartObject() { return open() && pass(events_.start_object()); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (has_surrogate(s, length)) return false;
    return pass(events_.key(std::string_view(s, length)));
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return pass(events_.end_object());
  }
  bool StartArray() { return open() && pass(events_.start_array()); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return pass(events_.end_array());
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  bool lone_surrogate() const { return lone_surrogate_; }
  bool stopped() const { return stopped_; }

 private:
  bool pass(bool go_on) {
    if (!go_on) stopped_ = true;
    return go_on;
  }

  // The input's bytes are validated, but RapidJSON turns an escaped low surrogate without
  // its high half ("\udc00") into the three bytes of that surrogate, which are not UTF-8.
  bool has_surrogate(const char* s, rapidjson::SizeType length) {
    for (rapidjson::SizeType i = 0; i + 1 < length; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xed && static_cast<unsigned char>(s[i + 1]) >= 0xa0) {
        lone_surrogate_ = true;
        return true;
      }
    }
    return false;
  }

  bool open() {
    if (depth_ >= kMaxDepth) {
      depth_exceeded_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  Events& events_;
  int depth_ = 0;
  bool depth_exceeded_ = false;
  bool lone_surrogate_ = false;
  bool stopped_ = false;
};

// Builds the ordered_json document.
class Builder final : public Events {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool b) override { return add(Json(b)); }
  bool integer(std::int64_t i) override { return add(Json(i)); }
  bool unsigned_integer(std::uint64_t u) override { return add(Json(u)); }
  bool number(double d) override { return add(Json(d)); }
  bool text(std::string_view s) override { return add(Json(std::string(s))); }
  bool key(std::string_view name) override {
    stack_.back().key.assign(name);
    return true;
  }
  bool start_object() override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array() override { return open(Json::array()); }
  bool end_array() override { return close(); }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* container;
    std::string key;                                      // pending member name
    std::unordered_map<std::string, std::size_t> index;  // member positions, large objects only
  };

  // Places `value` in the current container (or as the root) and returns where it lives.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    Json& container = *frame.container;
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    // ordered_map is a vector of members; its own lookups scan linearly.
    auto& members = static_cast<Json::object_t::Container&>(container.get_ref<Json::object_t&>());
    if (members.size() < kLinearLookupLimit) {
      Json& slot = container[frame.key];
      slot = std::move(value);
      return &slot;
    }
    if (frame.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
    }
    const auto [it, inserted] = frame.index.emplace(frame.key, members.size());
    if (!inserted) {
      members[it->second].second = std::move(value);
      return &members[it->second].second;
    }
    members.emplace_back(frame.key, std::move(value));
    return &members.back().second;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    stack_.push_back(Frame{place(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
};

// RapidJSON (1.1) reads on after NaN, Inf and Infinity as if a number's digits came before
// a fraction or an exponent: "Inf.5" becomes 0.5 and "Infe38" reads before its digit buffer.
// Outside strings those letters start nothing but these tokens, so one pass finds any
// followed by '.', 'e' or 'E', which is refused.
std::optional<std::size_t> misread_non_finite(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != 'I' && c != 'N') continue;
    const std::string_view rest = text.substr(i);
    std::size_t length = 0;
    if (rest.starts_with("Infinity")) length = 8;
    else if (rest.starts_with("Inf") || rest.starts_with("NaN")) length = 3;
    else continue;  // RapidJSON refuses it
    if (i + length < text.size()) {
      const char next = text[i + length];
      if (next == '.' || next == 'e' || next == 'E') return i + length;
    }
    i += length - 1;
  }
  return std::nullopt;
}

}  // namespace

ReadOutcome read(std::string_view text, Events& events) {
  if (const auto offset = misread_non_finite(text)) {
    throw ParseError("invalid JSON at offset " + std::to_string(*offset) +
                     ": NaN or Infinity followed by a fraction or an exponent");
  }
  constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
  // The reader's stack (which also holds each text while it is read) is kept per thread
  // and reused, so that reading a small document allocates nothing once the stack has
  // grown. It grows to at most about the text's size, so large texts (and a reading
  // started from inside another one's events) get a reader of their own.
  constexpr std::size_t kSharedReaderLimit = 64 * 1024;
  thread_local rapidjson::Reader shared_reader;
  thread_local bool shared_in_use = false;
  std::optional<rapidjson::Reader> own_reader;
  rapidjson::Reader& reader =
      shared_in_use || text.size() > kSharedReaderLimit ? own_reader.emplace() : shared_reader;
  struct InUse {
    bool& flag;
    bool was;
    ~InUse() { flag = was; }
  } in_use{shared_in_use, shared_in_use};
  shared_in_use = true;
  Adapter adapter(events);
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, adapter);
  if (adapter.stopped()) return ReadOutcome::Stopped;
  if (adapter.depth_exceeded()) {
    throw ParseError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (adapter.lone_surrogate()) throw ParseError("JSON string holds an unpaired surrogate escape");
  if (!result) {
    throw ParseError(std::string("invalid JSON at offset ") + std::to_string(result.Offset()) + ": " +
                     rapidjson::GetParseError_En(result.Code()));
  }
  // The stream reports a NUL byte as the end of input; anything after one is trailing content.
  if (stream.Tell() != text.size()) {
    throw ParseError("invalid JSON at offset " + std::to_string(stream.Tell()) +
                     ": The document root must not be followed by other values.");
  }
  return ReadOutcome::Complete;
}

Json parse(std::string_view text) {
  Builder builder;
  read(text, builder);  // the builder never stops
  return builder.take();
}

std::optional<Json> try_parse(std::string_view text) noexcept {
  try {
    return parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvane::json_read
