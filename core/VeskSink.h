// VeskSink: the sink that forwards log lines to the vesk2 log-collection
// library. Every ordinary logger feeds it; it sends error lines (collector
// level 3) and critical lines (level 0) and drops the rest. The "_vesk_"
// logger writes only here, and its lines go with level 5 whatever their own
// level.
//
// The sink formats with two fixed patterns of its own, the ordinary one and
// the vesk one, picked by the logger name of each line. Loggers push their
// pattern into every sink they hold, so set_pattern and set_formatter are
// ignored here: otherwise the last logger created would decide both. The
// formatters keep state between lines and lines arrive from many threads,
// so formatting is done under a lock; the vesk2 call itself is made outside
// it.
//
// Owns one vesk2 instance: created with the sink, destroyed with it. Not
// copyable.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>

namespace tesslet {

class VeskSink final : public spdlog::sinks::sink {
 public:
  // The ordinary and vesk line patterns.
  static const char* const kLinePattern;
  static const char* const kVeskPattern;

  // Creates the vesk2 instance for the project of the current environment
  // ("tesslet-core-test", "tesslet-core" or "tesslet-core-dev").
  VeskSink();
  ~VeskSink() override;
  VeskSink(const VeskSink&) = delete;
  VeskSink& operator=(const VeskSink&) = delete;

  void log(const spdlog::details::log_msg& message) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  struct Instance;  // the vesk2 handle
  std::unique_ptr<Instance> instance_;
  std::mutex formatLock_;  // guards both formatters
  std::unique_ptr<spdlog::formatter> lineFormatter_;
  std::unique_ptr<spdlog::formatter> veskFormatter_;
};

}  // namespace tesslet
