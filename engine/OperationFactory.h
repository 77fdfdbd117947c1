// OperationFactory: the process-wide table from operation type number to the
// function that rebuilds an operation from its body bytes
// (Operation::createOperation reads records through it).
//
// Operation source files fill it while the library is loaded, each with one
// static OperationRegisterer<Op> per class. The table is built on first use
// (getInstance), so registration does not depend on the order in which
// translation units are initialised; it is filled single-threaded during
// static initialisation and only read afterwards, so it needs no lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationFactory {
 public:
  using Creator = std::function<std::shared_ptr<Operation>(const std::vector<char>& body)>;

  static OperationFactory& getInstance();

  OperationFactory(const OperationFactory&) = delete;
  OperationFactory& operator=(const OperationFactory&) = delete;

  // Keeps the first creator of a number; an empty creator is not entered.
  void add(int typeNum, Creator creator);
  // The creator, or an empty one when the number is not registered.
  Creator find(int typeNum) const;
  // The same without copying it; null when the number is not registered.
  // Creators are entered while the library loads and never change after.
  const Creator* findCreator(int typeNum) const;
  // The registered numbers, ascending.
  std::vector<int> typeNums() const;

 private:
  OperationFactory() = default;

  std::map<int, Creator> creators_;
  // The creators of the numbers a record's type byte can hold (-128..127),
  // by number + 128, so a record finds its creator without a search.
  std::array<const Creator*, 256> byByte_{};
};

// Enters Op::create under Op::TYPE_NUM when constructed.
template <typename Op>
class OperationRegisterer {
 public:
  OperationRegisterer() { OperationFactory::getInstance().add(Op::TYPE_NUM, &Op::create); }
};

}  // namespace tesslet
