// TempDir: a fresh directory under the system temporary directory, removed
// with everything in it when the object goes away. For tests that write
// files. Not copyable.
#pragma once

#include <string>

namespace tesslet_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace tesslet_test
