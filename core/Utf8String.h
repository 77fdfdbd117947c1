// Utf8String: a byte string taken as UTF-8, the type of the working directory.
// It checks that the bytes are well-formed UTF-8 without control characters
// other than tab, line feed and carriage return, so that a path with stray
// bytes is refused before it reaches the file system. A plain value; not
// synchronised.
#pragma once

#include <cstddef>
#include <string>

namespace tesslet {

class Utf8String {
 public:
  Utf8String() = default;
  explicit Utf8String(const std::string& bytes) : bytes_(bytes) {}

  std::size_t length() const { return bytes_.size(); }
  bool isEmpty() const { return bytes_.empty(); }

  // True for well-formed UTF-8 (no overlong forms, no surrogates, nothing
  // above U+10FFFF) whose only control characters are tab, line feed and
  // carriage return. An empty string is valid.
  bool isValid() const;
  // True when every byte is tab, line feed, carriage return or 0x20..0x7E.
  bool isAsciiOnly() const;

  // The stored bytes; the caller may change them through the reference.
  std::string& getNativeString() { return bytes_; }
  const std::string& getNativeString() const { return bytes_; }
  // The bytes as handed to the file system (the same bytes on this platform).
  std::string getPlatformDependentString() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace tesslet
