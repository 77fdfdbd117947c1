// Statement: typed parameter binding, stepping and resetting of one prepared
// statement. Failures are logged on logger "Statement" and answered as the
// engine's result codes; nothing here throws.
#include "storage/Statement.h"

#include <climits>

#include "core/Logger.h"
#include "storage/Sqlite.h"

namespace tesslet {

// Each bindValue overload ends in one of four engine bind calls, and its result passes through
// checkBind, the one place that logs. The calls share bindPosition_, which moves forward one per
// bind and returns to 0 in reset(), so values must be bound in parameter order, then stepped, then
// reset before the next round. A null handle is caught before each engine call that takes it.
TESSLET_LOGGER_NAME(Statement, "Statement");

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement)
    : connection_(connection), statement_(statement) {}

Statement::~Statement() {
  close();
}

int Statement::checkBind(int rc) {
  if (hasDbError(rc)) {
    Logger<Statement>::error("Failed to bind argument. code : {}, msg : {}", rc, errorMessage());
  }
  return rc;
}

int Statement::bindInt(int value) {
  // Advanced before the checks, so a failed bind still uses up its position: if the second value
  // fails, the third still goes to 3.
  ++bindPosition_;
  if (!statement_) return checkBind(kDbMisuse);
  return checkBind(sqlite3_bind_int(statement_, bindPosition_, value));
}

int Statement::bindValue(signed char value) {
  return bindInt(value);
}
int Statement::bindValue(short value) {
  return bindInt(value);
}
int Statement::bindValue(int value) {
  return bindInt(value);
}
// The width of long differs by platform; widening to long long loses nothing on either.
int Statement::bindValue(long value) {
  return bindValue(static_cast<long long>(value));
}
int Statement::bindValue(long long value) {
  ++bindPosition_;
  if (!statement_) return checkBind(kDbMisuse);
  return checkBind(
      sqlite3_bind_int64(statement_, bindPosition_, static_cast<sqlite3_int64>(value)));
}

int Statement::bindValue(const char* text, Binding binding) {
  ++bindPosition_;
  if (!statement_) return checkBind(kDbMisuse);
  // Length -1 makes the engine read up to the first NUL; a null text binds NULL.
  return checkBind(sqlite3_bind_text(statement_, bindPosition_, text, -1,
                                     binding == Binding::kCopy ? SQLITE_TRANSIENT : SQLITE_STATIC));
}

int Statement::bindBytes(const void* data, std::size_t size, Binding binding) {
  ++bindPosition_;
  if (!statement_) return checkBind(kDbMisuse);
  // The engine takes the length as an int, so a larger size would not survive the cast below.
  if (size > static_cast<std::size_t>(INT_MAX)) return checkBind(kDbTooBig);
  // An empty value still binds an empty BLOB, not NULL: the engine takes a
  // null pointer as NULL, so give it a valid one.
  static const char kEmpty = 0;
  return checkBind(sqlite3_bind_blob(statement_, bindPosition_, size ? data : &kEmpty,
                                     static_cast<int>(size),
                                     binding == Binding::kCopy ? SQLITE_TRANSIENT : SQLITE_STATIC));
}

int Statement::bindValue(const std::string& bytes, Binding binding) {
  return bindBytes(bytes.data(), bytes.size(), binding);
}

int Statement::bindValue(const std::vector<char>& bytes, Binding binding) {
  return bindBytes(bytes.data(), bytes.size(), binding);
}

// Logs nothing, unlike the binds; the caller must check the code.
int Statement::step() {
  if (!statement_) return kDbMisuse;
  return sqlite3_step(statement_);
}

void Statement::reset() {
  if (statement_) {
    sqlite3_clear_bindings(statement_);
    // The result is dropped: it only repeats the failure of the last step.
    sqlite3_reset(statement_);
  }
  bindPosition_ = 0;
}

// Can be called repeatedly, as the destructor does after an explicit close: the handle is nulled
// once finalised.
void Statement::close() {
  if (statement_) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
  connection_ = nullptr;
  bindPosition_ = 0;
}

const char* Statement::errorMessage() const {
  return connection_ ? sqlite3_errmsg(connection_) : "N/A";
}

}  // namespace tesslet
