/*
 * Maps a device installation to its account. The id is trimmed and the secret is reduced to a
 * SHA-256 hex hash. A known installation must match that hash and gets its `last_seen_at`
 * refreshed. An unknown one is attached to the caller's user when that user owns no installation
 * and wins the one-time claim; otherwise it is attached to a new user. Both inserts sit inside a
 * savepoint. A concurrent insert of the same id is resolved like a known installation. Revocation
 * deletes every installation of the user and raises its token_version.
 */
#include "auth/device_identity.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/text.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

asio::awaitable<DeviceIdentityResult> resolve_existing(db::Session& db, db::DeviceInstallation installation,
                                                       std::string secret_hash) {
  // Only hashes are compared, in constant time, so the stored hash decides.
  if (!crypto::constant_time_equal(installation.secret_hash, secret_hash)) {
    throw DeviceSecretMismatchError("device secret does not match installation");
  }
  auto user = db::find<db::User>(db, installation.user_id);
  if (!user) throw DeviceIdentityError("installation user does not exist");
  // The write begins only after both checks pass, so a mismatch or a missing user changes no row.
  co_await db.begin_write();
  installation.last_seen_at = iso_time::now();
  db::update(db, "device_installations", db::Changes().set("last_seen_at", *installation.last_seen_at),
             "installation_id = ?", installation.installation_id);
  co_return DeviceIdentityResult{std::move(*user), std::move(installation), false};
}

// The one-time claim: true when this call turned the user's flag from false to true.
bool claim_user(db::Session& db, const std::string& user_id) {
  // The condition on the flag lets exactly one call match the row. Any later call updates zero
  // rows and gets false.
  return db::update(db, "users", db::Changes().set("device_identity_initialized", true),
                    "id = ? AND device_identity_initialized = 0", user_id) == 1;
}

}  // namespace

std::string normalize_installation_id(std::string_view value) {
  const std::string_view trimmed = text::strip(value);
  if (trimmed.empty()) throw InvalidDeviceIdentityError("installation_id is required");
  // Limits the trimmed value, so surrounding whitespace neither counts toward the 64 nor is
  // stored.
  if (text::length(trimmed) > MAX_INSTALLATION_ID_LENGTH) {
    throw InvalidDeviceIdentityError("installation_id must be at most 64 characters");
  }
  return std::string(trimmed);
}

std::string normalize_installation_id(const Json& value) {
  if (!value.is_string()) throw InvalidDeviceIdentityError("installation_id must be a string");
  return normalize_installation_id(std::string_view(value.get_ref<const std::string&>()));
}

std::string hash_device_secret(std::string_view value) {
  // The bounds apply to the raw bytes; only the hash leaves this function.
  if (value.size() < MIN_DEVICE_SECRET_BYTES) throw InvalidDeviceIdentityError("device_secret must be at least 32 bytes");
  if (value.size() > MAX_DEVICE_SECRET_BYTES) {
    throw InvalidDeviceIdentityError("device_secret must be at most 1024 bytes");
  }
  return crypto::sha256_hex(value);
}

std::string hash_device_secret(const Json& value) {
  if (!value.is_string()) throw InvalidDeviceIdentityError("device_secret must be a string");
  return hash_device_secret(std::string_view(value.get_ref<const std::string&>()));
}

asio::awaitable<DeviceIdentityResult> resolve_or_create_installation(db::Session& db, Json installation_id,
                                                                     Json device_secret,
                                                                     std::optional<std::string> existing_user_id) {
  const std::string id = normalize_installation_id(installation_id);
  const std::string secret_hash = hash_device_secret(device_secret);

  if (auto existing = db::find<db::DeviceInstallation>(db, id)) {
    co_return co_await resolve_existing(db, std::move(*existing), secret_hash);
  }

  std::optional<db::User> adopted;
  if (existing_user_id) {
    if (auto user = db::find<db::User>(db, *existing_user_id)) {
      const bool owns_installation =
          db.scalar<std::int64_t>("SELECT 1 FROM device_installations WHERE user_id = ? LIMIT 1", user->id)
              .has_value();
      if (!owns_installation) {
        // The claim stays even when the insertion below is undone by a lost race: the flag
        // records that the account was offered an installation, not that it owns one.
        co_await db.begin_write();
        // The user is read again after a won claim so the returned account carries the set flag; a
        // lost claim leaves `adopted` empty and a new user is made.
        if (claim_user(db, user->id)) adopted = db::find<db::User>(db, user->id);
      }
    }
  }

  co_await db.begin_write();
  std::optional<db::DeviceInstallation> winner;
  {
    // On a duplicate installation id, the rollback undoes only this block's inserts, including a
    // new user; the claim made before it stays.
    db::Savepoint savepoint(db);
    try {
      db::User account;
      if (adopted) {
        account = std::move(*adopted);
      } else {
        account.device_identity_initialized = true;
        db::insert(db, account);
      }
      const UtcTime now = iso_time::now();
      db::DeviceInstallation installation{
          .installation_id = id, .secret_hash = secret_hash, .user_id = account.id, .created_at = now,
          .last_seen_at = now};
      db::insert(db, installation);
      savepoint.release();
      co_return DeviceIdentityResult{std::move(account), std::move(installation), true};
    } catch (const db::IntegrityError& error) {
      // Only a unique violation is treated as a lost race. Any other integrity error propagates,
      // and so does the violation itself when no row with this id can be found.
      if (!error.unique_violation()) throw;
      savepoint.rollback();
      winner = db::find<db::DeviceInstallation>(db, id);
      if (!winner) throw;
    }
  }
  // The race loser must present the winner's secret, exactly as a later request would.
  co_return co_await resolve_existing(db, std::move(*winner), secret_hash);
}

std::optional<RevokedInstallations> revoke_installations(db::Session& db, const std::string& user_id) {
  if (!db::find<db::User>(db, user_id)) return std::nullopt;
  RevokedInstallations revoked;
  // The count of deleted rows, which is zero when the user had no installations.
  revoked.installations_removed = db.execute("DELETE FROM device_installations WHERE user_id = ?", user_id);
  // The increment is done in SQL, and the new value is then read back for the result.
  db::update(db, "users", db::Changes().set_sql("token_version", "token_version + 1"), "id = ?", user_id);
  revoked.token_version = db.scalar<std::int64_t>("SELECT token_version FROM users WHERE id = ?", user_id).value_or(0);
  return revoked;
}

}  // namespace korvane
