// The C++ blocks of README.md, compiled from the README's own text (the
// build takes them out, tests/readme/ExtractCode.cmake) and run: the values
// block for the results its comments promise, and the client block against
// the local test sync service over real sockets, where its write must reach
// the service, also when the same code runs again as a restarted
// application would.
//
// Each block is the body of a function here. The names the client block
// takes from its surroundings are the parameters: httpAddress, pushAddress
// (the service's addresses) and token (the user's OAuth access token).
#include "block1.head.inc"
#include "block2.head.inc"

#include <gtest/gtest.h>

#include <string>

#include "support/ClientFixture.h"

namespace {

struct ValuesSeen {
  std::string text;
  long long count = 0;
  bool before = false;
  std::string back;
};

ValuesSeen runValuesBlock() {
#include "block1.body.inc"
  return ValuesSeen{text, count, before, back.toJsonString()};
}

// What the client block left behind, read where it ends.
struct ClientSeen {
  bool reachedEnd = false;
  tesslet::Datatype::ErrorCode error = tesslet::Datatype::OK;
  int value = 0;
};

void runClientBlock(const std::string& httpAddress, const std::string& pushAddress,
                    const std::string& token, ClientSeen& seen) {
#include "block2.body.inc"
  seen.reachedEnd = true;
  seen.error = error;
  seen.value = visits->getValue();
}

TEST(ReadmeTest, ValuesBlockGivesWhatItsCommentsSay) {
  const ValuesSeen seen = runValuesBlock();
  EXPECT_EQ(seen.text, R"({"name":"Ada","tags":[1,2]})");
  EXPECT_EQ(seen.count, 7);
  EXPECT_TRUE(seen.before);
  EXPECT_EQ(seen.back, seen.text);
}

class ReadmeClientTest : public tesslet_test::ClientFixture {};

// The block's write is taken (its code is OK) and reaches the service: a
// client of its own attaches the counter and reads it. Run a second time,
// as an application that starts again, the block loads its client and its
// counter from the database and adds to what is there.
TEST_F(ReadmeClientTest, ClientBlockWriteReachesTheService) {
  for (int run = 1; run <= 2; ++run) {
    ClientSeen seen;
    runClientBlock(service_->baseUrl(), service_->pushBaseUrl(), tesslet_test::kOAuthToken, seen);
    ASSERT_TRUE(seen.reachedEnd) << "run " << run;
    EXPECT_EQ(seen.error, tesslet::Datatype::OK) << "run " << run;
    EXPECT_EQ(seen.value, run);
  }

  auto other = client("other-client", nullptr, "workspace");  // the block's workspace
  ASSERT_EQ(other->openAndWait(), tesslet::ClientResult::OK);
  tesslet::Datatype::ErrorCode error = tesslet::Datatype::OK;
  auto visits = tesslet::IntCounter::getInstance(other, "visits", error);
  ASSERT_TRUE(visits) << error;
  ASSERT_TRUE(visits->attach());
  ASSERT_EQ(other->syncAndWait(), tesslet::SyncResult::OK);
  EXPECT_EQ(visits->getState(), tesslet::DatatypeState::ATTACHED);
  EXPECT_EQ(visits->getValue(), 2);
}

}  // namespace
