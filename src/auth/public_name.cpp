#include "auth/public_name.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 43> kDisallowedNameParts = {
    "cum",    "fag",    "fuk",     "sex",    "tit",     "xxx",    "anal",   "anus",    "boob",
    "clit",   "cock",   "cuck",    "cunt",   "dick",    "fuck",   "jizz",   "kike",    "milf",
    "nazi",   "nude",   "porn",    "rape",   "shit",    "slut",   "spic",   "bitch",   "boner",
    "dildo",  "nigga",  "penis",   "porno",  "pussy",   "whore",  "hentai", "hitler",  "nigger",
    "orgasm", "rapist", "retard",  "vagina", "blowjob", "onlyfans", "masturbat"};

constexpr std::string_view kPatternMessage =
    "Nickname can only use letters, numbers, spaces, apostrophes, periods, hyphens, and underscores";

char look_alike(char32_t c) {
  switch (c) {
    case U'0': return 'o';
    case U'1': return 'i';
    case U'3': return 'e';
    case U'4': return 'a';
    case U'5': return 's';
    case U'7': return 't';
    case U'@': return 'a';
    case U'$': return 's';
    case U'!': return 'i';
    default: return 0;
  }
}

bool nickname_character(char32_t c) {
  if (c == U'_' || c == U' ' || c == U'.' || c == U'\'' || c == U'-') return true;
  return unicode::is_letter(c) || unicode::is_number(c);
}

bool matches_nickname_pattern(std::string_view cleaned) {
  if (cleaned.empty()) return false;
  for (std::size_t pos = 0; pos < cleaned.size();) {
    if (!nickname_character(unicode::next_code_point(cleaned, &pos))) return false;
  }
  return true;
}

// The cleaned text when it is non-empty and passes the filter.
std::optional<std::string> shown_text(const std::optional<std::string>& stored) {
  std::string cleaned = clean_display_text(stored.value_or(""));
  if (cleaned.empty() || contains_disallowed_name_part(cleaned)) return std::nullopt;
  return cleaned;
}

}  // namespace

std::string clean_display_text(std::string_view text) {
  const std::string normalized = unicode::nfkc(text);
  std::string out;
  out.reserve(normalized.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < normalized.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_code_point(normalized, &pos);
    if (unicode::is_control_or_format(c)) continue;
    if (unicode::is_white_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    out.append(normalized, start, pos - start);
  }
  return std::string(text::strip(out));
}

std::string canonical_name(std::string_view text) {
  const std::string folded = unicode::fold_case(unicode::nfkd(text));
  std::string out;
  for (std::size_t pos = 0; pos < folded.size();) {
    char32_t c = unicode::next_code_point(folded, &pos);
    if (const char replacement = look_alike(c)) c = static_cast<char32_t>(replacement);
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) out += static_cast<char>(c);
  }
  return out;
}

bool contains_disallowed_name_part(std::string_view text) {
  const std::string canonical = canonical_name(text);
  return std::any_of(kDisallowedNameParts.begin(), kDisallowedNameParts.end(),
                     [&](std::string_view part) { return canonical.find(part) != std::string::npos; });
}

std::optional<std::string> public_nickname(const db::User& user) { return shown_text(user.nickname); }

std::optional<std::string> normalize_nickname(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string cleaned = clean_display_text(*value);
  if (cleaned.empty()) return std::nullopt;
  if (text::length(cleaned) > MAX_NICKNAME_LENGTH) throw NicknameError("Nickname must be 32 characters or fewer");
  if (!matches_nickname_pattern(cleaned)) throw NicknameError(std::string(kPatternMessage));
  if (contains_disallowed_name_part(cleaned)) throw NicknameError("Nickname is not allowed");
  return cleaned;
}

std::string public_display_name(const db::User& user) {
  if (auto nickname = public_nickname(user)) return *nickname;
  if (auto name = shown_text(user.name)) return *name;
  return std::string(DEFAULT_RIDER_NAME);
}

Json public_identity_members(const db::User& user) {
  Json members = Json::object();
  members["id"] = user.id;
  members["name"] = public_display_name(user);
  const auto nickname = public_nickname(user);
  members["nickname"] = nickname ? Json(*nickname) : Json(nullptr);
  members["avatar_url"] = user.avatar_url ? Json(*user.avatar_url) : Json(nullptr);
  return members;
}

Json public_user_payload(const db::User& user) {
  Json payload = public_identity_members(user);
  payload["weight_kg"] = user.weight_kg;
  payload["ftp"] = user.ftp ? Json(*user.ftp) : Json(nullptr);
  return payload;
}

}  // namespace korvane
