#include "auth/account_profile.hpp"

#include "auth/public_name.hpp"

namespace korvane {

void apply_profile_update(db::User& user, const ProfileUpdate& update) {
  auto nickname = normalize_nickname(update.nickname);
  // Written as "inside the range" so that NaN, which compares false, is refused.
  if (update.weight_kg && !(*update.weight_kg >= MIN_WEIGHT_KG && *update.weight_kg <= MAX_WEIGHT_KG)) {
    throw ProfileValueError("Weight must be between 20 and 300 kg");
  }
  if (update.ftp_given && update.ftp && !(*update.ftp >= MIN_FTP_W && *update.ftp <= MAX_FTP_W)) {
    throw ProfileValueError("FTP must be between 1 and 3000 W");
  }
  user.nickname = std::move(nickname);
  if (update.weight_kg) user.weight_kg = *update.weight_kg;
  if (update.ftp_given) user.ftp = update.ftp;
}

}  // namespace korvane
