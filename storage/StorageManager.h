// The storage manager: the entry to local storage. Turns a database name
// into a ready ClientStorage or DatatypeStorage and keeps the process-wide
// registry of open database queues, so that every user of one file shares
// one DatabaseQueue (one connection, one worker thread).
//
// A name is the registry key exactly as given; the file is
// sanitizeName(name) in the working directory. Names that could not be a
// plain file name there (empty, or holding '/' or a NUL byte) are refused
// with {STORAGE_OPEN_FAILED, 14} before anything touches the disk, so no
// name reaches outside the working directory. A new file is opened, keyed
// and checked on the calling thread under the registry lock, refused when
// its schema needs migration (version 1..112, left untouched), and given
// its tables before a storage object is handed out. A live queue is shared
// only with a caller whose password is the one that opened it; any other
// gets {STORAGE_KEY_FAILED, 26}, as reopening the file with it would. The
// registry keeps a keyed digest of that password, never the password.
//
// The registry holds weak references only: a file stays open while a
// storage object on it lives, and the last one to go closes it. Every
// getter runs entirely under the registry lock (a plain mutex taken before
// any queue's own lock; no database task takes it). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "storage/StorageErrorCode.h"

namespace tesslet {

class ClientStorage;
class DatabaseQueue;
class DatatypeStorage;

namespace storage {

// The file name of a database name: the name itself when it contains ".db"
// anywhere (case-sensitive), otherwise the name followed by ".db".
std::string sanitizeName(const std::string& name);

// The live queue registered under `name` when `password` is the one it was
// opened with, or a new one opened with `password`: then `code` receives
// the outcome (`code` must hold {0, 0} on entry; it is written only when a
// file is opened or a live queue refused). None on failure. Takes the
// registry lock; the getters below do the same step under it.
std::shared_ptr<DatabaseQueue> getOrCreateDatabaseQueue(const std::string& name,
                                                        const std::string& password,
                                                        StorageErrorCode& code);

// A ClientStorage (resp. DatatypeStorage) on the file's queue with its
// tables created, or none with `code` set.
std::shared_ptr<ClientStorage> getClientStorage(const std::string& name,
                                                const std::string& password,
                                                StorageErrorCode& code);
std::shared_ptr<DatatypeStorage> getDatatypeStorage(const std::string& name,
                                                    const std::string& password,
                                                    StorageErrorCode& code);
// With Config::getDatabasePassword(); the code is dropped (callers ask after
// getTessletStorage opened the same name; a file opened with another
// password needs the form above).
std::shared_ptr<DatatypeStorage> getDatatypeStorage(const std::string& name);
// getClientStorage(name, Config::getDatabasePassword(), code): a workspace file.
std::shared_ptr<ClientStorage> getTessletStorage(const std::string& name, StorageErrorCode& code);

// Forgets the registry entry of `name` (a live queue stays open for its
// holders; the next getter opens the file anew).
void closeStorage(const std::string& name);

}  // namespace storage
}  // namespace tesslet
