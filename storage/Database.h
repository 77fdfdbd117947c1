// Database: one SQLCipher connection to one database file, with its key,
// its statement cache and its schema version.
//
// The file lies in the working directory under the name given to the
// constructor; nothing touches the engine until open(), which opens the
// file, applies the key (when a password is given), verifies it, reads the
// schema version, and only then writes: the WAL journal switch, and 113 into
// a new file. A file of an older schema (needsMigration) is left exactly as
// it was, so that refusing it changes nothing. A name that is empty or holds
// '/' or a NUL byte is refused by open() with STORAGE_OPEN_FAILED and code
// 14, so a name can never reach another directory or a truncated file name.
//
// checkStructure() runs PRAGMA quick_check once per connection on an
// unkeyed file (a keyed file's pages are each checked by the cipher when
// read); the datatype loads ask for it before they trust what they read.
//
// Every SQL text is prepared once and kept in the cache until the
// connection closes. Arguments are always bound as parameters (see
// Statement for the type rules), never pasted into SQL text. Failures are
// logged and answered as the engine's result codes (see StorageErrorCode.h);
// getLastInsertRowId() throws TessletException for a row id beyond 32 bits,
// and ResultSet throws std::out_of_range for an unknown column name.
//
// No locking: one thread at a time. open() runs on the thread that creates
// the DatabaseQueue, every later use on that queue's worker. The password is
// never logged, nor anything derived from it; the SQL log (Config switch)
// writes statement texts without their bound values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "storage/ResultSet.h"
#include "storage/Statement.h"
#include "storage/StorageErrorCode.h"

struct sqlite3;

namespace tesslet {

class Database {
 public:
  // How long a statement waits for another connection's lock before it
  // answers BUSY.
  static constexpr int kDefaultBusyTimeoutMs = 5000;
  // Open flags: read-write, creating the file when missing.
  static constexpr int kOpenReadWriteCreate = 6;

  explicit Database(const std::string& name);
  // Closes the connection when one is open.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // True when `name` may be used as a database file name: not empty, no '/'
  // and no NUL byte. Callers that derive the file name from a name (adding
  // ".db") check the name itself first, since "" would become ".db".
  static bool isValidFileName(const std::string& name);

  // Opens, keys, verifies and prepares the connection. An open Database
  // answers STORAGE_OK at once. A failed open leaves no connection behind,
  // so a later open() really tries again.
  StorageErrorCode open(const std::string& password, int flags);
  // Finalises the cached statements and closes the connection; true also
  // when already closed.
  bool close();
  bool isOpen() const { return connection_ != nullptr; }

  // Applies to open() and, on an open connection, at once.
  void setBusyTimeout(int milliseconds);

  const std::string& getName() const { return name_; }
  const std::string& getPath() const { return path_; }

  int getVersion() const { return version_; }
  // "PRAGMA user_version=<n>"; true and the version held on success.
  bool updateVersion(int version);
  // True when the file's schema version is 1..112: older than this
  // library's, refused by the storage manager.
  bool needsMigration() const;

  // Whether the file's structure (b-trees, page lists) is sound: 0 when it
  // is, or needs no check (keyed and in-memory databases); kDbCorrupt (11)
  // with the engine's first findings in `problem` when it is damaged, which
  // is logged and reported once; another code when the check could not run
  // (a lock, an I/O error; tried again next time). The verdict is kept for
  // the life of the connection.
  int checkStructure(std::string& problem);

  int beginTransaction();
  int commit();
  int rollback();
  // Runs a fixed SQL text (no arguments) and answers its result code.
  int execute(const std::string& sql);
  // True while a transaction is open on the connection.
  bool isInTransaction() const;

  // The cached statement for this exact text, prepared on first use. A
  // failed preparation is logged and answered as a statement without a
  // handle, which is not cached: every use of it answers 21.
  std::shared_ptr<Statement> getStatement(const std::string& sql);

  // Binds `args` in order, steps once and resets: the step's result code.
  template <typename... Args>
  int executeUpdate(const std::string& sql, const Args&... args) {
    return executeUpdate(getStatement(sql), args...);
  }
  template <typename... Args>
  int executeUpdate(const std::shared_ptr<Statement>& statement, const Args&... args) {
    if (!claimStatement(statement)) return kDbMisuse;
    // The arguments live until this call returns, after the step: no copies.
    (bindArgument(*statement, args, Statement::Binding::kBorrow), ...);
    return stepUpdate(*statement);
  }

  // Binds `args` in order (copied: the cursor may outlive them) and answers
  // a cursor over the statement; nothing is stepped yet. The cursor must be
  // closed before the same text is queried again: the statement is shared.
  template <typename... Args>
  ResultSet executeQuery(const std::string& sql, const Args&... args) {
    return executeQuery(getStatement(sql), args...);
  }
  template <typename... Args>
  ResultSet executeQuery(const std::shared_ptr<Statement>& statement, const Args&... args) {
    if (!claimStatement(statement)) return ResultSet::failed(kDbMisuse);
    (bindArgument(*statement, args, Statement::Binding::kCopy), ...);
    return ResultSet(statement);
  }

  // The last inserted row id; throws TessletException when it does not fit
  // a signed 32-bit integer.
  int getLastInsertRowId();

  void clearCachedStatements();

 private:
  template <typename T>
  static int bindArgument(Statement& statement, const T& value, Statement::Binding binding) {
    if constexpr (std::is_integral_v<T>) {
      return statement.bindValue(value);
    } else {
      return statement.bindValue(value, binding);
    }
  }

  // False (logged) when the statement is missing or a cursor still reads
  // from it; otherwise resets it for a fresh use.
  bool claimStatement(const std::shared_ptr<Statement>& statement);
  int stepUpdate(Statement& statement);
  int executeLogged(const char* sql);
  int writeVersion(int version);
  void closeAfterFailedOpen();

  sqlite3* connection_ = nullptr;  // null while closed
  std::string name_;
  std::string path_;  // working directory + "/" + name
  std::map<std::string, std::shared_ptr<Statement>> statements_;
  int version_ = 0;  // schema version; 0 until read from the file
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  bool structureChecked_ = false;  // checkStructure has a verdict (or needs none)
  std::string structureProblem_;   // its findings; empty when sound
};

}  // namespace tesslet
