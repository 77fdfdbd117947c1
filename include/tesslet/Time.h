// Time: a wall-clock point in milliseconds since the Unix epoch, the value
// applications store in datatypes. A plain value: copy it freely.
#pragma once

#include <tesslet/Export.h>

#include <string>

namespace tesslet {

class TESSLET_EXPORT Time {
 public:
  // Now, from the system clock, truncated toward zero to whole milliseconds.
  Time();
  explicit Time(long long milliseconds) : time_(milliseconds) {}

  long long getTime() const { return time_; }

  bool operator<(const Time& other) const { return time_ < other.time_; }
  bool operator==(const Time& other) const { return time_ == other.time_; }
  bool operator!=(const Time& other) const { return time_ != other.time_; }

 private:
  long long time_;  // milliseconds since 1970-01-01 00:00:00 UTC
};

// "Time(" + milliseconds + ")".
TESSLET_EXPORT std::string to_string(const Time& time);

}  // namespace tesslet
