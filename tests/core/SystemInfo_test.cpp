// The system information JSON: nine string members in key order, the
// platform's own fields, the version members, and one text for every caller
// even when the first calls come at once.
#include "core/SystemInfo.h"

#include <tesslet/JsonElement.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifndef __APPLE__
#include <sys/utsname.h>
#endif

namespace tesslet::system_info {
namespace {

TEST(SystemInfoTest, ConcurrentFirstCallsGetOneText) {
  // Each test runs in a process of its own, so these are the first calls.
  std::vector<const char*> texts(8);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    threads.emplace_back([&text] { text = getSystemInfoAsJsonString(); });
  }
  for (auto& thread : threads) thread.join();
  for (const char* text : texts) {
    EXPECT_EQ(text, texts[0]);
  }
  EXPECT_EQ(getSystemInfoAsJsonString(), texts[0]);
  EXPECT_EQ(std::string(getSystemInfoAsJsonString()), std::string(texts[0]));
}

TEST(SystemInfoTest, NineCompactMembersInKeyOrder) {
  const std::string text = getSystemInfoAsJsonString();
  const JsonObject info = JsonParser::parseObject(text);
  EXPECT_EQ(info.toJsonString(), text);  // already compact and sorted
  std::vector<std::string> keys;
  for (const auto& [key, element] : info) {
    keys.push_back(key);
    EXPECT_TRUE(element->asPrimitive().isString()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"os_arch", "os_name", "os_version", "runtime_version",
                                            "tesslet_library", "tesslet_library_version",
                                            "tesslet_protocol_version", "user_country",
                                            "user_language"}));
  EXPECT_EQ(info.getString("runtime_version"), "");
  EXPECT_EQ(info.getString("tesslet_library"), "C++");
  EXPECT_EQ(info.getString("tesslet_library_version"), "1.2.0");
  EXPECT_EQ(info.getString("tesslet_protocol_version"), "1.2.0");
  EXPECT_EQ(info.getString("user_country"), "N/A");
  EXPECT_EQ(info.getString("user_language"), "N/A");
#ifdef __APPLE__
  EXPECT_EQ(info.getString("os_name"), "MacOS/iOS");
  EXPECT_EQ(info.getString("os_version"), "N/A");
  EXPECT_EQ(info.getString("os_arch"), "N/A");
#else
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(info.getString("os_name"), name.sysname);
  EXPECT_EQ(info.getString("os_version"), name.release);
  EXPECT_EQ(info.getString("os_arch"), name.machine);
#endif
}

TEST(SystemInfoTest, InitFillsEveryPlatformField) {
  SystemInfo info;
  EXPECT_TRUE(info.os_name.empty());
  init(info);
  for (const std::string* field :
       {&info.os_name, &info.os_version, &info.os_arch, &info.user_country, &info.user_language}) {
    EXPECT_FALSE(field->empty());
  }
  EXPECT_EQ(info.library, "C++");
}

}  // namespace
}  // namespace tesslet::system_info
