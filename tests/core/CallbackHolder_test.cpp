// util::CallbackHolder: an unset callback runs nothing, invoke runs the
// latest callback on another thread with copies of the arguments, a
// callback may set and invoke its own holder, and one that throws is logged
// rather than ending the process.
#include "core/CallbackHolder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tesslet::util {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

TEST(CallbackHolderTest, InvokeWithoutCallbackDoesNothing) {
  CallbackHolder<std::function<void(int)>> holder;
  holder.invoke(1);
  holder.setCallback(nullptr);
  holder.invoke(2);
}

TEST(CallbackHolderTest, InvokeRunsTheLatestCallbackOnAnotherThread) {
  CallbackHolder<std::function<void(std::string, int)>> holder;
  auto promise = std::make_shared<std::promise<std::string>>();
  holder.setCallback([](std::string, int) { ADD_FAILURE() << "replaced callback ran"; });
  holder.setCallback([promise, caller = std::this_thread::get_id()](std::string text, int n) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    promise->set_value(text + std::to_string(n));
  });
  {
    std::string argument = "value ";
    holder.invoke(argument, 7);
  }  // the argument went by copy
  auto result = promise->get_future();
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), "value 7");
}

TEST(CallbackHolderTest, ACallbackMayUseItsOwnHolder) {
  auto holder = std::make_shared<CallbackHolder<std::function<void(int)>>>();
  auto done = std::make_shared<std::promise<int>>();
  holder->setCallback([holder, done](int n) {
    holder->setCallback([done](int m) { done->set_value(m); });
    holder->invoke(n + 1);
  });
  holder->invoke(1);
  auto result = done->get_future();
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), 2);
  holder->setCallback(nullptr);  // drops the cycle through the first callback
}

TEST(CallbackHolderTest, ACallbackThatThrowsIsLoggedAndGoesNoFurther) {
  tesslet_test::LogCapture capture;
  CallbackHolder<std::function<void(int)>> holder;
  auto done = std::make_shared<std::promise<int>>();
  holder.setCallback([](int n) {
    if (n == 1) throw std::runtime_error("callback one failed");
    throw 42;
  });
  holder.invoke(1);
  holder.invoke(2);
  EXPECT_TRUE(tesslet_test::eventually([&] {
    const std::string log = tesslet_test::readFile(capture.logFile());
    return log.find("an application callback threw: callback one failed") != std::string::npos &&
           log.find("an application callback threw\n") != std::string::npos;
  }));
  // The process lives on, and so does the holder.
  holder.setCallback([done](int n) { done->set_value(n); });
  holder.invoke(3);
  auto result = done->get_future();
  ASSERT_EQ(result.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(result.get(), 3);
}

}  // namespace
}  // namespace tesslet::util
