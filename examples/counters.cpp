// Counters from an application's side, through the installed headers and
// the shared library only. Without a client a counter keeps its changes in
// memory; the arithmetic, the delta rule and the callbacks' types are the
// same as for a synchronised one.
#include <tesslet/tesslet.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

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

  // An integer counter: every write is one additive delta.
  auto visits = std::make_shared<IntCounter>("visits", 10);
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  check(visits->increase(5, code) == 15 && code == Datatype::OK, "increase");
  check(visits->multiply(2) == 30, "multiply records the difference it makes");
  check(visits->divide(4) == 7, "division truncates toward zero");
  check(visits->decrease(8) == -1, "decrease");
  try {
    visits->divide(0);
    check(false, "divide by zero throws");
  } catch (const std::runtime_error&) {
  }
  check(visits->getValue() == -1, "a refused division changes nothing");
  check(visits->getState() == DatatypeState::UNDEFINED, "not created through a client");
  check(std::string(visits->getStateAsString()) == "UNDEFINED", "state name");

  // Callbacks are set with the counter's own parameter types.
  visits->setStateChangeCallback([](std::shared_ptr<StateChangeParam<IntCounter>> param) {
    std::cout << param->getDatatype()->getKey() << ": " << param->getResultAsString() << '\n';
  });
  visits->setUpdateCallback(nullptr);

  // A real counter; exactly representable deltas add exactly everywhere.
  RealCounter balance("balance", 1.5);
  balance.increase(0.25);
  balance.multiply(2.0);
  check(balance.getValue() == 3.5, "real counter");
  check(std::isnan(RealCounter("n", 1.0).divide(std::nan(""))), "NaN divisor");

  std::cout << visits->toString() << '\n' << balance.toString() << '\n';
  return failures == 0 ? 0 : 1;
}
