// SqlcipherShell: the shell run through popen, output read to the end.
#include "SqlcipherShell.h"

#include <unistd.h>

#include <array>
#include <cstdio>

namespace tesslet_test {

// Checks that the shell binary is executable and runs SQL through popen, with stderr folded into
// the captured output.
bool sqlcipherShellAvailable() {
  return ::access(kSqlcipherShell, X_OK) == 0;
}

ShellResult runShell(const std::string& path, const std::string& sql, const std::string& key) {
  std::string command = std::string(kSqlcipherShell) + " -batch";
  if (!key.empty()) command += " -cmd \"PRAGMA key='" + key + "';\"";
  command += " '" + path + "' \"" + sql + "\" 2>&1";
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 256> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    // fread does not end the buffer with a null, so only the n bytes just read are appended.
    result.output.append(buffer.data(), n);
  }
  // This is the raw wait status: 0 is a normal exit with code 0.
  result.status = ::pclose(pipe);
  return result;
}

}  // namespace tesslet_test
