// network::curl: the few owning wrappers the HTTP client needs over libcurl,
// so that every handle and header list is released on every path.
//
// libcurl's process-wide set-up runs once, while the library is loaded and
// before any thread of ours exists; globalInit() may be called again at any
// time and does nothing then. Nothing here is shared between threads: an
// Easy handle and its header list belong to one request on one thread.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tesslet::network::curl {

// Runs curl_global_init once per process; true when it succeeded.
bool globalInit();

// One easy handle (one session). Throws std::bad_alloc when libcurl cannot
// make one.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return handle_; }

  // curl_easy_setopt; the result tells whether libcurl took the option.
  template <typename T>
  CURLcode set(CURLoption option, T value) {
    return curl_easy_setopt(handle_, option, value);
  }

 private:
  CURL* handle_;
};

// A list of request-header lines (curl_slist). Throws std::bad_alloc when a
// line cannot be appended.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace tesslet::network::curl
