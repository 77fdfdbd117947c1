// ReplicaScript: drives several replicas of one datatype key through a
// LoopbackService (real packed request and reply units) by a short script,
// for convergence tests of last-writer-wins datatypes.
//
// Replica i is named by the letter 'A' + i and has client number i + 1; all
// act for one user who owns the datatype. Replica A creates it, the others
// attach (attachAll). A script is a list of tokens separated by spaces:
//   "A", "B3", ...  an uppercase letter: that replica writes; the rest of
//                   the token is handed to the write function as its argument
//   "a", "b", ...   a lowercase letter: that replica syncs once
// settle() then lets every replica sync, in order, until nothing is left to
// exchange, so all have seen every operation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeDatatypeHelper.h"
#include "LoopbackService.h"
#include "core/UUID.h"
#include "engine/DatatypeImpl.h"
#include "engine/DatatypeProperty.h"

namespace tesslet_test {

template <typename T>
class ReplicaScript {
 public:
  // write(datatype, replica index, argument, running number of the write).
  using Write = std::function<void(T& datatype, int replica, const std::string& argument, int n)>;

  // make() gives a new, unwired datatype for the key.
  ReplicaScript(int count, const std::function<std::shared_ptr<T>()>& make) {
    for (int i = 0; i < count; ++i) {
      datatypes_.push_back(make());
      helpers_.push_back(std::make_shared<FakeDatatypeHelper>(user_));
      tesslet::DatatypeImpl* impl = datatypes_.back()->getImpl();
      impl->updateClientNum(i + 1);
      impl->setHelper(helpers_.back());
      impl->setDatatypeId(i + 1);
      impl->setProperty(tesslet::DatatypeProperty(user_));
    }
  }

  int size() const { return static_cast<int>(datatypes_.size()); }
  T& operator[](int i) { return *datatypes_[static_cast<std::size_t>(i)]; }
  FakeDatatypeHelper& helper(int i) { return *helpers_[static_cast<std::size_t>(i)]; }
  LoopbackService& service() { return service_; }

  void attachAll() {
    ASSERT_TRUE(datatypes_[0]->create(tesslet::Permission::READ_WRITE));
    ASSERT_TRUE(sync(0));
    for (int i = 1; i < size(); ++i) {
      ASSERT_TRUE(datatypes_[static_cast<std::size_t>(i)]->attach());
      ASSERT_TRUE(sync(i));
    }
  }

  // False when a reply was refused.
  bool sync(int i) {
    return service_.sync(*datatypes_[static_cast<std::size_t>(i)]->getImpl()).value_or(true);
  }

  void run(const std::string& script, const Write& write) {
    std::istringstream tokens(script);
    std::string token;
    int n = 0;
    while (tokens >> token) {
      const char who = token[0];
      if (who >= 'A' && who < 'A' + size()) {
        write(*datatypes_[static_cast<std::size_t>(who - 'A')], who - 'A', token.substr(1), n++);
      } else if (who >= 'a' && who < 'a' + size()) {
        ASSERT_TRUE(sync(who - 'a')) << token;
      } else {
        FAIL() << "bad token " << token;
      }
    }
  }

  void settle() {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < size(); ++i) ASSERT_TRUE(sync(i));
    }
  }

  // Every operation any replica stored, in no particular order.
  tesslet::OperationList allStored() const {
    tesslet::OperationList all;
    for (const auto& helper : helpers_) {
      for (const auto& operation : helper->storedOperations()) all.push_back(operation);
    }
    return all;
  }

 private:
  tesslet::UUID user_ = tesslet::UUID(7, 7);
  LoopbackService service_;
  std::vector<std::shared_ptr<T>> datatypes_;
  std::vector<std::shared_ptr<FakeDatatypeHelper>> helpers_;
};

}  // namespace tesslet_test
