/*
 * Turns PostgreSQL failures into the database layer's exceptions. sqlite_code_for maps an SQLSTATE
 * to the nearest SQLite result code. throw_result_error builds a message from a failed result and
 * throws it. connection_error builds, but does not throw, the error for a lost, refused or
 * timed-out connection.
 */
#include "db/postgres/errors.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace korvane::db::postgres {

// Exact states are tested before their class prefix, so 23505 gives SQLITE_CONSTRAINT_UNIQUE and
// only the other class-23 states fall to plain SQLITE_CONSTRAINT; an unlisted state such as 42601
// ends at SQLITE_ERROR.
int sqlite_code_for(std::string_view sqlstate) {
  if (sqlstate == "23505") return SQLITE_CONSTRAINT_UNIQUE;  // also a primary key
  if (sqlstate == "23502") return SQLITE_CONSTRAINT_NOTNULL;
  if (sqlstate == "23503") return SQLITE_CONSTRAINT_FOREIGNKEY;
  if (sqlstate == "23514") return SQLITE_CONSTRAINT_CHECK;
  if (sqlstate.starts_with("23")) return SQLITE_CONSTRAINT;
  if (sqlstate == "57014") return SQLITE_INTERRUPT;  // statement time-out or cancel
  if (sqlstate == "40001" || sqlstate == "40P01") return SQLITE_BUSY;  // serialization, deadlock: retry
  if (sqlstate == "55P03") return SQLITE_BUSY;                         // lock not available
  if (sqlstate == "25P02") return SQLITE_ABORT;                        // transaction already failed
  if (sqlstate == "53100") return SQLITE_FULL;
  if (sqlstate.starts_with("28")) return SQLITE_AUTH;
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P")) return SQLITE_IOERR;
  if (sqlstate.starts_with("22")) return SQLITE_MISMATCH;  // data exception
  return SQLITE_ERROR;
}

void throw_result_error(const pg_result* result, std::string_view sql) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // A result with no SQLSTATE, as for a lost connection, is reported as kConnectionFailure; with
  // no primary field, libpq's whole error message is used instead.
  const std::string sqlstate = state != nullptr ? state : kConnectionFailure;
  std::string message = primary != nullptr ? primary : PQresultErrorMessage(result);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  message += " (SQLSTATE " + sqlstate + ")";
  if (!sql.empty()) {
    message += " [SQL: ";
    message += sql;
    message += "]";
  }
  const int code = sqlite_code_for(sqlstate);
  if (sqlstate.starts_with("23")) throw IntegrityError(message, code, sqlstate);
  throw DatabaseError(message, code, sqlstate);
}

DatabaseError connection_error(const std::string& message, const char* sqlstate, bool connecting) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The same message gets SQLITE_CANTOPEN while connecting and SQLITE_IOERR afterwards.
  return DatabaseError(text, connecting ? SQLITE_CANTOPEN : SQLITE_IOERR, sqlstate);
}

}  // namespace korvane::db::postgres
