// DatatypeKinds: one table of every datatype kind for tests that run the
// same steps over all of them (restarts, convergence): its key, type number
// and TypeInfo, a stored write and a text of its state to compare replicas
// by.
#pragma once

#include <gtest/gtest.h>
#include <tesslet/Array.h>
#include <tesslet/IntCounter.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>
#include <tesslet/RealCounter.h>
#include <tesslet/Variable.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/TypeInfo.h"

namespace tesslet_test {

// One datatype kind: its key in these tests, type number and TypeInfo, its
// n-th stored write (expected to answer OK) and a text of its state.
struct Kind {
  const char* key;
  int type;
  tesslet::TypeInfo typeInfo;
  std::function<void(tesslet::Datatype&, int n)> write;  // the n-th write, stored
  std::function<std::string(const tesslet::Datatype&)> text;
};

inline void expectOk(tesslet::Datatype::ErrorCode code) {
  EXPECT_EQ(code, tesslet::Datatype::OK);
}

inline std::string joined(
    const std::function<void(const std::function<void(const tesslet::Value&)>&)>& each) {
  std::string text;
  each([&](const tesslet::Value& value) { text += value.toString() + ","; });
  return text;
}

// Every kind: counter, real, map, list, variable and array.
inline const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"counter", tesslet::IntCounter::TYPE_NUM, tesslet::TypeInfo(),
       [](tesslet::Datatype& d, int n) {
         tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
         static_cast<tesslet::IntCounter&>(d).increase(n, code);
         expectOk(code);
       },
       [](const tesslet::Datatype& d) {
         return std::to_string(static_cast<const tesslet::IntCounter&>(d).getValue());
       }},
      {"real", tesslet::RealCounter::TYPE_NUM, tesslet::TypeInfo(),
       [](tesslet::Datatype& d, int n) {
         tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
         static_cast<tesslet::RealCounter&>(d).increase(n * 0.5, code);
         expectOk(code);
       },
       [](const tesslet::Datatype& d) {
         return std::to_string(static_cast<const tesslet::RealCounter&>(d).getValue());
       }},
      {"map", tesslet::BaseMap::TYPE_NUM,
       tesslet::Map<std::string, int>("prototype").getImpl()->getTypeInfo(),
       [](tesslet::Datatype& d, int n) {
         expectOk(static_cast<tesslet::BaseMap&>(d).put(tesslet::Value("k" + std::to_string(n % 3)),
                                                        tesslet::Value(n)));
       },
       [](const tesslet::Datatype& d) {
         std::string text;
         static_cast<const tesslet::BaseMap&>(d).forEach(
             [&](const tesslet::Value& k, const tesslet::Value& v) {
               text += k.toString() + "=" + v.toString() + ",";
             });
         return text;
       }},
      {"list", tesslet::BaseList::TYPE_NUM, tesslet::TypeInfo(std::int8_t{5}),
       [](tesslet::Datatype& d, int n) {
         tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
         static_cast<tesslet::BaseList&>(d).pushBack(tesslet::Value("v" + std::to_string(n)), code);
         expectOk(code);
       },
       [](const tesslet::Datatype& d) {
         return joined(
             [&](const auto& fn) { static_cast<const tesslet::BaseList&>(d).forEach(fn); });
       }},
      {"variable", tesslet::BaseVariable::TYPE_NUM, tesslet::TypeInfo(std::int8_t{2}),
       [](tesslet::Datatype& d, int n) {
         tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
         static_cast<tesslet::BaseVariable&>(d).set(tesslet::Value(n), code);
         expectOk(code);
       },
       [](const tesslet::Datatype& d) {
         return static_cast<const tesslet::BaseVariable&>(d).get().toString();
       }},
      {"array", tesslet::BaseArray::TYPE_NUM, tesslet::TypeInfo(std::int8_t{2}, std::uint64_t{4}),
       [](tesslet::Datatype& d, int n) {
         tesslet::Datatype::ErrorCode code = tesslet::Datatype::OK;
         static_cast<tesslet::BaseArray&>(d).set(n % 4, tesslet::Value(n), code);
         expectOk(code);
       },
       [](const tesslet::Datatype& d) {
         return joined(
             [&](const auto& fn) { static_cast<const tesslet::BaseArray&>(d).forEach(fn); });
       }},
  };
  return all;
}

}  // namespace tesslet_test
