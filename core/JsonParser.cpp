// Parsing JSON text into trees: nlohmann parses (depth-limited, see
// JsonLibrary.h), then the value is converted kind by kind, every null,
// boolean, number and string becoming a primitive of size 16.
#include <tesslet/JsonElement.h>

#include <utility>

#include "core/JsonLibrary.h"

namespace tesslet {

namespace {

// Returns one of the JsonElement constants itself, not a copy of its text, so that expect can
// compare pointers. Null, booleans, numbers and strings all fall through to JSON_PRIMITIVE.
const char* kindName(const nlohmann::json& value) {
  if (value.is_object()) return JsonElement::JSON_OBJECT;
  if (value.is_array()) return JsonElement::JSON_ARRAY;
  return JsonElement::JSON_PRIMITIVE;
}

// Declared ahead because toArray and toObject call it for their children while it calls them for
// nested containers.
std::shared_ptr<JsonElement> toElement(const nlohmann::json& value);

JsonArray toArray(const nlohmann::json& value) {
  // Held until the return, so the guards of nested calls add up: converting [[1]] has two alive at
  // the inner array. Past MAX_DEPTH the constructor throws and the half-built array is dropped.
  jsonlib::NestingGuard guard;
  JsonArray array;
  for (const auto& element : value) JsonAccess::append(array, toElement(element));
  return array;
}

JsonObject toObject(const nlohmann::json& value) {
  jsonlib::NestingGuard guard;
  JsonObject object;
  for (const auto& [key, element] : value.items()) JsonAccess::put(object, key, toElement(element));
  return object;
}

std::shared_ptr<JsonElement> toElement(const nlohmann::json& value) {
  if (value.is_object()) return std::make_shared<JsonObject>(toObject(value));
  if (value.is_array()) return std::make_shared<JsonArray>(toArray(value));
  // The const value is copied here because parsedPrimitive takes an rvalue.
  return JsonAccess::parsedPrimitive(nlohmann::json(value));
}

// Compares addresses, not characters, so `expected` must be one of the JsonElement constants that
// kindName returns; an equal string from elsewhere would not match.
void expect(const nlohmann::json& value, const char* expected) {
  const char* actual = kindName(value);
  if (actual != expected) throw JsonParseWrongTypeException(expected, actual);
}

}  // namespace

std::shared_ptr<JsonElement> JsonParser::parseAsElement(const std::string& text) {
  return toElement(jsonlib::parse(text));
}

JsonPrimitive JsonParser::parsePrimitive(const std::string& text) {
  nlohmann::json value = jsonlib::parse(text);
  expect(value, JsonElement::JSON_PRIMITIVE);
  // The value is moved in, which is why it is not const here, and the primitive is copied out
  // before the temporary shared pointer lets go of it.
  return *JsonAccess::parsedPrimitive(std::move(value));
}

JsonArray JsonParser::parseArray(const std::string& text) {
  const nlohmann::json value = jsonlib::parse(text);
  expect(value, JsonElement::JSON_ARRAY);
  return toArray(value);
}

JsonObject JsonParser::parseObject(const std::string& text) {
  const nlohmann::json value = jsonlib::parse(text);
  expect(value, JsonElement::JSON_OBJECT);
  return toObject(value);
}

JsonPrimitive JsonParser::asPrimitive(const JsonValue& value) {
  // A moved-from JsonValue reads as null, which counts as a primitive: it converts here, while
  // asArray and asObject throw for it.
  const nlohmann::json& json = JsonAccess::json(value);
  expect(json, JsonElement::JSON_PRIMITIVE);
  return *JsonAccess::parsedPrimitive(nlohmann::json(json));
}

JsonArray JsonParser::asArray(const JsonValue& value) {
  const nlohmann::json& json = JsonAccess::json(value);
  expect(json, JsonElement::JSON_ARRAY);
  // No text is parsed on this path, so the guard in toArray is what bounds the depth here.
  return toArray(json);
}

JsonObject JsonParser::asObject(const JsonValue& value) {
  const nlohmann::json& json = JsonAccess::json(value);
  expect(json, JsonElement::JSON_OBJECT);
  return toObject(json);
}

}  // namespace tesslet
