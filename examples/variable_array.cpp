// Variables and arrays from an application's side, through the installed
// headers and the shared library only. Without a client they keep their
// changes in memory; the API, the result codes and the index checks are the
// same as for synchronised ones.
#include <tesslet/tesslet.h>

#include <iostream>
#include <memory>
#include <stdexcept>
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
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;

  // A variable holds one value; every write replaces it.
  auto title = std::make_shared<Variable<std::string>>("title");
  check(title->get().isNull(), "a new variable is void");
  title->set(Value("Draft"), code);
  check(code == Datatype::OK, "set");
  title->set(Value("Final"), code);
  const std::string text = title->get();
  check(text == "Final", "the last write wins locally");

  // Any Value may be written to a variable of Value.
  Variable<Value> anything("anything");
  anything.set(Value(Time(1700000000000LL)), code);
  check(anything.get().isTime(), "a time in a Value variable");

  // An array has a fixed number of slots, each its own register.
  auto scores = std::make_shared<Array<int>>("scores", 4);
  check(scores->size() == 4, "size");
  scores->set(0, Value(10), code);
  scores->set(3, Value(40), code);
  check(code == Datatype::OK, "set a slot");
  check((*scores)[3] == Value(40) && scores->get(1).isNull(), "read slots");
  check(scores->getContentSize() == 8, "two ints of four bytes");
  check(scores->getAvailableSpace() == Config::getMaxDatatypeSize() - 8, "available space");

  int written = 0;
  scores->forEach([&written](const Value& value) { written += value.isNull() ? 0 : 1; });
  check(written == 2, "forEach visits every slot");

  try {
    scores->set(4, Value(50), code);
    check(false, "an index outside the slots throws");
  } catch (const std::out_of_range& e) {
    check(std::string(e.what()) == "Range: 0 ~ 4", "the range in the message");
  }
  check(BaseArray::isValidSize(1024) && !BaseArray::isValidSize(0), "valid sizes");

  std::cout << title->toString() << '\n' << scores->toString() << '\n';
  return failures == 0 ? 0 : 1;
}
