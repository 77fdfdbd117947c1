// List<T>: the typed list classes the library creates for a client: one per
// element type (Value, bool, int, long long, double, std::string,
// std::vector<char>, Time, JsonObject). The element type names the list's
// kind (its TypeInfo) only; the replica holds Values of any kind, and every
// operation is BaseList's.
#pragma once

#include <tesslet/BaseList.h>
#include <tesslet/Export.h>

#include <memory>
#include <string>

namespace tesslet {

class TypeInfo;

template <typename T>
class TESSLET_EXPORT List : public BaseList {
 public:
  explicit List(const std::string& key) : BaseList(key) {}
  ~List() override {}

  // The datatype factory's creator: a shared handle of a new, empty list for
  // the key (typeInfo is not read; the caller sets it).
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo*) {
    return std::make_shared<List<T>>(key);
  }
};

}  // namespace tesslet
