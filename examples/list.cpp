// Lists from an application's side, through the installed headers and the
// shared library only. Without a client a list keeps its changes in memory;
// positions, removals, the bulk operations and the result codes behave as
// for a synchronised one.
#include <tesslet/tesslet.h>

#include <iostream>
#include <list>
#include <memory>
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

  auto todo = std::make_shared<List<std::string>>("todo");
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  todo->pushBack("write", code);
  check(code == Datatype::OK, "pushBack");
  todo->pushFront("plan", code);
  todo->pushAll({"test", "ship"}, code);  // one change for both
  todo->insert(2, "review", code);
  check(todo->size() == 5, "five items");
  check(todo->get(2) == Value("review"), "insert at a live position");

  // Out of range: refused, nothing changes.
  todo->insert(99, "never", code);
  check(code != Datatype::OK && todo->size() == 5, "insert past the end is refused");
  check(todo->get(99).isNull(), "get past the end gives a void value");

  check(todo->popFront(code) == Value("plan"), "popFront returns the removed value");
  todo->popAll({"test", "absent"}, code);
  check(!todo->contains("test") && todo->containsAll({"write", "ship"}), "popAll");

  std::string line;
  todo->forEach(
      [&line](const Value& item) { line += static_cast<const std::string&>(item) + ' '; });
  check(line == "write review ship ", "forEach in order");

  // A list of any values, compared with another by its live values.
  auto mixed = std::make_shared<List<Value>>("mixed");
  mixed->pushAll({Value("write"), Value("review"), Value("ship")}, code);
  check(mixed->equals(*todo), "equal live values");
  mixed->pushBack(42, code);
  check(!mixed->equals(*todo), "different lengths");

  todo->clear(code);
  check(todo->empty() && todo->front().isNull(), "clear");
  Value nothing = todo->popBack(code);
  check(nothing.isNull(), "popBack on an empty list");

  std::cout << mixed->toString() << '\n';
  std::cout << "available: " << mixed->getAvailableSpace() << " bytes\n";
  return failures == 0 ? 0 : 1;
}
