// Fuzz target: JSON text, as an application hands it to JsonParser. Text
// that is not JSON (or nests too deep, or holds a string that is not UTF-8)
// must be refused with the JSON library's error or the library's own
// exception. Text that is accepted must print as compact text that parses
// again and prints the same (the print is stable), and a clone of the tree
// must equal it, print the same and count the same size.
#include <tesslet/JsonElement.h>
#include <tesslet/TessletException.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

using tesslet::JsonElement;
using tesslet::JsonParser;
using tesslet_fuzz::check;

std::shared_ptr<JsonElement> parse(const std::string& text) {
  try {
    return JsonParser::parseAsElement(text);
  } catch (const nlohmann::json::exception&) {
  } catch (const tesslet::TessletException&) {
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::shared_ptr<JsonElement> element = parse(text);
  if (!element) return 0;

  const std::string printed = element->toJsonString();
  const std::shared_ptr<JsonElement> again = JsonParser::parseAsElement(printed);
  check(again->getType() == element->getType());
  check(again->toJsonString() == printed);

  const std::shared_ptr<JsonElement> copy = element->clone();
  check(copy->equals(*element) && element->equals(*copy));
  check(copy->toJsonString() == printed);
  check(copy->calculateSize() == element->calculateSize());

  // The typed parsers agree with the kind the text holds.
  if (element->isObject()) check(JsonParser::parseObject(printed).toJsonString() == printed);
  if (element->isArray()) check(JsonParser::parseArray(printed).toJsonString() == printed);
  return 0;
}
