// Hashes, MACs, random ids and the byte/text encodings the server uses (OpenSSL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::crypto {

std::string sha256_hex(std::string_view data);                      // lower-case hex

// SHA-256 of data fed piece by piece (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  std::string hex();  // lower-case; ends the digest (update afterwards throws)

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};
enum class Digest { Sha256, Sha384, Sha512 };
std::string hmac(Digest digest, std::string_view key, std::string_view data);  // raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);          // raw 32 bytes
bool constant_time_equal(std::string_view a, std::string_view b);
std::string random_bytes(std::size_t count);                        // CSPRNG

std::string uuid4();      // canonical lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string uuid4_hex();  // the same 32 hex digits without hyphens

// Standard Base64 with padding.
std::string base64_encode(std::string_view data);
// Strict standard Base64: only A-Z a-z 0-9 + / with correct "=" padding (length a multiple
// of 4); anything else (white space, URL-safe letters, bad padding) gives no value.
std::optional<std::string> base64_decode_strict(std::string_view text);
// base64url without padding (JWT); decoding accepts missing padding, refuses other letters.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace korvane::crypto
