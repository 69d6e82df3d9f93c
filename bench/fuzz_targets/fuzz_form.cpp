// The form body reader under libFuzzer: the strict url::parse_form, and the consent page's
// form validated through http::validate_form. Beyond "no crash, no sanitizer report":
//  - parse_form either refuses (FormError) or reads at most the limits' fields from a body
//    within the limits' bytes, made only of the characters a browser writes, with
//    non-empty, distinct UTF-8 names and UTF-8 values;
//  - what it reads is given back unchanged by encoding it again and reading that;
//  - validate_form answers the fields or a 422 whose body is JSON with a `detail` list,
//    never anything else.
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/url_encoding.hpp"
#include "http/validation.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace korvane;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_form: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                              \
  do {                                                              \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

constexpr url::FormLimits kLimits{.max_bytes = 512, .max_fields = 8};

bool browser_character(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '%' || c == '=' || c == '&';
}

void check_parse(std::string_view input) {
  url::Params params;
  try {
    params = url::parse_form(input, kLimits);
  } catch (const url::FormError&) {
    return;
  }
  FUZZ_CHECK(input.size() <= kLimits.max_bytes, input);
  FUZZ_CHECK(params.size() <= kLimits.max_fields, input);
  for (const char c : input) FUZZ_CHECK(browser_character(c), input);
  std::set<std::string> names;
  for (const auto& [name, value] : params) {
    FUZZ_CHECK(!name.empty(), input);
    FUZZ_CHECK(names.insert(name).second, input);
    FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value), input);
  }
  const std::string again = url::encode_form(params);
  FUZZ_CHECK(url::parse_form(again, {.max_bytes = again.size(), .max_fields = params.size()}) == params, again);
}

void check_validation(std::string_view input) {
  static const http::Schema kConsent = {
      http::Field::string("state").require().max_len(4096), http::Field::string("confirmation").require().max_len(256),
      http::Field::string("decision").require().choices({"connect", "cancel"})};
  http::Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::string(input);
  try {
    const auto fields = http::validate_form(request, kConsent, kLimits);
    const std::string decision = fields.text("decision");
    FUZZ_CHECK(decision == "connect" || decision == "cancel", input);
    FUZZ_CHECK(text::length(fields.text("confirmation")) <= 256, input);
  } catch (const http::HttpError& error) {
    FUZZ_CHECK(error.status() == 422, input);
    const auto body = json_read::try_parse(error.body());
    FUZZ_CHECK(body && body->is_object() && (*body)["detail"].is_array(), error.body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_parse(input);
  check_validation(input);
  return 0;
}
