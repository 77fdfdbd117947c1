// LogCapture: points the library's logging at a temporary directory for the
// life of a test and reads back what was written there.
//
// On construction it takes a snapshot of the configuration, closes logging,
// turns the file log on in a fresh directory (console off, level info unless
// changed later) and sends the vesk2 stand-in's capture to a file in the same
// directory. On destruction it closes logging again and restores the
// configuration and the capture variable, so tests in one binary do not see
// each other's settings. Use from the test's main thread, with no other thread
// logging while it is created or destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"

namespace tesslet {
class Config;
}

namespace tesslet_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const TempDir& dir() const { return dir_; }
  std::string logFile() const { return dir_.file("tesslet.log"); }
  std::string veskFile() const { return dir_.file("vesk.txt"); }

  // The lines of the log file and of the vesk2 capture, without line feeds.
  std::vector<std::string> logLines() const;
  std::vector<std::string> veskLines() const;

 private:
  TempDir dir_;
  std::shared_ptr<tesslet::Config> saved_;
  bool hadCapture_ = false;
  std::string savedCapture_;
};

std::vector<std::string> splitLines(const std::string& text);

}  // namespace tesslet_test
