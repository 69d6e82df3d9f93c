// The editable part of an account's public profile: nickname, weight and FTP, as
// PATCH /api/account/profile changes them. The update is checked as a whole before
// anything is stored, so a request with one bad value stores none of its values.
//  - nickname: always replaced — an absent or null nickname clears it; a submitted one
//    goes through normalize_nickname (NicknameError, answered 422 with its message).
//  - weight_kg: only when given and not null; it must lie in [20, 300] kg
//    ("Weight must be between 20 and 300 kg").
//  - ftp: whenever the member is given, also as null (which clears it); a number must lie
//    in [1, 3000] W ("FTP must be between 1 and 3000 W").
// A value that is not a number (NaN) lies in no range and is refused like one outside it.
#pragma once

#include "db/records.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane {

inline constexpr double MIN_WEIGHT_KG = 20.0;
inline constexpr double MAX_WEIGHT_KG = 300.0;
inline constexpr std::int64_t MIN_FTP_W = 1;
inline constexpr std::int64_t MAX_FTP_W = 3000;

// A profile value outside its range; the message is the answer's detail (422).
class ProfileValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProfileUpdate {
  std::optional<std::string> nickname;  // absent and null alike
  std::optional<double> weight_kg;      // given and not null
  bool ftp_given = false;               // the member was in the body (null included)
  std::optional<std::int64_t> ftp;
};

// Checks the update and applies it to `user` (nothing is written); throws NicknameError or
// ProfileValueError and leaves `user` unchanged on a refusal.
void apply_profile_update(db::User& user, const ProfileUpdate& update);

}  // namespace korvane
