/*
 * Checks the crypto helpers against fixed expected outputs and against one another. SHA-256 is
 * tested both in one call and streamed through a `Sha256` object in pieces of several sizes. MACs
 * come back as raw bytes, so they are turned into lowercase hex by the local helper before
 * comparison. Random bytes and UUIDs are checked by length, layout and distinctness rather than by
 * value, and both base64 alphabets are checked in each direction, including the inputs their
 * decoders must refuse.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace korvane {
namespace {

// Turns each byte into two lowercase hex digits, high nibble first; byte 0xab gives 0xab >> 4 =
// 10, so 'a', then 0xab & 0xf = 11, so 'b'. Reading bytes as unsigned char keeps values of 0x80
// and above from indexing below the table.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Sha256FedInPiecesEqualsTheWholeDigest) {
  std::string data;
  // The product wraps when cast to char, so the 100000 bytes run through every byte value many
  // times.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  // Sizes of 63 and 64 fall just under and exactly on the 64-byte SHA-256 block, so updates split
  // blocks in different places; substr shortens the last piece when the size does not divide the
  // length.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}, data.size()}) {
    crypto::Sha256 digest;
    for (std::size_t at = 0; at < data.size(); at += piece) digest.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(digest.hex(), crypto::sha256_hex(data)) << piece;
  }
  crypto::Sha256 empty;
  // A digest given no input must match the empty-string digest checked above.
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Once hex() has produced the result, the object refuses further input.
  EXPECT_THROW(empty.update("x"), std::logic_error);
}

TEST(Crypto, HmacSha256KnownMacs) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac_hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const auto mac = crypto::hmac_sha256(c.key, c.data);
    // The MAC is the raw 32-byte SHA-256 output, not text, hence the hex conversion on the next
    // line.
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(hex(mac), c.mac_hex) << c.data;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
  // Strings of different lengths compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(crypto::constant_time_equal("abc", "ab"));
  EXPECT_FALSE(crypto::constant_time_equal("", "a"));
}

TEST(Crypto, RandomBytesAndUuids) {
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = crypto::uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // In the dashed form the version digit sits at index 14 and the variant digit at index 19,
    // which must be one of 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);

    const auto bare = crypto::uuid4_hex();
    ASSERT_EQ(bare.size(), 32u);
    // Without dashes, the same digits move left by the dashes that came before them: 14 - 2 = 12
    // and 19 - 3 = 16.
    EXPECT_EQ(bare[12], '4');
    EXPECT_NE(std::string("89ab").find(bare[16]), std::string::npos) << bare;
    EXPECT_EQ(bare.find_first_not_of("0123456789abcdef"), std::string::npos) << bare;
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, Base64RoundTripsAllRemainders) {
  struct Case {
    std::string data;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.data), c.standard);
    EXPECT_EQ(crypto::base64url_encode(c.data), c.url);
    EXPECT_EQ(crypto::base64_decode_strict(c.standard), c.data) << c.standard;
    EXPECT_EQ(crypto::base64url_decode(c.url), c.data) << c.url;
    // Decoding also takes the padded form.
    std::string padded = c.url;
    // Pads to a multiple of four; "Zg" (length 2) gets (4 - 2) % 4 = 2 signs, while "Zm9v" (length
    // 4) gets (4 - 0) % 4 = 0.
    padded.append((4 - padded.size() % 4) % 4, '=');
    EXPECT_EQ(crypto::base64url_decode(padded), c.data) << padded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 256 bytes make 85 full groups of three plus one byte, so the encoding ends in "==" and every
  // byte value passes through both alphabets.
  EXPECT_EQ(crypto::base64_decode_strict(crypto::base64_encode(all)), all);
  EXPECT_EQ(crypto::base64url_decode(crypto::base64url_encode(all)), all);
}

TEST(Crypto, StrictBase64RefusesAnythingElse) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // too much padding
      "Z===",
      "====",
      "Zm9v=",     // padding after a whole group
      "Zg==Zg==",  // padding inside
      "Zm 9v",     // white space
      "Zm9v\n",
      "-__-",      // URL-safe letters
      "Zm9",
      "Z",
      "Zm9v!A==",
  };
  for (const char* text : bad) {
    // The strict decoder returns nullopt rather than partial output for each of these.
    EXPECT_EQ(crypto::base64_decode_strict(text), std::nullopt) << text;
  }
  // Unused low bits of the last letter are ignored, as Python's decoder does.
  EXPECT_EQ(crypto::base64_decode_strict("Zh=="), "f");
}

TEST(Crypto, Base64UrlRefusesOtherLetters) {
  // "Zm9vY" leaves a single letter in its last group, which cannot hold a whole byte; "Zg=" is
  // refused even though "Zg" without any padding is accepted.
  const char* bad[] = {"+//+", "Zm9v!", "Zm9vY", "Zg=", "Zm 9v", "Z"};
  for (const char* text : bad) {
    EXPECT_EQ(crypto::base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace korvane
