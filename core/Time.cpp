// Wall-clock time values and their text form.
#include <tesslet/Time.h>

#include <chrono>

namespace tesslet {

Time::Time()
    : time_(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()) {}

std::string to_string(const Time& time) {
  return "Time(" + std::to_string(time.getTime()) + ")";
}

}  // namespace tesslet
