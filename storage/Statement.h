// Statement: one prepared SQL statement of a Database connection, with the
// typed binding of its parameters.
//
// A Statement is made by Database::getStatement and owned by that
// database's statement cache; a ResultSet shares it while it reads rows.
// Its prepared handle may be null (the preparation failed): binding to it
// and stepping it then answer the engine's misuse code (21).
//
// Binding follows the argument's type: signed 8-, 16- and 32-bit integers go
// to INTEGER through the 32-bit call, 64-bit integers through the 64-bit
// one, a null-terminated `const char*` is bound as TEXT, and std::string and
// byte arrays (std::vector<char>) are bound as BLOB with their length. Each
// bind goes to the next parameter position, the first to position 1.
//
// Text and byte values are copied by the engine unless Binding::kBorrow is
// given; a borrowed value must stay alive and unchanged until the statement
// is reset. Database::executeUpdate borrows (its arguments outlive the step
// inside the same call); cursors always copy.
//
// Not synchronised: one thread at a time (the database queue's worker).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tesslet {

class Statement {
 public:
  enum class Binding { kCopy, kBorrow };

  // Takes ownership of `statement` (which may be null), prepared on `connection`.
  Statement(sqlite3* connection, sqlite3_stmt* statement);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Each answers the engine's result code; a failure is logged and the
  // next bind still goes to the following position.
  int bindValue(signed char value);
  int bindValue(short value);
  int bindValue(int value);
  int bindValue(long value);
  int bindValue(long long value);
  int bindValue(const char* text, Binding binding = Binding::kCopy);
  int bindValue(const std::string& bytes, Binding binding = Binding::kCopy);
  int bindValue(const std::vector<char>& bytes, Binding binding = Binding::kCopy);

  // One step of the statement: 100 a row, 101 done, else an error code.
  int step();
  // Clears the bindings and rewinds the statement; the bind position
  // becomes 0 in every case.
  void reset();
  // Finalises the prepared handle; the statement cannot be used afterwards.
  void close();

  sqlite3* getConnection() const { return connection_; }
  sqlite3_stmt* getStatement() const { return statement_; }
  int getBindPosition() const { return bindPosition_; }
  // The engine's message for the connection's last failure, or "N/A".
  const char* errorMessage() const;

  // True while a ResultSet reads from this statement; it must not be bound
  // or stepped by anyone else meanwhile.
  bool isInUse() const { return inUse_; }
  void setInUse(bool inUse) { inUse_ = inUse; }

 private:
  int checkBind(int rc);
  int bindInt(int value);
  int bindBytes(const void* data, std::size_t size, Binding binding);

  sqlite3* connection_;
  sqlite3_stmt* statement_;
  int bindPosition_ = 0;  // values bound since the last reset
  bool inUse_ = false;
};

}  // namespace tesslet
