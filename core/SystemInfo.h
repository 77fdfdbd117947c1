// The system information JSON: a short compact text describing the platform
// and the library, sent with every client registration. Built once per
// process, on first use, and the same text is handed to every caller.
//
// Nine string members in ascending key order: "os_arch", "os_name",
// "os_version", "runtime_version" (always empty), "tesslet_library",
// "tesslet_library_version", "tesslet_protocol_version" (both the library
// version, "1.2.0"), "user_country" and "user_language".
#pragma once

#include <string>

namespace tesslet::system_info {

struct SystemInfo {
  std::string library = "C++";  // the implementation language of the library
  std::string os_name;
  std::string os_version;
  std::string os_arch;
  std::string user_country;
  std::string user_language;
};

// The platform part: fills the five platform fields, "N/A" for what it
// cannot determine. A port to another platform replaces only this function.
void init(SystemInfo& info);

// The system information JSON. The text lives until the process ends; the
// first call builds it (concurrent first calls wait for that one build).
const char* getSystemInfoAsJsonString();

}  // namespace tesslet::system_info
