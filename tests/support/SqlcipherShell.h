// SqlcipherShell: runs the sqlcipher command-line shell on a database file, so
// that tests can check from outside the library what a file holds and which
// key opens it. Tests skip when the shell is not installed.
#pragma once

#include <string>

namespace tesslet_test {

inline constexpr const char* kSqlcipherShell = "/usr/bin/sqlcipher";

bool sqlcipherShellAvailable();

// Output (stdout and stderr) and exit status of the shell; status -1 when it
// could not be started.
struct ShellResult {
  std::string output;
  int status = -1;
};

// Runs sql on the file at path in batch mode, keyed first with key unless it
// is empty. The arguments go into a shell command line: fixed test strings
// only.
ShellResult runShell(const std::string& path, const std::string& sql,
                     const std::string& key = std::string());

}  // namespace tesslet_test
