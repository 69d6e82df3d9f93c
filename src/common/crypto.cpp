/*
 * Wraps OpenSSL for SHA-256 digests, HMACs, random bytes and version-4 UUIDs, and implements
 * Base64 in both alphabets by hand. encode() packs each three bytes into four six-bit letters.
 * Each decoder strips its padding and passes the bare letters to decode_letters(), with a table
 * built at compile time from the same alphabet.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace korvane::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte becomes two lower-case digits, high nibble first: 0xa5 gives "a5".
std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xf];
  }
  return out;
}

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes yields four letters, so 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 0x3f];
    out += alphabet[(v >> 12) & 0x3f];
    out += alphabet[(v >> 6) & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // A tail of one or two bytes is zero-filled to a full group. For "Ma", v is 0x4d6100, so letter
  // indices 19, 22 and 33 are written, and one "=" follows when padding.
  const std::uint32_t v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[(v >> 18) & 0x3f];
  out += alphabet[(v >> 12) & 0x3f];
  if (rest == 2) out += alphabet[(v >> 6) & 0x3f];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  // Every entry starts at -1, so any byte outside the alphabet, "=" included, makes
  // decode_letters() give none.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

// Decodes letters of one alphabet with no padding; a lone trailing letter (6 bits) cannot
// be a whole byte. Unused low bits of the last letter are ignored, as Python's decoder does.
std::optional<std::string> decode_letters(std::string_view text, const DecodeTable& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Only the bits still pending matter, because each full byte is emitted at once; bits stays
    // below 8 after each letter, so anything shifted out of the 32-bit buffer was already written.
    // Three letters (18 bits) give two bytes, and the two leftover bits are ignored.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(digest, size);
}

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  // Set by hex(); after that, both update() and hex() throw.
  bool finished = false;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (context_->finished) throw std::logic_error("SHA-256 digest already ended");
  // An empty piece is skipped without calling OpenSSL.
  if (!data.empty() && EVP_DigestUpdate(context_->md, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256::hex() {
  if (context_->finished) throw std::logic_error("SHA-256 digest already ended");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &size) != 1) throw std::runtime_error("SHA-256 failed");
  context_->finished = true;
  return to_hex(digest, size);
}

std::string hmac(Digest digest, std::string_view key, std::string_view data) {
  // OpenSSL takes the key length as an int, hence this bound.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("HMAC key too long");
  // Any value other than Sha384 and Sha512 selects SHA-256.
  const EVP_MD* md = digest == Digest::Sha512 ? EVP_sha512() : digest == Digest::Sha384 ? EVP_sha384() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL treats a null key pointer as "no key given"; an empty key must still be a key.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(md, key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &size) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::string hmac_sha256(std::string_view key, std::string_view data) { return hmac(Digest::Sha256, key, data); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Lengths are compared directly, and differing ones return false at once; two empty views are
  // equal without any call.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int count. A zero count returns an empty string without calling it.
  if (count > static_cast<std::size_t>(INT_MAX) ||
      (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)) {
    throw std::runtime_error("random bytes unavailable");
  }
  return out;
}

std::string uuid4_hex() {
  auto bytes = random_bytes(16);
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become binary 10; all other
  // bits stay random.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string uuid4() {
  const auto hex = uuid4_hex();
  // The 32 digits are cut into groups of 8-4-4-4-12 and joined with hyphens, giving 36 characters.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string base64_encode(std::string_view data) { return encode(data, kStandardAlphabet, true); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_letters(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64url_encode(std::string_view data) { return encode(data, kUrlAlphabet, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Padding is optional, but when present it must complete the last group.
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // Without padding any length is accepted except one that leaves a lone letter: 2 letters give 1
  // byte, and 3 give 2.
  return decode_letters(text.substr(0, text.size() - padding), kUrlTable);
}

}  // namespace korvane::crypto
