// ResultSet: stepping, column access and closing of a query cursor. A
// finished or failed cursor is never stepped again: the engine would start
// the query over.
#include "storage/ResultSet.h"

#include <stdexcept>

#include "core/Logger.h"
#include "storage/Sqlite.h"
#include "storage/Statement.h"

namespace tesslet {

TESSLET_LOGGER_NAME(ResultSet, "ResultSet");

// A null statement is accepted: there is nothing to mark, and the first next() then ends the
// cursor with kDbMisuse. The mark set here is taken back by close().
ResultSet::ResultSet(std::shared_ptr<Statement> statement) : statement_(std::move(statement)) {
  if (statement_) statement_->setInUse(true);
}

// No statement is involved. open_ keeps its default of true, but finished_ makes next() answer
// false with errorCode at once, and hasError() is true before any call to next().
ResultSet ResultSet::failed(int errorCode) {
  ResultSet result;
  result.error_ = true;
  result.finished_ = true;
  result.rc_ = errorCode;
  return result;
}

ResultSet::~ResultSet() {
  close();
}

ResultSet::ResultSet(ResultSet&& other) noexcept
    : statement_(std::move(other.statement_)),
      open_(other.open_),
      error_(other.error_),
      finished_(other.finished_),
      rc_(other.rc_) {
  other.statement_.reset();
  // Keeps the other cursor's destructor from resetting a statement that this one is now stepping.
  other.open_ = false;
}

ResultSet& ResultSet::operator=(ResultSet&& other) noexcept {
  if (this != &other) {
    // Must come before statement_ is overwritten, or the old statement would stay marked in use.
    close();
    statement_ = std::move(other.statement_);
    // The cached indexes describe the old statement's columns; the next lookup by name builds them
    // anew.
    names_.reset();
    open_ = other.open_;
    error_ = other.error_;
    finished_ = other.finished_;
    rc_ = other.rc_;
    other.statement_.reset();
    other.open_ = false;
  }
  return *this;
}

bool ResultSet::next() {
  int rc = 0;
  return next(rc);
}

bool ResultSet::next(int& rc) {
  if (!open_ || finished_) {
    rc = rc_;
    return false;
  }
  if (!statement_ || !statement_->getStatement()) {
    rc_ = kDbMisuse;
  } else {
    rc_ = statement_->step();
  }
  rc = rc_;
  if (rc_ == kDbRow) return true;
  // Set for the normal end and for a failure alike. With two rows the codes run 100, 100, 101, and
  // each later call repeats false with 101 without stepping.
  finished_ = true;
  if (rc_ == kDbDone) return false;
  error_ = true;
  Logger<ResultSet>::error("ResultSet has failed. code : {}, msg : {}", rc_,
                           statement_ ? statement_->errorMessage() : "N/A");
  return false;
}

// The gate for every column read. rc_ alone is not enough: close() leaves it at kDbRow when it is
// called on a row, so open_ is tested too. With three columns, indexes 0 to 2 pass.
sqlite3_stmt* ResultSet::rowHandle(int column) const {
  if (!open_ || rc_ != kDbRow || !statement_) return nullptr;
  sqlite3_stmt* handle = statement_->getStatement();
  if (!handle || column < 0 || column >= sqlite3_column_count(handle)) return nullptr;
  return handle;
}

int ResultSet::getInt(int column) const {
  sqlite3_stmt* handle = rowHandle(column);
  return handle ? sqlite3_column_int(handle, column) : 0;
}

long long ResultSet::getLong(int column) const {
  sqlite3_stmt* handle = rowHandle(column);
  return handle ? static_cast<long long>(sqlite3_column_int64(handle, column)) : 0;
}

std::vector<char> ResultSet::getBlob(int column) const {
  sqlite3_stmt* handle = rowHandle(column);
  if (!handle) return {};
  // The pointer first, then the length: the engine's order for a value it
  // may have to convert.
  const char* data = static_cast<const char*>(sqlite3_column_blob(handle, column));
  const int size = sqlite3_column_bytes(handle, column);
  if (!data || size <= 0) return {};
  // Copied because the engine's pointer holds only until the statement is stepped or reset.
  return std::vector<char>(data, data + size);
}

std::string ResultSet::getString(int column) const {
  sqlite3_stmt* handle = rowHandle(column);
  if (!handle) return {};
  const char* data = static_cast<const char*>(sqlite3_column_blob(handle, column));
  const int size = sqlite3_column_bytes(handle, column);
  if (!data || size <= 0) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

UUID ResultSet::getUuid(int column) const {
  const std::vector<char> bytes = getBlob(column);
  // NULL and a missing row arrive here as 0 bytes, so they also give the nil UUID and the warning.
  if (bytes.size() == 16) return UUID(bytes.data());
  Logger<ResultSet>::warn("UUID column {} holds {} bytes instead of 16", column, bytes.size());
  return UUID::createEmptyUuid();
}

int ResultSet::columnCount() const {
  if (!statement_ || !statement_->getStatement()) return 0;
  return sqlite3_column_count(statement_->getStatement());
}

// Needs no current row. Without a statement the map is empty and every name throws, whereas a read
// by index gives an empty value.
int ResultSet::columnIndex(const std::string& name) const {
  if (!names_) {
    auto names = std::make_shared<std::map<std::string, int>>();
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
      const char* columnName = sqlite3_column_name(statement_->getStatement(), i);
      if (columnName) names->emplace(columnName, i);  // the first of a repeated name wins
    }
    names_ = std::move(names);
  }
  const auto found = names_->find(name);
  if (found == names_->end()) throw std::out_of_range("There is no column by that name. " + name);
  return found->second;
}

void ResultSet::close() {
  // A repeated close, such as the destructor's after an explicit one, must not reset a statement
  // that another cursor may hold by then.
  if (!open_) return;
  open_ = false;
  if (statement_) {
    statement_->reset();
    statement_->setInUse(false);
  }
}

}  // namespace tesslet
