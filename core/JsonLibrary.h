// The library side of the JSON value model: access to the nlohmann value that
// a JsonValue and a JsonPrimitive hide, the depth-limited parse, the UTF-8
// check that guards every string entering a tree, and the nesting guard that
// keeps the recursive tree walks from exhausting the stack.
//
// Public headers never include this file.
#pragma once

#include <tesslet/JsonElement.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tesslet {

struct JsonValue::Holder {
  nlohmann::json json;
};

// The friend of the public JSON classes through which library code reaches
// their hidden parts.
struct JsonAccess {
  // The value inside; a moved-from JsonValue reads as null.
  static nlohmann::json& json(JsonValue& value);
  static const nlohmann::json& json(const JsonValue& value);
  static JsonValue wrap(nlohmann::json&& json);

  // The primitive's value.
  static const nlohmann::json& json(const JsonPrimitive& primitive);
  // A primitive holding a value the JSON library produced (size 16).
  static std::shared_ptr<JsonPrimitive> parsedPrimitive(nlohmann::json&& value);

  // Building trees from parsed values, whose strings the parser has checked.
  static void append(JsonArray& array, std::shared_ptr<JsonElement> element) {
    array.elements_.push_back(std::move(element));
  }
  static void put(JsonObject& object, const std::string& key,
                  std::shared_ptr<const JsonElement> element) {
    object.members_[key] = std::move(element);
    object.dropText();
  }
  // The object's compact text, shared with its cache.
  static std::shared_ptr<const std::string> compactText(const JsonObject& object) {
    return object.compactText();
  }
};

namespace jsonlib {

// True when the bytes are well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. Exactly what the JSON library's
// printer accepts.
bool isValidUtf8(std::string_view text);

// Throws InvalidJsonException naming `what` ("string", "object key") unless
// the text is valid UTF-8.
void requireUtf8(std::string_view text, const char* what);

// nlohmann's parse, refusing text that nests more than JsonElement::MAX_DEPTH
// arrays and objects before the parser sees it. The parser itself keeps its
// stack on the heap, but every walk of the result (printing, copying,
// comparing, our conversion) recurses. All failures are
// nlohmann::json::parse_error, a number too large for a double included.
nlohmann::json parse(const std::string& text);

// Compact text, never throwing for a tree built through the public classes
// (their strings are checked on entry; a bad byte would print as U+FFFD).
std::string print(const nlohmann::json& value);

// Counts one level of array or object nesting for the current thread's walk;
// throws InvalidJsonException when the walk would go past MAX_DEPTH.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace jsonlib
}  // namespace tesslet
