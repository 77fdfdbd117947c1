// Fuzz target: variable bytes. The input is read as a VariableSet body and
// as variable snapshot bytes. Whatever reads must pack to bytes that read
// back to the same packed form, and a body applied to a new variable must
// follow the newer-timestamp rule.
#include <tesslet/TessletException.h>
#include <tesslet/Variable.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "core/Unpacker.h"
#include "datatypes/OperationVariableSet.h"
#include "datatypes/VariableImpl.h"

TESSLET_FUZZ_QUIET_INIT;

namespace {

using tesslet_fuzz::check;

void asBody(const std::vector<char>& input) {
  const auto operation = tesslet_fuzz::readBody(
      [](const std::vector<char>& bytes) { return tesslet::OperationVariableSet::create(bytes); },
      input);

  tesslet::Variable<tesslet::Value> variable("f");
  auto* impl = static_cast<tesslet::VariableImpl*>(variable.getImpl());
  const bool taken = operation->apply(impl, nullptr);
  check(taken == (operation->getTimestamp() != tesslet::Timestamp::minTimestamp()));
  if (taken) check(tesslet::Value::compare(variable.get(), operation->getValue()) == 0);
  variable.toString();
}

void asSnapshot(const std::vector<char>& input) {
  tesslet::Variable<tesslet::Value> variable("s");
  variable.getImpl()->setSnapshot(input, nullptr, true);
  const std::vector<char> once = variable.getImpl()->doPackSnapshot();
  tesslet::Variable<tesslet::Value> again("t");
  again.getImpl()->setSnapshot(once, nullptr, false);
  check(again.getImpl()->doPackSnapshot() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<char> input = tesslet_fuzz::toBytes(data, size);
  tesslet_fuzz::attempt([&] { asBody(input); });
  tesslet_fuzz::attempt([&] { asSnapshot(input); });
  return 0;
}
