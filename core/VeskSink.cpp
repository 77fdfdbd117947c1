// The log-collection sink: chooses the collector level of a line, formats it
// with the sink's own pattern and hands it to vesk2. The results of vesk2
// are ignored: a failing collector never reaches the caller.
#include "core/VeskSink.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "core/ExtendedConfig.h"

#include "vesk2.h"

#include <cstring>

namespace tesslet {
namespace {

// Collector levels: 0 critical and above, 3 error, 5 service events.
constexpr int kCollectorCritical = 0;
constexpr int kCollectorError = 3;
constexpr int kCollectorEvent = 5;
// Lies outside the levels above, so it cannot be mistaken for critical, which is 0.
constexpr int kNotSent = -1;

// The test environment is asked first and wins even when the configured environment is REAL.
const char* projectName() {
  if (ExtendedConfig::isTestEnvironment()) return "tesslet-core-test";
  if (ExtendedConfig::getEnvironment() == Config::REAL) return "tesslet-core";
  return "tesslet-core-dev";
}

bool isVeskLine(const spdlog::details::log_msg& message) {
  const char* vesk = ExtendedConfig::getVeskLoggerName();
  // spdlog's logger name is a view without a guaranteed terminator, so the lengths are compared
  // before the bytes.
  return message.logger_name.size() == std::strlen(vesk) &&
         std::memcmp(message.logger_name.data(), vesk, message.logger_name.size()) == 0;
}

int collectorLevel(const spdlog::details::log_msg& message, bool veskLine) {
  // Must come before the severity tests: a critical line from the vesk logger goes out as 5, not
  // 0.
  if (veskLine) return kCollectorEvent;
  if (message.level == spdlog::level::critical) return kCollectorCritical;
  if (message.level == spdlog::level::err) return kCollectorError;
  return kNotSent;
}

}  // namespace

const char* const VeskSink::kLinePattern = "[%Y-%m-%d %H:%M:%S.%e] [%L] [%t] [%n] %v";
// Carries a fixed N where the ordinary pattern has the level letter, and leaves out the logger
// name.
const char* const VeskSink::kVeskPattern = "[%Y-%m-%d %H:%M:%S.%e] [N] [%t] %v";

struct VeskSink::Instance {
  VeskHandle handle = nullptr;
};

VeskSink::VeskSink()
    : instance_(std::make_unique<Instance>()),
      lineFormatter_(std::make_unique<spdlog::pattern_formatter>(kLinePattern)),
      veskFormatter_(std::make_unique<spdlog::pattern_formatter>(kVeskPattern)) {
  // Held in a named string so that the pointer from c_str() stays valid throughout the call below.
  const std::string version = ExtendedConfig::getTessletVersion();
  createInstance(&instance_->handle, projectName(), version.c_str(), "log", "vesk2-log",
                 TESSLET_VESK_COLLECTOR_HOST, 443, 1);
}

VeskSink::~VeskSink() {
  destroyInstance(instance_->handle);
  instance_->handle = nullptr;
}

void VeskSink::log(const spdlog::details::log_msg& message) {
  const bool veskLine = isVeskLine(message);
  const int level = collectorLevel(message, veskLine);
  // Dropped lines leave here, before any formatting, and never wait for the lock.
  if (level == kNotSent) return;
  spdlog::memory_buf_t line;
  {
    std::lock_guard<std::mutex> lock(formatLock_);
    (veskLine ? veskFormatter_ : lineFormatter_)->format(message, line);
  }
  // The buffer is not terminated by itself, and sendLog receives only a pointer.
  line.push_back('\0');
  // Outside the lock a slow collector does not hold up other threads' formatting, but lines from
  // different threads may arrive in another order than they were formatted.
  sendLog(instance_->handle, level, line.data());
}

void VeskSink::set_pattern(const std::string&) {}

void VeskSink::set_formatter(std::unique_ptr<spdlog::formatter>) {}

}  // namespace tesslet
