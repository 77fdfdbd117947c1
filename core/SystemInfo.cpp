// The system information JSON: the platform fields from system_info::init,
// the library version, printed once as a compact JsonObject and kept for the
// life of the process (never freed, so late callers during exit still get it).
#include "core/SystemInfo.h"

#include <tesslet/JsonElement.h>

#include "core/ExtendedConfig.h"
#include "core/JsonLibrary.h"

#ifndef __APPLE__
#include <sys/utsname.h>
#endif

namespace tesslet::system_info {

namespace {

constexpr const char* kNotAvailable = "N/A";

#ifndef __APPLE__
// What the platform reports, if it is printable JSON text.
std::string reported(const char* text) {
  const std::string value = text;
  if (value.empty() || !jsonlib::isValidUtf8(value)) return kNotAvailable;
  return value;
}
#endif

std::string build() {
  SystemInfo info;
  init(info);
  const std::string version = ExtendedConfig::getTessletVersion();

  JsonObject object;
  object.insert("os_name", info.os_name);
  object.insert("os_version", info.os_version);
  object.insert("os_arch", info.os_arch);
  object.insert("user_country", info.user_country);
  object.insert("user_language", info.user_language);
  object.insert("runtime_version", "");
  object.insert("tesslet_library", info.library);
  object.insert("tesslet_library_version", version);
  object.insert("tesslet_protocol_version", version);
  return object.toJsonString();
}

}  // namespace

void init(SystemInfo& info) {
#ifdef __APPLE__
  info.os_name = "MacOS/iOS";
  info.os_version = kNotAvailable;
  info.os_arch = kNotAvailable;
#else
  struct utsname name {};
  if (uname(&name) == 0) {
    info.os_name = reported(name.sysname);
    info.os_version = reported(name.release);
    info.os_arch = reported(name.machine);
  } else {
    info.os_name = info.os_version = info.os_arch = kNotAvailable;
  }
#endif
  info.user_country = kNotAvailable;
  info.user_language = kNotAvailable;
}

const char* getSystemInfoAsJsonString() {
  static const std::string* const text = new std::string(build());
  return text->c_str();
}

}  // namespace tesslet::system_info
