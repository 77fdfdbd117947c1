// Database: opening and keying a SQLCipher file, the statement cache, the
// fixed transaction statements and the schema version.
//
// Open sequence: refuse a bad file name; sqlite3_open_v2; set the busy
// timeout (two connections on one file wait for each other instead of
// failing); apply the key; verify it by reading sqlite_master; read
// user_version. Nothing is written before this point, so a file of an older
// schema is left untouched when it is refused. Then WAL and synchronous=1;
// optional statement trace; 113 into a new file (a failure to write it fails
// the open). Only "not a database" (26) from the check, or a failed
// sqlite3_key, is a key failure; any other failing step (a lock held too
// long, an I/O error) is an open failure, so a caller is never told its
// password is wrong when it is not. 26 is also what a plain file with a
// damaged first page answers, which the log line says.
#include "storage/Database.h"

#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <climits>
#include <vector>

#include "core/ExtendedConfig.h"
#include "core/Logger.h"
#include "storage/Sqlite.h"

namespace tesslet {

TESSLET_LOGGER_NAME(Database, "Database");

namespace {

constexpr const char* kVerifyKeySql = "SELECT count(*) FROM sqlite_master;";

// The path as it may appear in a log line: NUL bytes made visible.
std::string printablePath(const std::string& path) {
  std::string shown;
  shown.reserve(path.size());
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// Statement trace: the unexpanded SQL text, so bound values (names, keys,
// record bytes) never reach the log.
int traceStatement(unsigned type, void*, void*, void* text) {
  if (type == SQLITE_TRACE_STMT && text) {
    Logger<Database>::trace(static_cast<const char*>(text));
  }
  return 0;
}

}  // namespace

Database::Database(const std::string& name)
    : name_(name), path_(Config::getWorkingDirInUtf8Form() + "/" + name) {}

Database::~Database() {
  if (connection_) close();
}

bool Database::isValidFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

StorageErrorCode Database::open(const std::string& password, int flags) {
  if (connection_) return {};

  if (!isValidFileName(name_)) {
    Logger<Database>::error("Failed to open database. code : {}, msg : {}, path : {}", kDbCantOpen,
                            "invalid database file name", printablePath(path_));
    return {StorageErrorCode::STORAGE_OPEN_FAILED, kDbCantOpen};
  }

  const std::string file = ExtendedConfig::isInMemoryDatabase() ? ":memory:" : path_;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  if (hasDbError(rc)) {
    Logger<Database>::error("Failed to open database. code : {}, msg : {}, path : {}", rc,
                            handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc), path_);
    if (handle) sqlite3_close_v2(handle);
    return {StorageErrorCode::STORAGE_OPEN_FAILED, rc};
  }
  connection_ = handle;
  sqlite3_busy_timeout(connection_, busyTimeoutMs_);

  if (!password.empty()) {
    rc = password.size() > static_cast<std::size_t>(INT_MAX)
             ? kDbTooBig
             : sqlite3_key(connection_, password.data(), static_cast<int>(password.size()));
    if (hasDbError(rc)) {
      Logger<Database>::error("Failed to set password. code : {}, msg : {}", rc,
                              sqlite3_errmsg(connection_));
      closeAfterFailedOpen();
      return {StorageErrorCode::STORAGE_KEY_FAILED, rc};
    }
  }

  char* message = nullptr;
  rc = sqlite3_exec(connection_, kVerifyKeySql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errmsg(connection_);
    sqlite3_free(message);
    closeAfterFailedOpen();
    if (rc == SQLITE_NOTADB) {
      Logger<Database>::error("Failed to verify password. code : {}, msg : {}. {}", rc, text,
                              password.empty()
                                  ? "The file may be damaged or keyed"
                                  : "The password may be wrong, or the file damaged or not keyed");
      return {StorageErrorCode::STORAGE_KEY_FAILED, rc};
    }
    Logger<Database>::error("Failed to open database. code : {}, msg : {}, path : {}", rc, text,
                            path_);
    return {StorageErrorCode::STORAGE_OPEN_FAILED, rc};
  }

  // A keyed file's pages are each checked by the cipher when read, and an
  // in-memory database has no file to be damaged.
  structureChecked_ = !password.empty() || file == ":memory:";
  structureProblem_.clear();

  if (Config::isSQLiteLogEnabled()) {
    sqlite3_trace_v2(connection_, SQLITE_TRACE_STMT, &traceStatement, nullptr);
  }

  {
    ResultSet version = executeQuery("PRAGMA user_version");
    if (version.next()) version_ = version.getInt(0);
  }
  if (needsMigration()) {
    // Not ours to change: the storage manager refuses it as it stands.
    Logger<Database>::debug("Opened database of schema version {}", version_);
    return {};
  }

  sqlite3_exec(connection_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(connection_, "PRAGMA synchronous=1", nullptr, nullptr, nullptr);

  if (version_ == 0) {
    rc = writeVersion(ExtendedConfig::getDatabaseVersion());
    if (rc != SQLITE_OK) {
      Logger<Database>::error("Failed to write the schema version. code : {}, msg : {}, path : {}",
                              rc, sqlite3_errmsg(connection_), path_);
      closeAfterFailedOpen();
      return {StorageErrorCode::STORAGE_OPEN_FAILED, rc};
    }
    Logger<Database>::vesk("Database initially created. path : {}", path_);
  }
  Logger<Database>::debug("Successfully opened database");
  return {};
}

void Database::closeAfterFailedOpen() {
  clearCachedStatements();
  sqlite3_close_v2(connection_);
  connection_ = nullptr;
}

bool Database::close() {
  if (!connection_) return true;
  clearCachedStatements();
  const int rc = sqlite3_close_v2(connection_);
  if (hasDbError(rc)) {
    Logger<Database>::error("Failed to close database. code : {}, msg : {}", rc,
                            sqlite3_errmsg(connection_));
    return false;
  }
  Logger<Database>::debug("sqlite3 connection closed");
  connection_ = nullptr;
  return true;
}

void Database::setBusyTimeout(int milliseconds) {
  busyTimeoutMs_ = milliseconds;
  if (connection_) sqlite3_busy_timeout(connection_, milliseconds);
}

bool Database::updateVersion(int version) {
  return writeVersion(version) == SQLITE_OK;
}

int Database::writeVersion(int version) {
  if (!connection_) return kDbMisuse;
  const std::string sql = "PRAGMA user_version=" + std::to_string(version);
  const int rc = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) version_ = version;
  return rc;
}

bool Database::needsMigration() const {
  return version_ >= 1 && version_ < ExtendedConfig::getDatabaseVersion();
}

int Database::checkStructure(std::string& problem) {
  if (!connection_) return kDbMisuse;
  if (!structureChecked_) {
    // At most a few findings: one is enough to refuse, more only help the reader.
    std::vector<std::string> findings;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        connection_, "PRAGMA quick_check(5)",
        [](void* out, int columns, char** values, char**) {
          if (columns > 0) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          }
          return 0;
        },
        &findings, &message);
    const std::string error = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK && rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) {
      Logger<Database>::error("Failed to check the database structure. code : {}, msg : {}", rc,
                              error);
      return rc;
    }
    structureChecked_ = true;
    if (rc != SQLITE_OK) findings.push_back(error);
    if (findings.size() != 1 || findings.front() != "ok") {
      for (const auto& finding : findings) {
        if (!structureProblem_.empty()) structureProblem_ += "; ";
        structureProblem_ += finding;
      }
      if (structureProblem_.empty()) structureProblem_ = "no verdict";
      Logger<Database>::error("The database file is damaged. path : {}, findings : {}", path_,
                              structureProblem_);
      Logger<Database>::vesk("Damaged database file. path : {}", path_);
    }
  }
  problem = structureProblem_;
  return structureProblem_.empty() ? kDbOk : kDbCorrupt;
}

int Database::executeLogged(const char* sql) {
  if (!connection_) {
    Logger<Database>::error("Failed to execute statement. code {}, msg : {}", kDbMisuse, "N/A");
    return kDbMisuse;
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(connection_, sql, nullptr, nullptr, &message);
  if (hasDbError(rc)) {
    Logger<Database>::error("Failed to execute statement. code {}, msg : {}", rc,
                            message ? message : sqlite3_errmsg(connection_));
  }
  sqlite3_free(message);
  return rc;
}

int Database::beginTransaction() {
  return executeLogged("BEGIN TRANSACTION");
}

int Database::commit() {
  return executeLogged("COMMIT");
}

int Database::rollback() {
  return executeLogged("ROLLBACK");
}

int Database::execute(const std::string& sql) {
  // A text with a NUL byte would be cut short by the engine: refuse it.
  if (sql.find('\0') != std::string::npos) {
    Logger<Database>::error("Failed to execute statement. code {}, msg : {}", kDbMisuse,
                            "statement text holds a NUL byte");
    return kDbMisuse;
  }
  return executeLogged(sql.c_str());
}

bool Database::isInTransaction() const {
  return connection_ && sqlite3_get_autocommit(connection_) == 0;
}

std::shared_ptr<Statement> Database::getStatement(const std::string& sql) {
  const auto cached = statements_.find(sql);
  if (cached != statements_.end()) return cached->second;

  if (!connection_) {
    Logger<Database>::error("Failed to prepare statement. code : {}, msg : {}", kDbMisuse, "N/A");
    return std::make_shared<Statement>(nullptr, nullptr);
  }
  sqlite3_stmt* handle = nullptr;
  const int rc = sql.size() > static_cast<std::size_t>(INT_MAX)
                     ? kDbTooBig
                     : sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()),
                                          &handle, nullptr);
  if (hasDbError(rc) || !handle) {
    Logger<Database>::error("Failed to prepare statement. code : {}, msg : {}",
                            hasDbError(rc) ? rc : kDbMisuse, sqlite3_errmsg(connection_));
    if (handle) sqlite3_finalize(handle);
    // Not cached: once the cause is gone (a table created later) the same
    // text prepares normally.
    return std::make_shared<Statement>(connection_, nullptr);
  }
  auto statement = std::make_shared<Statement>(connection_, handle);
  statements_.emplace(sql, statement);
  return statement;
}

bool Database::claimStatement(const std::shared_ptr<Statement>& statement) {
  if (!statement) {
    Logger<Database>::error("Failed to execute statement. code {}, msg : {}", kDbMisuse,
                            "no statement");
    return false;
  }
  if (statement->isInUse()) {
    Logger<Database>::error("Failed to execute statement. code {}, msg : {}", kDbMisuse,
                            "the statement is still read by an open ResultSet");
    return false;
  }
  statement->reset();
  return true;
}

int Database::stepUpdate(Statement& statement) {
  const int rc = statement.step();
  if (hasDbError(rc)) {
    Logger<Database>::error("Failed to execute update statement. code {}, msg : {}", rc,
                            statement.errorMessage());
  }
  statement.reset();
  return rc;
}

int Database::getLastInsertRowId() {
  const sqlite3_int64 rowId = connection_ ? sqlite3_last_insert_rowid(connection_) : 0;
  if (rowId > INT_MAX || rowId < INT_MIN) {
    throw TessletException(
        "There are too many rows in database. int is not enought to represent id");
  }
  return static_cast<int>(rowId);
}

void Database::clearCachedStatements() {
  for (auto& entry : statements_) entry.second->close();
  statements_.clear();
}

}  // namespace tesslet
