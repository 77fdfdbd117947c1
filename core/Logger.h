// Logger<T>: the one front end through which every part of the library logs.
//
// A logging class T has a fixed logger name, declared once next to the class
// (in its internal header or in its .cpp, before the first log call):
//
//   namespace tesslet::network {
//   class HttpClient { ... };
//   TESSLET_LOGGER_NAME(HttpClient, "HttpClient");   // at namespace scope
//   }
//
// For a class that cannot be named at namespace scope (a private nested
// Impl), declare it inside the class body instead:
//
//   class TessletClient::Impl {
//     TESSLET_LOGGER_NAME_MEMBER(Impl, "TessletClient");
//     ...
//   };
//
// Both must be written in the namespace of the class (the name is found by
// argument-dependent lookup), and neither touches public headers, so public
// classes such as Config get their names in their .cpp. A class without a
// name of its own uses the name of a base that has one (ListImpl logs as its
// base's "Datatype"); a class with neither fails to compile.
//
// Then:
//   Logger<HttpClient>::error("request to {} failed: {}", url, code);
//   Logger<HttpClient>::warn("a message written as it stands {braces too}");
//
// trace, debug, info, warn, error and critical write at levels 0, 1, 2, 4, 5,
// 6 and return whether the line passed the configured level. Below the level
// a call costs one comparison: nothing is formatted, allocated or locked.
// With a single argument the text is written unchanged; with more, "{}"
// placeholders are filled by fmt (Loggerable objects show their toString()).
// A format string that fmt rejects is written as it stands: a log call never
// throws for its format. Never pass credentials or the database password.
//
// vesk writes "[" + logger name + "] " + the filled format to the
// log-collection logger "_vesk_" only, whatever the level.
//
// Every call goes through logger::get, which creates the named logger (and,
// on first use, the shared sinks from the configuration of that moment).
// All of it is safe from any thread, including during process exit.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/Loggerable.h"

namespace spdlog {
class logger;
}

// Gives the logging class Class the logger name Name (a string literal).
#define TESSLET_LOGGER_NAME(Class, Name)                                  \
  inline constexpr const char* tessletLoggerName(const Class*) noexcept { \
    return Name;                                                          \
  }                                                                       \
  static_assert(true, "")

// The same, written inside the body of Class.
#define TESSLET_LOGGER_NAME_MEMBER(Class, Name)                           \
  friend constexpr const char* tessletLoggerName(const Class*) noexcept { \
    return Name;                                                          \
  }                                                                       \
  static_assert(true, "")

namespace tesslet {
namespace logger {

// Levels of the lines, also the numbers of Config::LogLevel.
enum Level : int {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kNotice = 3,
  kWarn = 4,
  kError = 5,
  kCritical = 6,
  kAlert = 7,
  kEmerg = 8,
};

// True when 0 <= level <= 8 and level >= the configured level.
bool isAllowed(int level);

// The named logger, created with the shared sinks on first use. The vesk
// logger name gives the logger that writes only to the log-collection sink.
std::shared_ptr<spdlog::logger> get(const char* name);
std::shared_ptr<spdlog::logger> getVeskLogger();

// Drops every logger and sink; the next line builds them anew from the
// configuration of that moment.
void close();

namespace detail {

// Writes an already formatted message at one of the nine levels.
void write(const char* name, int level, std::string_view message);
void writeVesk(const char* className, std::string_view message);

inline std::string_view textOf(const char* text) {
  return text ? text : std::string_view();
}
inline std::string_view textOf(std::string_view text) {
  return text;
}

// Fills the format; a format that fmt rejects (or an argument it cannot
// write) gives the format text as it stands.
template <typename... Args>
std::string format(std::string_view text, const Args&... args) {
  try {
    return fmt::vformat(text, fmt::make_format_args(args...));
  } catch (const std::exception&) {
    return std::string(text);
  }
}

template <typename Format, typename... Args>
bool log(const char* name, int level, const Format& text, const Args&... args) {
  if (!isAllowed(level)) return false;
  if constexpr (sizeof...(Args) == 0) {
    write(name, level, textOf(text));
  } else {
    write(name, level, format(textOf(text), args...));
  }
  return true;
}

}  // namespace detail

// The same calls as Logger<T>, with the logger name given directly (for free
// functions that have no logging class).
template <typename Format, typename... Args>
bool trace(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kTrace, text, args...);
}
template <typename Format, typename... Args>
bool debug(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kDebug, text, args...);
}
template <typename Format, typename... Args>
bool info(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kInfo, text, args...);
}
template <typename Format, typename... Args>
bool warn(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kWarn, text, args...);
}
template <typename Format, typename... Args>
bool error(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kError, text, args...);
}
template <typename Format, typename... Args>
bool critical(const char* name, const Format& text, const Args&... args) {
  return detail::log(name, kCritical, text, args...);
}

}  // namespace logger

template <typename T>
class Logger {
 public:
  Logger() = delete;

  // The fixed logger name of T.
  static constexpr const char* name() { return tessletLoggerName(static_cast<const T*>(nullptr)); }

  template <typename Format, typename... Args>
  static bool trace(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kTrace, text, args...);
  }
  template <typename Format, typename... Args>
  static bool debug(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kDebug, text, args...);
  }
  template <typename Format, typename... Args>
  static bool info(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kInfo, text, args...);
  }
  template <typename Format, typename... Args>
  static bool warn(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kWarn, text, args...);
  }
  template <typename Format, typename... Args>
  static bool error(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kError, text, args...);
  }
  template <typename Format, typename... Args>
  static bool critical(const Format& text, const Args&... args) {
    return logger::detail::log(name(), logger::kCritical, text, args...);
  }

  // A service-level event for the log collector only; not gated by the level.
  template <typename Format, typename... Args>
  static void vesk(const Format& text, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      logger::detail::writeVesk(name(), logger::detail::textOf(text));
    } else {
      logger::detail::writeVesk(name(),
                                logger::detail::format(logger::detail::textOf(text), args...));
    }
  }
};

}  // namespace tesslet
