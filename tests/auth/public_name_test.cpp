#include "auth/public_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

constexpr const char* kTooLong = "Nickname must be 32 characters or fewer";
constexpr const char* kPattern =
    "Nickname can only use letters, numbers, spaces, apostrophes, periods, hyphens, and underscores";
constexpr const char* kNotAllowed = "Nickname is not allowed";

struct NicknameCase {
  const char* label;
  std::optional<std::string> input;
  std::optional<std::string> stored;  // when accepted
  const char* error = nullptr;        // when refused
};

TEST(NormalizeNickname, TableOfCases) {
  const std::string blanks40 = "  Ann" + std::string(12, ' ') + "Lee" + std::string(10, ' ') + "Jr  " + "      ";
  ASSERT_EQ(blanks40.size(), 40u);
  std::string two_byte32;  // 32 characters, 64 bytes
  for (int i = 0; i < 32; ++i) two_byte32 += "\u00e9";
  const NicknameCase cases[] = {
      {"plain", "Ace", "Ace"},
      {"trimmed and inner runs folded", "  Ann   Lee  ", "Ann Lee"},
      {"a tab joins the words", "Ann\tLee", "AnnLee"},
      {"a line break joins the words", "Ann\r\nLee", "AnnLee"},
      {"no-break space becomes a blank", "Ann\u00a0Lee", "Ann Lee"},
      {"zero-width space vanishes", "Ann\u200bLee", "AnnLee"},
      {"accented letter", "Jos\u00e9", "Jos\u00e9"},
      {"decomposed accent is composed", "Jose\u0301", "Jos\u00e9"},
      {"diaeresis and hyphen", "Zo\u00eb-Ann", "Zo\u00eb-Ann"},
      {"apostrophe, blank and period", "O'Neil Jr.", "O'Neil Jr."},
      {"underscore and digits", "rider_42", "rider_42"},
      {"full-width letters", "\uff21\uff43\uff45", "Ace"},
      {"Cyrillic", "\u0418\u0432\u0430\u043d", "\u0418\u0432\u0430\u043d"},
      {"Japanese", "\u3055\u304f\u3089", "\u3055\u304f\u3089"},
      {"32 characters", std::string(32, 'a'), std::string(32, 'a')},
      {"32 two-byte characters", two_byte32, two_byte32},
      {"40 characters with many blanks", blanks40, "Ann Lee Jr"},
      {"33 characters", std::string(33, 'a'), std::nullopt, kTooLong},
      {"too long is reported before the pattern", std::string(33, '!'), std::nullopt, kTooLong},
      {"comma", "Ann, Lee", std::nullopt, kPattern},
      {"exclamation mark", "Hi!", std::nullopt, kPattern},
      {"emoji", "Ace \U0001f6b2", std::nullopt, kPattern},
      {"Devanagari vowel signs are combining marks", "\u0928\u092e\u0938\u094d\u0924\u0947", std::nullopt, kPattern},
      {"look-alike with a forbidden character", "b!tch", std::nullopt, kPattern},
      {"substring Sussex", "Sussex", std::nullopt, kNotAllowed},
      {"substring Titan", "Titan", std::nullopt, kNotAllowed},
      {"digit look-alikes", "5h1t", std::nullopt, kNotAllowed},
      {"accent hides nothing", "N\u00fcde", std::nullopt, kNotAllowed},
      {"blanks hide nothing", "c u m", std::nullopt, kNotAllowed},
      {"null clears", std::nullopt, std::nullopt},
      {"only blanks clear", "   \t ", std::nullopt},
      {"only invisible characters clear", "\u200b\u200d", std::nullopt},
  };
  for (const NicknameCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error != nullptr) {
      try {
        normalize_nickname(c.input);
        ADD_FAILURE() << "accepted";
      } catch (const NicknameError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    } else {
      EXPECT_EQ(normalize_nickname(c.input), c.stored);
    }
  }
}

TEST(CanonicalName, FoldsTranslatesAndKeepsLatinLettersAndDigits) {
  EXPECT_EQ(canonical_name("Stra\u00dfe"), "strasse");   // full case folding
  EXPECT_EQ(canonical_name("\u00c9COLE 2024"), "ecole2o2a");  // accents split off, 0 -> o, 4 -> a
  EXPECT_EQ(canonical_name("0134 57@$!"), "oieastasi");
  EXPECT_EQ(canonical_name("2689"), "2689");  // not look-alikes
  EXPECT_EQ(canonical_name("\u0418\u0432\u0430\u043d \u3055\u304f\u3089"), "");
}

TEST(DisallowedNameParts, LookAlikesAndSubstrings) {
  const struct {
    const char* text;
    bool disallowed;
  } cases[] = {
      {"5h1t", true},       {"b!tch", true},    {"$lut", true},        {"p0rn", true},
      {"MASTURBATION", true}, {"Sussex", true}, {"Titanic", true},     {"sh8t", false},
      {"sh2t", false},      {"b9tch", false},   {"Ann Lee", false},    {"\u0418\u0432\u0430\u043d", false},
      {"Sch\u00f6n", false}, {"H\u00ectler", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_disallowed_name_part(c.text), c.disallowed) << c.text;
  }
}

TEST(CleanDisplayText, NormalisesDropsInvisiblesAndFoldsBlanks) {
  EXPECT_EQ(clean_display_text("  a \t b  "), "a b");  // the tab vanishes, the blanks fold
  EXPECT_EQ(clean_display_text("a\u2028\u2029b"), "a b");
  EXPECT_EQ(clean_display_text("\ufb01ne"), "fine");  // NFKC ligature
  EXPECT_EQ(clean_display_text("a\u00adb\ufeff"), "ab");  // soft hyphen and BOM are Cf
  EXPECT_EQ(clean_display_text("\u3000x\u3000"), "x");
  EXPECT_EQ(clean_display_text(""), "");
}

struct DisplayCase {
  const char* label;
  std::optional<std::string> nickname;
  std::string name;
  std::string shown;
  std::optional<std::string> public_nickname;
};

TEST(PublicDisplayName, TableOfCases) {
  const DisplayCase cases[] = {
      {"nickname wins", "Ace", "Ann Lee", "Ace", "Ace"},
      {"account name without nickname", std::nullopt, "Ann Lee", "Ann Lee", std::nullopt},
      {"the default name", std::nullopt, "Guest Rider", "Guest Rider", std::nullopt},
      {"filtered nickname falls back to the name", "Titan", "Ann Lee", "Ann Lee", std::nullopt},
      {"filtered name falls back to the default", std::nullopt, "Sussex Rider", "Guest Rider", std::nullopt},
      {"both filtered", "Titan", "Sussex", "Guest Rider", std::nullopt},
      {"blank nickname, cleaned name", "   ", "  Ann\tLee ", "AnnLee", std::nullopt},
      {"invisible nickname, empty name", "\u200b", "", "Guest Rider", std::nullopt},
      {"stored nickname is cleaned for display", "  Ace \u00a0 Rider ", "Ann", "Ace Rider", "Ace Rider"},
      {"script without Latin letters", "\u0418\u0432\u0430\u043d", "Ann", "\u0418\u0432\u0430\u043d",
       "\u0418\u0432\u0430\u043d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db::User user;
    user.nickname = c.nickname;
    user.name = c.name;
    EXPECT_EQ(public_display_name(user), c.shown);
    EXPECT_EQ(public_nickname(user), c.public_nickname);
  }
}

TEST(PublicUserPayload, MembersInOrder) {
  db::User user;
  user.id = "3f0e2d9a-0000-4000-8000-000000000001";
  user.name = "Sussex";
  user.nickname = "Ace";
  user.avatar_url = "https://example.test/a.png";
  user.weight_kg = 72.5;
  user.ftp = 250;
  EXPECT_EQ(json_text::http(public_user_payload(user)),
            R"({"id":"3f0e2d9a-0000-4000-8000-000000000001","name":"Ace","nickname":"Ace",)"
            R"("avatar_url":"https://example.test/a.png","weight_kg":72.5,"ftp":250})");

  db::User guest;
  guest.id = "g";
  guest.nickname = "Titan";
  EXPECT_EQ(json_text::http(public_user_payload(guest)),
            R"({"id":"g","name":"Guest Rider","nickname":null,"avatar_url":null,"weight_kg":75.0,"ftp":null})");
}

}  // namespace
}  // namespace korvane
