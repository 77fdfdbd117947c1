// network::curl: the owning wrappers over libcurl and its one-time set-up.
#include "client/Curl.h"

#include <mutex>
#include <new>

namespace tesslet::network::curl {

namespace {

// Runs while the library is loaded, before the application can start a
// thread that reaches us; curl_global_init is not safe to race with.
const bool kInitialisedAtLoad = globalInit();

}  // namespace

bool globalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

Easy::Easy() : handle_((static_cast<void>(globalInit()), curl_easy_init())) {
  if (handle_ == nullptr) throw std::bad_alloc();
  static_cast<void>(kInitialisedAtLoad);
}

Easy::~Easy() {
  curl_easy_cleanup(handle_);
}

HeaderList::~HeaderList() {
  curl_slist_free_all(list_);
}

void HeaderList::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list_ = grown;
}

}  // namespace tesslet::network::curl
