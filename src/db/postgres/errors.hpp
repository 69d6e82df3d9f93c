// PostgreSQL failures as the database layer's DatabaseError / IntegrityError.
//
// A statement error carries its SQLSTATE and the nearest SQLite result code, so code that
// asks `unique_violation()` or compares codes works on both backends. Only the server's
// primary message goes into the text: its DETAIL line quotes row values ("Key (token)=(...)
// already exists"), and values do not belong in error texts and logs.
#pragma once

#include "db/database.hpp"

#include <string>
#include <string_view>

struct pg_result;

namespace korvane::db::postgres {

// SQLSTATEs this driver assigns itself (libpq reports none for them).
inline constexpr const char* kConnectionFailure = "08006";   // connection lost or never made
inline constexpr const char* kConnectionTimeout = "08001";   // no connection within the time-out

// The SQLite result code nearest to an SQLSTATE.
int sqlite_code_for(std::string_view sqlstate);

// The error of a failed statement result: IntegrityError for class 23, DatabaseError
// otherwise. `sql` is appended as " [SQL: ...]" like SQLite's errors.
[[noreturn]] void throw_result_error(const pg_result* result, std::string_view sql);

// A failure of the connection itself (lost, refused, timed out); code SQLITE_IOERR, or
// SQLITE_CANTOPEN while connecting.
DatabaseError connection_error(const std::string& message, const char* sqlstate, bool connecting);

}  // namespace korvane::db::postgres
