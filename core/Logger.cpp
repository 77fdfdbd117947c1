// The logger registry and the shared sinks behind Logger<T>.
//
// Every named logger holds the same sinks, built when the first logger is
// created: standard output (optional), the rotating log file (optional) and
// the log-collection sink, always last. The "_vesk_" logger holds only the
// last one. The registry, the sink list and the creation lock are heap
// objects that are never destroyed, so logging keeps working while static
// objects of the process are torn down.
//
// Locks: lookups take only the registry lock; creating a logger takes the
// creation lock and, inside it, the registry lock for the second lookup and
// the insertion; close takes both in the same order.
//
// Our loggers stay out of spdlog's own global registry: an application that
// uses spdlog itself keeps its loggers and names to itself.
#include "core/Logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <tesslet/Config.h>

#include "core/ExtendedConfig.h"
#include "core/VeskSink.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace tesslet {
namespace logger {
namespace {

constexpr std::size_t kMaxLogFileSize = 5242880;  // bytes, then the file rotates
constexpr std::size_t kRotatedFiles = 5;          // tesslet.1.log .. tesslet.5.log

struct Registry {
  std::mutex lock;  // guards loggers
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Serialises building sinks and loggers, and close.
std::mutex& creationLock() {
  static std::mutex* const instance = new std::mutex;
  return *instance;
}

// Guarded by creationLock().
std::vector<spdlog::sink_ptr>& sinks() {
  static auto* const instance = new std::vector<spdlog::sink_ptr>;
  return *instance;
}

void buildSinks(std::vector<spdlog::sink_ptr>& out) {
  if (Config::isConsoleLogEnabled())
    out.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (Config::isFileLogEnabled()) {
    const std::string base =
        Config::getWorkingDirInUtf8Form() + "/" + ExtendedConfig::getLogFileName() + ".log";
    try {
      out.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(base, kMaxLogFileSize,
                                                                           kRotatedFiles));
    } catch (...) {
      std::fputs("Failed to open log file\n", stderr);
      std::fflush(stderr);
    }
  }
  out.push_back(std::make_shared<VeskSink>());
}

std::shared_ptr<spdlog::logger> find(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.loggers.find(name);
  return it == r.loggers.end() ? nullptr : it->second;
}

spdlog::level::level_enum toSpdlogLevel(int level) {
  switch (level) {
    case kTrace:
      return spdlog::level::trace;
    case kDebug:
      return spdlog::level::debug;
    case kInfo:
    case kNotice:  // spdlog has no notice; no front-end call writes it
      return spdlog::level::info;
    case kWarn:
      return spdlog::level::warn;
    case kError:
      return spdlog::level::err;
    default:  // critical, alert, emerg
      return spdlog::level::critical;
  }
}

}  // namespace

bool isAllowed(int level) {
  return level >= kTrace && level <= kEmerg &&
         level >= static_cast<int>(ExtendedConfig::getLogLevel());
}

std::shared_ptr<spdlog::logger> get(const char* name) {
  const std::string_view wanted = detail::textOf(name);
  if (auto found = find(wanted)) return found;

  std::lock_guard<std::mutex> creating(creationLock());
  if (auto found = find(wanted)) return found;

  auto& shared = sinks();
  if (shared.empty()) buildSinks(shared);

  std::shared_ptr<spdlog::logger> created;
  if (wanted == ExtendedConfig::getVeskLoggerName()) {
    created = std::make_shared<spdlog::logger>(std::string(wanted), shared.back());
    created->set_level(spdlog::level::info);
    created->set_pattern(VeskSink::kVeskPattern);
  } else {
    created = std::make_shared<spdlog::logger>(std::string(wanted), shared.begin(), shared.end());
    created->set_level(spdlog::level::trace);  // filtering is done by isAllowed
    created->set_pattern(VeskSink::kLinePattern);
    created->flush_on(spdlog::level::trace);  // every line reaches the file at once
  }

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.loggers.emplace(std::string(wanted), created);
  return created;
}

std::shared_ptr<spdlog::logger> getVeskLogger() {
  return get(ExtendedConfig::getVeskLoggerName());
}

void close() {
  std::lock_guard<std::mutex> creating(creationLock());
  sinks().clear();
  Registry& r = registry();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> dropped;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    dropped.swap(r.loggers);
  }
  // The sinks go with the last logger that holds them, here unless a caller
  // still has one in hand.
}

namespace detail {

void write(const char* name, int level, std::string_view message) {
  get(name)->log(toSpdlogLevel(level), spdlog::string_view_t(message.data(), message.size()));
}

void writeVesk(const char* className, std::string_view message) {
  std::string line;
  line.reserve(message.size() + std::strlen(className) + 3);
  line.append("[").append(className).append("] ").append(message);
  getVeskLogger()->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace detail
}  // namespace logger
}  // namespace tesslet
