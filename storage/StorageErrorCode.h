// Result codes of local storage.
//
// Every storage operation reports failure as the database engine's own
// integer result code, and hasDbError() is the one test for it: 0 (OK),
// 100 (a row is ready) and 101 (done) are successes, everything else is a
// failure. StorageErrorCode is the outcome of opening a database file.
//
// The few engine codes the storage layer names itself are given here as
// constants, so that callers need not include the engine header.
#pragma once

#include <cstdint>

namespace tesslet {

inline constexpr int kDbOk = 0;
inline constexpr int kDbAbort = 4;  // also the answer for a database task that threw
inline constexpr int kDbCantOpen = 14;
inline constexpr int kDbTooBig = 18;
inline constexpr int kDbCorrupt = 11;  // damaged file or rows that cannot be read back
inline constexpr int kDbMisuse = 21;
inline constexpr int kDbNotADb = 26;  // wrong or missing key, or not a database
inline constexpr int kDbRow = 100;
inline constexpr int kDbDone = 101;

// True unless rc is 0, 100 or 101.
inline constexpr bool hasDbError(int rc) {
  return rc != kDbOk && rc != kDbRow && rc != kDbDone;
}

// The code a storage operation reports after a transaction or task: the
// code of its last statement, unless that shows no error and the
// transaction (or task) itself failed, e.g. COMMIT failed or the function
// threw.
inline constexpr int mergeDbResult(int statementCode, int transactionCode) {
  return !hasDbError(statementCode) && hasDbError(transactionCode) ? transactionCode
                                                                   : statementCode;
}

// The outcome of opening a database: a kind and the engine's result code of
// the failing step (0 with STORAGE_OK and STORAGE_NEEDS_MIGRATION).
struct StorageErrorCode {
  enum Kind : std::int32_t {
    STORAGE_OK = 0,
    STORAGE_KEY_FAILED = 1,       // the key could not be set or was not accepted
    STORAGE_NEEDS_MIGRATION = 2,  // schema version 1..112; set by the storage manager
    STORAGE_OPEN_FAILED = 3,      // the file could not be opened or read
  };

  std::int32_t kind = STORAGE_OK;
  std::int32_t sqliteResultCode = 0;

  bool operator==(const StorageErrorCode& other) const {
    return kind == other.kind && sqliteResultCode == other.sqliteResultCode;
  }
  bool operator!=(const StorageErrorCode& other) const { return !(*this == other); }
};

}  // namespace tesslet
