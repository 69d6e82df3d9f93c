// A stand-in for Strava's API and OAuth endpoints: a plain HTTP server on 127.0.0.1 with a
// port of its own, running on its own thread. Tests script the answer of each
// (method, path) and then inspect every request it received: method, path, query,
// headers, form fields and multipart parts. Unscripted requests are answered 404.
// Point the server's settings at api_base() / oauth_base() / web_base().
#pragma once

#include "common/json_text.hpp"
#include "common/url_encoding.hpp"
#include "support/wire_clients.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // empty when the part had none
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  url::Params query;
  HeaderList headers;
  std::string body;
  url::Params form;                  // fields of an application/x-www-form-urlencoded body
  std::vector<MultipartPart> parts;  // parts of a multipart/form-data body, in order

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";

  static FakeAnswer json(const Json& value, int status = 200) { return {status, json_text::http(value)}; }
};

class FakeStrava {
 public:
  using Script = std::function<FakeAnswer(const RecordedRequest&)>;

  static constexpr std::string_view kApiPath = "/api/v3";
  static constexpr std::string_view kOauthPath = "/oauth";

  FakeStrava();
  ~FakeStrava();
  FakeStrava(const FakeStrava&) = delete;
  FakeStrava& operator=(const FakeStrava&) = delete;

  std::uint16_t port() const;
  std::string web_base() const;    // "http://127.0.0.1:<port>"
  std::string api_base() const;    // web_base() + "/api/v3"
  std::string oauth_base() const;  // web_base() + "/oauth"

  // Scripts the answer to `method` on `path` (the full path, e.g. "/api/v3/athlete");
  // a later script for the same pair replaces the earlier one. Scripts run on the fake's
  // thread.
  void on(std::string method, std::string path, Script script);
  void on(std::string method, std::string path, const Json& body, int status = 200);
  // Shorthands for paths below the API base and the OAuth base.
  void on_api(std::string method, std::string_view path, const Json& body, int status = 200);
  void on_api(std::string method, std::string_view path, Script script);
  void on_oauth(std::string method, std::string_view path, const Json& body, int status = 200);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::testing
