// Dynamic values and JSON trees from an application's side: building,
// reading, printing, parsing and ordering them, through the installed
// headers and the shared library only.
#include <tesslet/tesslet.h>

#include <iostream>
#include <map>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "failed: " << what << '\n';
    ++failures;
  }
}

}  // namespace

int main() {
  using namespace tesslet;

  // A JSON object, printed compactly with its keys in byte order.
  JsonObject profile;
  profile.insert("name", "Ada");
  profile.insert("age", 36);
  profile.insert("tags", JsonArray{1, 2, 3});
  std::cout << profile.toJsonString() << '\n';
  check(profile.toJsonString() == R"({"age":36,"name":"Ada","tags":[1,2,3]})", "compact text");
  check(profile.getInt("age") == 36, "getInt");

  const JsonObject parsed = JsonParser::parseObject(R"({"ok": true, "n": 2.5})");
  check(parsed.getDouble("n") == 2.5, "parsed member");
  try {
    profile.getString("missing");
    check(false, "absent key throws");
  } catch (const ElementNotFoundException& e) {
    std::cout << e.what() << '\n';
  }

  // Values of several kinds, ordered kind first, as map keys.
  std::map<Value, std::string, Value::Comparator> byKey;
  byKey[Value(42)] = "an int";
  byKey[Value("text")] = "a string";
  byKey[Value(Time(0))] = "a time";
  byKey[Value(profile)] = "a JSON object";
  for (const auto& [key, what] : byKey) std::cout << key << " -> " << what << '\n';
  check(byKey.begin()->first == Value(42), "ints sort first");

  Value count(7LL);
  static_cast<long long&>(count) += 1;  // exact kind only
  check(static_cast<long long>(count) == 8, "typed reference");
  try {
    (void)static_cast<int&>(count);
    check(false, "wrong kind throws");
  } catch (const ValueTypeMistmatchException& e) {
    std::cout << e.what() << '\n';
  }
  check(Value(2.5).toString() == "2.500000", "real text");

  return failures == 0 ? 0 : 1;
}
