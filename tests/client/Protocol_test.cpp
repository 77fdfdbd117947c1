// Protocol messages: the frames of the fixed examples byte for byte, every
// kind read back, the type numbers outside the table, the two result
// mappings, the trace line of pack, and frames that are short, lie about
// their length or count, or are damaged anywhere.
#include "client/Protocol.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "core/BytePacker.h"
#include "core/Packer.h"
#include "core/SystemInfo.h"
#include "engine/OperationError.h"
#include "support/DecoderChecks.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;

// Within each half the bytes rise by one, and no byte value occurs twice in the two UUIDs, so
// swapped halves, reversed bytes or a client UUID read where the user UUID belongs fail a
// comparison.
const UUID kClientUuid(0x0102030405060708LL, 0x1112131415161718LL);
const UUID kUserUuid(0x2122232425262728LL, 0x3132333435363738LL);

// Cuts off the header, which is two shorts and two ints, 2 + 2 + 4 + 4 = 12 bytes. The frame must
// hold at least those 12 bytes, since an iterator past the end would be undefined.
std::vector<char> bodyOf(const std::vector<char>& frame) {
  return std::vector<char>(frame.begin() + 12, frame.end());
}

// A frame with the given header fields around body.
std::vector<char> frameOf(int version, int type, int clientNum, const std::vector<char>& body) {
  BytePacker header;
  // Version and type are narrowed to 16 bits, so a type of -1 goes out as ff ff.
  header.writeShort(static_cast<std::int16_t>(version));
  header.writeShort(static_cast<std::int16_t>(type));
  header.writeInt(clientNum);
  // The length is taken from the body itself, so a frame made here agrees with its header. Frames
  // with a false length are spelled out byte by byte in the decoding tests.
  header.writeInt(static_cast<std::int32_t>(body.size()));
  return concat(header.finish(), body);
}

// Builds a unit whose queue holds one error operation and which carries FLAG_ERROR. UUID,
// operation id and check point are the same on each call, so two such units differ only in key and
// code.
OperationQueuePack unitWithError(const std::string& key, int code) {
  OperationQueue queue;
  auto error = std::make_shared<OperationError>(code);
  error->setOperationId(OperationId(0, 5, 3, 1));
  queue.put(error);
  return OperationQueuePack(UUID(7, 8), key, 5, 0, queue, CheckPoint(5, 1),
                            TypeInfo(std::int8_t{5}, std::int8_t{2}),
                            OperationQueuePack::FLAG_ERROR);
}

// Reads a frame and every operation of its units, turning UnknownProtocol
// (outside the exception family) into a decoding failure for the damage
// helper.
void decodeFrame(const std::vector<char>& frame) {
  try {
    const auto message = Protocol::unpack(frame);
    const std::vector<OperationQueuePack>* units = nullptr;
    if (const auto* pushPull = dynamic_cast<const PushPullMessage*>(message.get())) {
      units = &pushPull->getOperationQueuePacks();
    } else if (const auto* push = dynamic_cast<const ServerPushOnly*>(message.get())) {
      units = &push->getOperationQueuePacks();
    }
    if (units != nullptr) {
      for (const OperationQueuePack& unit : *units) unit.getOperationQueue();
    }
  } catch (const UnknownProtocol&) {
    throw DecodingException("unknown type");
  }
}

TEST(ProtocolFrameTest, DeactivateIsTheTwelveByteHeaderAlone) {
  const std::vector<char> frame = ClientDeactivate(7).pack();
  // Type 103 is 0x67 in bytes 2 and 3. The client number 7 and the body length 0 follow, four
  // bytes each with the high byte first.
  EXPECT_EQ(hex(frame), "00 01 00 67 00 00 00 07 00 00 00 00");
  const auto back = Protocol::unpack(frame);
  EXPECT_EQ(back->getType(), 103);
  EXPECT_EQ(back->getClientNum(), 7);
  EXPECT_STREQ(back->getName(), "ClientDeactivate");
  // The path cannot be derived from the class name: the class says Deactivate, the path
  // inactivate.
  EXPECT_EQ(back->getPath(), "clients/inactivate");
  // Its body is ignored, whatever it holds.
  EXPECT_EQ(Protocol::unpack(frameOf(1, 103, 7, bytes({0xc1, 0xc1})))->getType(), 103);
}

TEST(ProtocolFrameTest, CreateRequestCarriesUnregisteredNumberUuidSyncTypeAndSystemInfo) {
  const std::string info = system_info::getSystemInfoAsJsonString();
  // The expected bytes below use the string head 0xda with a two-byte length. MessagePack puts
  // strings under 32 bytes behind a one-byte head, and a length above 65535 does not fit two
  // bytes, so the comparison only holds between these bounds.
  ASSERT_GE(info.size(), 32u);
  ASSERT_LE(info.size(), 65535u);
  const ClientCreateRequest request(kClientUuid, ClientCreateRequest::SYNC_TYPE, info);
  const std::vector<char> frame = request.pack();

  // 0x65 is type 101, and 80 00 00 00 is INT_MIN, the number of an unregistered client. The last
  // four header bytes are left out because the body length varies with the system info of the
  // machine.
  EXPECT_EQ(hex(std::vector<char>(frame.begin(), frame.begin() + 8)), "00 01 00 65 80 00 00 00");
  // c4 10 announces 16 bytes of binary data, the UUID. The sync type 2 after it is a single byte.
  std::vector<char> expected = bytes({0xc4, 0x10});
  const std::string uuid = kClientUuid.getBytes();
  expected.insert(expected.end(), uuid.begin(), uuid.end());
  expected.push_back(0x02);
  // The string length goes high byte first: 300 bytes of system info would give da 01 2c.
  expected = concat(expected, bytes({0xda, static_cast<int>(info.size() >> 8),
                                     static_cast<int>(info.size() & 0xff)}));
  expected.insert(expected.end(), info.begin(), info.end());
  EXPECT_EQ(hex(bodyOf(frame)), hex(expected));

  // The dynamic cast gives null if the type number led to another class, and the assertion then
  // ends the test before the pointer is used.
  const auto back = std::dynamic_pointer_cast<ClientCreateRequest>(Protocol::unpack(frame));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getClientUuid(), kClientUuid);
  EXPECT_EQ(back->getSyncType(), 2);
  EXPECT_EQ(back->getSystemInfo(), info);
  EXPECT_EQ(back->getPath(), "clients/create");

  // Whatever number the frame claims, a registration request is unregistered.
  const auto claimed = Protocol::unpack(frameOf(1, 101, 5, bodyOf(frame)));
  EXPECT_EQ(claimed->getClientNum(), INT_MIN);
}

TEST(ProtocolFrameTest, EmptyPushPullRequestBodyIsIdAndZeroCount) {
  const std::vector<char> frame = ClientPushPullRequest(9, 1, {}).pack();
  EXPECT_EQ(hex(bodyOf(frame)), "01 00");
  const auto back = std::dynamic_pointer_cast<ClientPushPullRequest>(Protocol::unpack(frame));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getPushPullId(), 1);
  EXPECT_TRUE(back->getOperationQueuePacks().empty());
  EXPECT_EQ(back->getPath(), "clients/pushpull");
  // A negative count reads as no units.
  EXPECT_TRUE(std::static_pointer_cast<ClientPushPullRequest>(
                  Protocol::unpack(frameOf(1, 301, 9, bytes({0x01, 0xff}))))
                  ->getOperationQueuePacks()
                  .empty());
}

TEST(ProtocolFrameTest, EveryKindReadsBackToTheSameFrame) {
  const std::vector<OperationQueuePack> units = {unitWithError("a", -11), unitWithError("b", -1)};
  // The client numbers include a negative one and 0x1000001, which has bits set in both its
  // highest and its lowest byte, so a number cut to fewer bytes or read without its sign is
  // noticed.
  const std::vector<std::shared_ptr<Protocol>> messages = {
      std::make_shared<ClientCreateRequest>(kClientUuid, 2, R"({"os":"x"})"),
      std::make_shared<ClientCreateReply>(0x1000001, 1, 1700000000123LL, kUserUuid),
      std::make_shared<ClientActivate>(42, kClientUuid, 2, kUserUuid),
      std::make_shared<ClientActivateReply>(42, -3),
      std::make_shared<ClientDeactivate>(-5),
      std::make_shared<ClientPushPullRequest>(42, 77, units),
      std::make_shared<ClientPushPullReply>(42, 77, units),
      std::make_shared<ServerPushOnly>(42, units),
  };
  // Matched to messages by index, so the two lists must keep the same order. Requests name a path;
  // replies and the server push have an empty one.
  const std::vector<std::string> paths = {"clients/create",
                                          "",
                                          "clients/activate",
                                          "",
                                          "clients/inactivate",
                                          "clients/pushpull",
                                          "",
                                          ""};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]->getName());
    const std::vector<char> frame = messages[i]->pack();
    const auto back = Protocol::unpack(frame);
    EXPECT_EQ(back->getType(), messages[i]->getType());
    EXPECT_EQ(back->getClientNum(), messages[i]->getClientNum());
    EXPECT_STREQ(back->getProtocolName(), messages[i]->getProtocolName());
    EXPECT_EQ(back->getPath(), paths[i]);
    // Packing the message again compares the written fields at once, including those that have no
    // check of their own here: a field lost or misread by unpack changes the second frame.
    EXPECT_EQ(hex(back->pack()), hex(frame));
  }
  // Equal frames do not show that the getters return the right values or that the units keep their
  // order, so some values are also checked directly.
  const auto reply = std::static_pointer_cast<ClientPushPullReply>(
      Protocol::unpack(ClientPushPullReply(42, 77, units).pack()));
  ASSERT_EQ(reply->getOperationQueuePacks().size(), 2u);
  EXPECT_EQ(reply->getOperationQueuePacks()[0].getKey(), "a");
  EXPECT_EQ(reply->getOperationQueuePacks()[1].getKey(), "b");
  // The creation time is larger than 32 bits can hold, so reading it as an int would change it.
  const auto created = std::static_pointer_cast<ClientCreateReply>(
      Protocol::unpack(ClientCreateReply(0x1000001, 1, 1700000000123LL, kUserUuid).pack()));
  EXPECT_EQ(created->getClientNum(), 0x1000001);
  EXPECT_EQ(created->getCreationTime(), 1700000000123LL);
  EXPECT_EQ(created->getUserUuid(), kUserUuid);
}

TEST(ProtocolFrameTest, UnitsReadInPlaceKeepTheirFrameAlive) {
  const std::vector<char> frame =
      ClientPushPullReply(42, 77, {unitWithError("a", -11), unitWithError("b", -4)}).pack();
  auto owner = std::make_shared<const std::vector<char>>(frame);
  const auto message = Protocol::unpack(owner->data(), owner->size(), owner);
  EXPECT_EQ(owner.use_count(), 3);  // one share for each unit's operations
  owner.reset();  // the units now hold the only shares of the frame
  const auto& units = static_cast<const ClientPushPullReply&>(*message).getOperationQueuePacks();
  ASSERT_EQ(units.size(), 2u);
  OperationQueuePack applied = units[1];
  ASSERT_EQ(applied.getOperationQueue().size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<OperationError>(applied.getOperationQueue().peek())->getCode(),
            -4);
  EXPECT_EQ(hex(message->pack()), hex(frame));
}

TEST(ProtocolFrameTest, VersionIsIgnoredAndTrailingBytesToo) {
  const std::vector<char> frame = ClientActivateReply(3, -4).pack();
  std::vector<char> version2 = frame;
  // Byte 1 is the low byte of the version, so the frame now claims version 2 and is otherwise
  // unchanged.
  version2[1] = 2;
  const auto back = std::static_pointer_cast<ClientActivateReply>(Protocol::unpack(version2));
  EXPECT_EQ(back->getResult(), ClientResult::OWNER_NOT_MATCHED);
  EXPECT_EQ(back->getClientNum(), 3);
  // The length in the header still gives the old body size, so the two added bytes lie behind the
  // body.
  EXPECT_EQ(Protocol::unpack(concat(frame, bytes({0xde, 0xad})))->getType(), 1102);
}

TEST(ProtocolFrameTest, TypesOutsideTheTableAreUnknown) {
  // 104 and 1103 come directly after the known types 103 and 1102, so a range check in place of an
  // exact match would let them through.
  for (int type : {104, 201, 1103, 0, -1}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(Protocol::unpack(frameOf(1, type, 1, {})), UnknownProtocol);
  }
}

TEST(ProtocolFrameTest, ReplyResultsMapToClientResults) {
  // The two replies treat codes they do not know in opposite ways. For a create reply, whatever is
  // neither 1 nor -102 is INVALID_SYNC_AGENT; an activate reply fails only on -1 to -4 and counts
  // the other codes here as OK. Code 0 therefore refuses a creation but accepts an activation.
  const struct {
    int code;
    ClientResult create;
    ClientResult activate;
  } cases[] = {
      {1, ClientResult::OK, ClientResult::OK},
      {-102, ClientResult::OWNER_NOT_MATCHED, ClientResult::OK},
      {0, ClientResult::INVALID_SYNC_AGENT, ClientResult::OK},
      {-1, ClientResult::INVALID_SYNC_AGENT, ClientResult::INVALID_SYNC_AGENT},
      {2, ClientResult::INVALID_SYNC_AGENT, ClientResult::OK},
      {-2, ClientResult::INVALID_SYNC_AGENT, ClientResult::INVALID_CLIENT_UUID},
      {-3, ClientResult::INVALID_SYNC_AGENT, ClientResult::CLIENT_NUMBER_AND_UUID_DO_NOT_MATCH},
      {-4, ClientResult::INVALID_SYNC_AGENT, ClientResult::OWNER_NOT_MATCHED},
      {-5, ClientResult::INVALID_SYNC_AGENT, ClientResult::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The smallest code, -102, still fits the signed byte that the replies take.
    const auto code = static_cast<std::int8_t>(c.code);
    EXPECT_EQ(ClientCreateReply(1, code, 0, kUserUuid).getResult(), c.create);
    EXPECT_EQ(ClientActivateReply(1, code).getResult(), c.activate);
  }
  EXPECT_STREQ(getClientResultAsString(ClientResult::OWNER_NOT_MATCHED), "OWNER_NOT_MATCHED");
  EXPECT_STREQ(getClientResultAsString(ClientResult::NETWORK_ERROR), "NETWORK_ERROR");
  // The cast makes a value the function has no name for, which must give the fallback text.
  EXPECT_STREQ(getClientResultAsString(static_cast<ClientResult>(6)), "UNKNOWN_CLIENT_ERROR");
}

TEST(ProtocolFrameTest, PackLogsItsSizesAtTraceLevel) {
  tesslet_test::LogCapture capture;
  Config::setLogLevel(Config::LogLevel::trace);
  ClientDeactivate(7).pack();
  ClientPushPullRequest(9, 1, {}).pack();
  const auto lines = capture.logLines();
  // Looks for a part of a line, so whatever the logger puts before or after the message does not
  // matter.
  const auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("[7] encoded ClientDeactivate. body size/total size(0/12)"));
  // The body is the id 1 and the count 0, one byte each, and 2 + 12 header bytes make 14.
  EXPECT_TRUE(has("[9] encoded ClientPushPullRequest. body size/total size(2/14)"));
}

TEST(ProtocolDecodingTest, FramesThatLieAboutTheirSizeAreRefused) {
  const std::vector<char> unit = unitWithError("k", -1).pack();
  Packer oneUnit;
  // A push-pull body is the id, the count and then the units. Both numbers pack to one byte here,
  // so begin() + 2 below points at the unit itself. A server push body has no id, so putting 0x02
  // before that unit makes a push that claims two units.
  oneUnit.writeInt(1);
  oneUnit.writeInt(1);
  oneUnit.writeData(unit);
  const std::vector<char> oneUnitBody = oneUnit.finish();
  // The empty frame has no header at all. In the fourth frame, 0x044e is type 1102 with a claimed
  // length of 2 and only one byte behind it. In the push-pull body, ce starts a four-byte number
  // and 00 0f 42 40 is 1,000,000. The cut UUID announces 16 bytes with c4 10 and holds two.
  const std::vector<std::vector<char>> cases = {
      {},
      bytes({0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}),        // 11 bytes
      bytes({0x00, 0x01, 0x00, 0x67, 0x00, 0x00, 0x00, 0x07, 0xff, 0xff, 0xff, 0xff}),  // length -1
      bytes({0x00, 0x01, 0x04, 0x4e, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01}),
      // a push-pull body that claims 1,000,000 units
      frameOf(1, 1301, 4, bytes({0x01, 0xce, 0x00, 0x0f, 0x42, 0x40})),
      // a server push that claims two units and holds one
      frameOf(1, 401, 4,
              concat(bytes({0x02}), std::vector<char>(oneUnitBody.begin() + 2, oneUnitBody.end()))),
      // a create reply whose user UUID is cut short
      frameOf(1, 1101, 4, bytes({0x01, 0x00, 0xc4, 0x10, 0x01, 0x02})),
  };
  for (const auto& frame : cases) {
    SCOPED_TRACE(hex(frame));
    // The frames that get as far as a type carry a known one, so the refusal must be a
    // DecodingException and not UnknownProtocol.
    EXPECT_THROW(Protocol::unpack(frame), DecodingException);
  }
}

TEST(ProtocolDecodingTest, DamagedFramesOfEveryKindAreRefusedCleanly) {
  const std::vector<std::shared_ptr<Protocol>> messages = {
      std::make_shared<ClientCreateRequest>(kClientUuid, 2, "{}"),
      std::make_shared<ClientCreateReply>(1, 1, 99, kUserUuid),
      std::make_shared<ClientActivate>(1, kClientUuid, 2, kUserUuid),
      std::make_shared<ClientActivateReply>(1, 1),
      std::make_shared<ClientPushPullReply>(
          1, 2, std::vector<OperationQueuePack>{unitWithError("k", -1)}),
      std::make_shared<ServerPushOnly>(1, std::vector<OperationQueuePack>{unitWithError("k", -1)}),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message->getName());
    // The result must be above zero, so a run in which the helper counted nothing does not pass.
    EXPECT_GT(tesslet_test::expectDamageRefusedCleanly(message->pack(), decodeFrame), 0);
  }
}

}  // namespace
}  // namespace tesslet
