// Profile updates: what each member changes, the ranges, and all-or-nothing refusals.
#include "auth/account_profile.hpp"

#include "auth/public_name.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

TEST(ApplyProfileUpdate, EachMemberAndEachRange) {
  struct Case {
    const char* name;
    ProfileUpdate update;
    std::string error;  // empty: applied
    std::optional<std::string> nickname;
    double weight_kg;
    std::optional<std::int64_t> ftp;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"nothing given clears only the nickname", {}, "", std::nullopt, 70.0, 200},
      {"a nickname is normalised", {" Ada  L ", std::nullopt, false, std::nullopt}, "", "Ada L", 70.0, 200},
      {"weight at the lower end", {std::nullopt, 20.0, false, std::nullopt}, "", std::nullopt, 20.0, 200},
      {"weight at the upper end", {std::nullopt, 300.0, false, std::nullopt}, "", std::nullopt, 300.0, 200},
      {"weight below", {"Ada", 19.9, false, std::nullopt}, "Weight must be between 20 and 300 kg", "Old", 70.0, 200},
      {"weight above", {"Ada", 300.1, false, std::nullopt}, "Weight must be between 20 and 300 kg", "Old", 70.0, 200},
      {"weight NaN", {"Ada", nan, false, std::nullopt}, "Weight must be between 20 and 300 kg", "Old", 70.0, 200},
      {"ftp null clears", {"Ada", std::nullopt, true, std::nullopt}, "", "Ada", 70.0, std::nullopt},
      {"ftp at the ends", {"Ada", std::nullopt, true, 3000}, "", "Ada", 70.0, 3000},
      {"ftp one", {"Ada", std::nullopt, true, 1}, "", "Ada", 70.0, 1},
      {"ftp zero", {"Ada", 80.0, true, 0}, "FTP must be between 1 and 3000 W", "Old", 70.0, 200},
      {"ftp above", {"Ada", 80.0, true, 3001}, "FTP must be between 1 and 3000 W", "Old", 70.0, 200},
      {"ftp negative", {"Ada", 80.0, true, -5}, "FTP must be between 1 and 3000 W", "Old", 70.0, 200},
      {"a bad nickname stores no weight", {"bad<name>", 80.0, true, 250}, "x", "Old", 70.0, 200},
      {"a nickname too long", {std::string(33, 'a'), 80.0, false, std::nullopt},
       "Nickname must be 32 characters or fewer", "Old", 70.0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::User user;
    user.nickname = "Old";
    user.weight_kg = 70.0;
    user.ftp = 200;
    std::string error;
    try {
      apply_profile_update(user, c.update);
    } catch (const NicknameError& e) {
      error = c.error == "x" ? "x" : e.what();
    } catch (const ProfileValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(user.nickname, c.nickname);
    EXPECT_EQ(user.weight_kg, c.weight_kg);
    EXPECT_EQ(user.ftp, c.ftp);
  }
}

}  // namespace
}  // namespace korvane
