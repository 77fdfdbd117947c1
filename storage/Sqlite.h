// The one place the SQLCipher engine header is included.
//
// Only the storage sources include this file; every header other code sees
// forward-declares sqlite3 and sqlite3_stmt instead. The codec switch must be
// on here, or sqlite3_key would be missing and a password silently ignored;
// and the header must be SQLCipher's, never the system's plain SQLite one.
#pragma once

#ifndef SQLITE_HAS_CODEC
#error "SQLITE_HAS_CODEC must be defined: the storage layer needs SQLCipher's key API"
#endif

#include <sqlcipher/sqlite3.h>

#include "storage/StorageErrorCode.h"

static_assert(tesslet::kDbOk == SQLITE_OK && tesslet::kDbRow == SQLITE_ROW &&
                  tesslet::kDbDone == SQLITE_DONE && tesslet::kDbMisuse == SQLITE_MISUSE &&
                  tesslet::kDbAbort == SQLITE_ABORT && tesslet::kDbCantOpen == SQLITE_CANTOPEN &&
                  tesslet::kDbNotADb == SQLITE_NOTADB && tesslet::kDbTooBig == SQLITE_TOOBIG,
              "result-code constants must match the engine");
