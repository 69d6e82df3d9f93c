// Durable installation credentials. Each client installation keeps an id and a secret of
// its own; the first time the server sees the id it creates a guest account for it (or
// adopts the account of the client's current token, at most once per account), and from
// then on the same id and secret always lead back to that account. The secret itself is
// never stored: only its SHA-256, compared in constant time. An installation is never
// re-keyed: a wrong secret always fails.
//
// The service works inside the caller's unit of work and never commits; it opens the write
// transaction only when it has something to write, so a refused credential writes nothing.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t MIN_DEVICE_SECRET_BYTES = 32;
inline constexpr std::size_t MAX_DEVICE_SECRET_BYTES = 1024;
inline constexpr std::size_t MAX_INSTALLATION_ID_LENGTH = 64;  // code points, after trimming

class DeviceIdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InvalidDeviceIdentityError : public DeviceIdentityError {
 public:
  using DeviceIdentityError::DeviceIdentityError;
};
class DeviceSecretMismatchError : public DeviceIdentityError {
 public:
  using DeviceIdentityError::DeviceIdentityError;
};

struct DeviceIdentityResult {
  db::User user;
  db::DeviceInstallation installation;
  bool created = false;  // this call created the installation
};

// The id without surrounding white space; InvalidDeviceIdentityError when it is not text,
// empty, or longer than 64 characters.
std::string normalize_installation_id(const Json& value);
std::string normalize_installation_id(std::string_view value);

// Lower-case hex SHA-256 of the secret's UTF-8 bytes (used unchanged, not trimmed);
// InvalidDeviceIdentityError when it is not text or not 32 to 1024 bytes long.
std::string hash_device_secret(const Json& value);
std::string hash_device_secret(std::string_view value);

// Resolves a known installation (secret checked, last_seen_at refreshed) or registers a new
// one. A new installation adopts the user `existing_user_id` when that user exists, owns no
// installation and wins the one-time claim of device_identity_initialized; otherwise it gets
// a new "Guest Rider" account. The insertion runs in a savepoint: when another request
// inserted the same id first, the savepoint (with any guest account) is undone and the
// winner's row is resolved with this caller's secret. An invalid id is reported before an
// invalid secret. Throws InvalidDeviceIdentityError, DeviceSecretMismatchError or
// DeviceIdentityError ("installation user does not exist").
boost::asio::awaitable<DeviceIdentityResult> resolve_or_create_installation(
    db::Session& db, Json installation_id, Json device_secret, std::optional<std::string> existing_user_id);

// What revoke_installations did to an account.
struct RevokedInstallations {
  std::int64_t installations_removed = 0;
  std::int64_t token_version = 0;  // the account's new token_version
};

// Takes every installation away from an account and raises its token_version, so that no
// installation secret opens a session for it any more and every session token it was given
// stops working (an installation that comes back gets a new guest account). For an account
// that someone was signed into with the rider's consent by mistake. None when the account
// does not exist. Needs a write transaction; never commits.
std::optional<RevokedInstallations> revoke_installations(db::Session& db, const std::string& user_id);

}  // namespace korvane
