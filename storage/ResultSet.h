// ResultSet: a forward cursor over the rows of a query statement.
//
// Made by Database::executeQuery with its arguments already bound; nothing
// is stepped until the first next(). It shares the cached Statement and
// marks it in use; closing (explicitly or on destruction) resets the
// statement so the cache can hand it out again. Movable, not copyable: the
// moved-from cursor is closed without touching the statement.
//
// Columns are read from the current row by zero-based index or by name.
// Reading when no row is current, or by an index outside the row, gives 0,
// an empty string or an empty array. A name the result has no column for
// throws std::out_of_range ("There is no column by that name. " + name).
//
// A step that fails ends the cursor: next() answers false, hasError() is
// true and getErrorCode() holds the engine's code (101 after the last row).
//
// Not synchronised: one thread at a time (the database queue's worker).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UUID.h"

struct sqlite3_stmt;

namespace tesslet {

class Statement;

class ResultSet {
 public:
  explicit ResultSet(std::shared_ptr<Statement> statement);
  // A cursor that has already failed with `errorCode`; it yields no rows.
  static ResultSet failed(int errorCode);

  ~ResultSet();
  ResultSet(ResultSet&& other) noexcept;
  ResultSet& operator=(ResultSet&& other) noexcept;
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // Steps to the next row: true when a row is current.
  bool next();
  // The same, also writing the step's result code into `rc`.
  bool next(int& rc);

  int getInt(int column) const;
  long long getLong(int column) const;
  std::vector<char> getBlob(int column) const;
  // All of the column's bytes, NUL bytes included; "" for NULL.
  std::string getString(int column) const;
  // A 16-byte BLOB as a UUID; any other length gives the nil UUID (a file
  // not written by this library) and a warning.
  UUID getUuid(int column) const;

  int getInt(const std::string& name) const { return getInt(columnIndex(name)); }
  long long getLong(const std::string& name) const { return getLong(columnIndex(name)); }
  std::vector<char> getBlob(const std::string& name) const { return getBlob(columnIndex(name)); }
  std::string getString(const std::string& name) const { return getString(columnIndex(name)); }
  UUID getUuid(const std::string& name) const { return getUuid(columnIndex(name)); }

  bool hasError() const { return error_; }
  // The last step's result code (0 before the first next()).
  int getErrorCode() const { return rc_; }
  int columnCount() const;
  bool isOpen() const { return open_; }
  void close();

 private:
  ResultSet() = default;
  int columnIndex(const std::string& name) const;
  // The prepared handle when a row is current and `column` lies in it.
  sqlite3_stmt* rowHandle(int column) const;

  std::shared_ptr<Statement> statement_;
  mutable std::shared_ptr<std::map<std::string, int>> names_;  // built on first lookup
  bool open_ = true;
  bool error_ = false;
  bool finished_ = false;  // the last step answered something other than a row
  int rc_ = 0;
};

}  // namespace tesslet
