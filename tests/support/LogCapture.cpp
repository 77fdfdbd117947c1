// Redirects logging into a temporary directory for one test.
#include "LogCapture.h"

#include <tesslet/Config.h>

#include "core/ExtendedConfig.h"
#include "core/Logger.h"

#include <cstdlib>
#include <sstream>

namespace tesslet_test {

namespace {
// Moves the library's logging into a test's own directory and puts the earlier settings back
// afterwards. The constructor saves the configuration and this process-wide variable before
// changing either, and the destructor closes logging before it restores them. The line readers
// open the files anew on each call.
constexpr const char* kCaptureVariable = "TESSLET_VESK_CAPTURE";
}

LogCapture::LogCapture() : saved_(tesslet::ExtendedConfig::getConfig()) {
  // A null result means unset, which differs from set but empty; hadCapture_ keeps that difference
  // for the destructor.
  if (const char* previous = std::getenv(kCaptureVariable)) {
    hadCapture_ = true;
    savedCapture_ = previous;
  }
  tesslet::logger::close();
  tesslet::Config::enableConsoleLog(false);
  tesslet::Config::enableFileLog(true, "tesslet");
  tesslet::Config::setWorkingDir(dir_.path());
  tesslet::Config::setLogLevel(tesslet::Config::LogLevel::info);
  ::setenv(kCaptureVariable, veskFile().c_str(), 1);
}

LogCapture::~LogCapture() {
  tesslet::logger::close();
  tesslet::ExtendedConfig::setConfig(saved_);
  if (hadCapture_) {
    ::setenv(kCaptureVariable, savedCapture_.c_str(), 1);
  } else {
    ::unsetenv(kCaptureVariable);
  }
}

std::vector<std::string> LogCapture::logLines() const {
  return splitLines(readFile(logFile()));
}

std::vector<std::string> LogCapture::veskLines() const {
  return splitLines(readFile(veskFile()));
}

std::vector<std::string> splitLines(const std::string& text) {
  // "a\n\nb\n" gives "a", "" and "b": blank lines stay, and a final line feed adds no extra entry.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace tesslet_test
