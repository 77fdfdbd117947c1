// Access control and datatype properties: the permission check, entry and
// config merging, hasPermission's order, the accounted size, both byte forms
// (pinned to their bytes) and how the readers take damaged input.
#include "engine/DatatypeProperty.h"

#include <gtest/gtest.h>

#include <climits>

#include "core/BytePacker.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "support/DecoderChecks.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;

const UUID kAlice(1, 1);
const UUID kBob(2, 2);
// The negative first half makes kCarol sort ahead of kBob, which the round-trip test relies on
// when it reads the packed entries in order.
const UUID kCarol(-3, 3);

// Two calls with the same Lamport value but different clients give different timestamps, which the
// merge test uses for changes made at the same time.
Timestamp at(long long lamport, int client = 1) {
  return Timestamp(lamport, client);
}

// Default properties get an owner that no test can predict, so expected bytes have to be built
// from the owner the object reports.
std::vector<char> uuidBytes(const UUID& uuid) {
  Packer packer;
  packer.writeUuid(uuid);
  return packer.finish();
}

// Property bytes with the given lists, written field by field the way the
// service would send them (the library never fills the second list itself).
std::vector<char> propertyBytes(const UUID& owner, const ACL& userAcl, const ACL& secondAcl) {
  Packer packer;
  packer.writeUuid(owner);
  // Byte 0 says that no public entry follows; with a 1 here the reader would take the next bytes
  // as an ACE.
  packer.writeByte(0);
  userAcl.pack(packer);
  secondAcl.pack(packer);
  // The config count closes the layout. It has to be written even when the config is empty,
  // because the reader expects a count for each of the three lists.
  packer.writeInt(0);
  return packer.finish();
}

ACL aclOf(std::initializer_list<std::pair<UUID, ACE>> entries) {
  ACL acl;
  for (const auto& [user, entry] : entries) acl.insertOrUpdate(user, entry);
  return acl;
}

// Plain ints let the table hold values outside the accepted set 0, 1 and 3. The check is no simple
// comparison: 3 does not satisfy a required 2, 2 does not even satisfy 2, and INT_MAX does not
// satisfy 0. Among accepted values the larger covers the smaller, so 3 passes for 1 but 1 fails
// for 3.
TEST(PermissionTest, CheckPermissionTable) {
  const struct {
    int granted, required;
    bool result;
  } cases[] = {
      {3, 2, false}, {2, 2, false},  {0, 0, true},   {1, 0, true},        {3, 0, true},
      {3, 4, false}, {3, -1, false}, {1, 1, true},   {0, 1, false},       {1, 3, false},
      {3, 3, true},  {3, 1, true},   {-1, 0, false}, {INT_MAX, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        checkPermission(static_cast<Permission>(c.granted), static_cast<Permission>(c.required)),
        c.result)
        << c.granted << " for " << c.required;
  }
}

TEST(AceTest, UpdateFollowsTimestampsAndTheUnsetFlag) {
  ACE unset;
  EXPECT_TRUE(unset.isUnset());
  EXPECT_FALSE(unset.update(ACE()));  // an unset entry never wins
  // Any set entry replaces an unset one, however old.
  EXPECT_TRUE(unset.update(ACE(Permission::READ, Timestamp::minTimestamp())));
  // The entry now counts as set although its timestamp is still the minimum one. The flag and the
  // timestamp are therefore separate facts, and neither can be derived from the other.
  EXPECT_FALSE(unset.isUnset());

  // Between set entries only a strictly later timestamp wins. Against 5, entries at 4 and 5 are
  // refused and leave the permission alone, while one at 6 is taken whole, permission and
  // timestamp together.
  ACE set(Permission::READ, at(5));
  EXPECT_FALSE(set.update(ACE(Permission::READ_WRITE, at(4))));  // older
  EXPECT_FALSE(set.update(ACE(Permission::READ_WRITE, at(5))));  // equal keeps the current
  EXPECT_EQ(set.getPermission(), Permission::READ);
  EXPECT_TRUE(set.update(ACE(Permission::READ_WRITE, at(6))));
  EXPECT_EQ(set, ACE(Permission::READ_WRITE, at(6)));
}

TEST(AceTest, PackedFormsOfAnEntry) {
  const ACE entry(Permission::READ_WRITE, Timestamp(-200, 7));
  Packer packer;
  entry.pack(packer);
  // Permission 3 comes first, then the Long as a marker d1 with the two bytes ff 38 (-200), then
  // client 7. Integers take the shortest form that fits, so the length of an entry varies with its
  // values.
  EXPECT_EQ(hex(packer.finish()), "03 d1 ff 38 07");
  Unpacker unpacker(packer.finish());
  const ACE back = ACE::create(unpacker);
  EXPECT_EQ(back, entry);
  EXPECT_FALSE(back.isUnset());

  BytePacker bytePacker;
  entry.pack(bytePacker);
  // The BytePacker form has no markers and fixed widths: one byte for the permission, eight for
  // the Long and four for the client, highest byte first, 13 bytes for any entry.
  EXPECT_EQ(hex(bytePacker.finish()), "03 ff ff ff ff ff ff ff 38 00 00 00 07");
  ByteUnpacker byteUnpacker(bytePacker.finish());
  EXPECT_EQ(ACE::create(byteUnpacker), entry);
  // Three bytes hold the permission and only two of the eight timestamp bytes, so the read has to
  // throw instead of returning a half-filled entry.
  ByteUnpacker truncated(bytes({3, 0, 0}));
  EXPECT_THROW(ACE::create(truncated), DecodingException);
}

// Config values follow the same strict rule as ACEs. With "100" stored at time 3, the writes at 3
// and 2 return false and change nothing, and the one at 4 replaces the value.
TEST(DatatypeConfigTest, EqualTimestampsKeepTheFirstValue) {
  DatatypeConfig config;
  EXPECT_TRUE(config.insertOrUpdate("maxHisSize", "100", at(3)));
  EXPECT_FALSE(config.insertOrUpdate("maxHisSize", "200", at(3)));
  EXPECT_FALSE(config.insertOrUpdate("maxHisSize", "300", at(2)));
  EXPECT_EQ(config.find("maxHisSize")->first, "100");
  EXPECT_TRUE(config.insertOrUpdate("maxHisSize", "400", at(4)));
  EXPECT_EQ(config.find("maxHisSize")->first, "400");
  // A missing key gives a null pointer, so callers must test the result before they read the value
  // or its timestamp through it.
  EXPECT_EQ(config.find("other"), nullptr);
}

TEST(DatatypePropertyTest, DefaultPropertyMatchesNobody) {
  const DatatypeProperty property;
  EXPECT_TRUE(property.getPublicAccess().isUnset());
  EXPECT_EQ(property.getPublicAccess().getPermission(), Permission::NONE);
  EXPECT_EQ(property.getPublicAccess().getTimestamp(), Timestamp::minTimestamp());
  EXPECT_FALSE(property.hasPermission(kAlice, Permission::READ));
  // Each default property here has an owner of its own, so two of them are not interchangeable and
  // no known user matches by accident.
  EXPECT_NE(DatatypeProperty().getOwner(), property.getOwner());
  // The owner's Uuid, Byte 0, and three empty counts.
  EXPECT_EQ(property.pack(), concat(uuidBytes(property.getOwner()), bytes({0, 0, 0, 0})));
}

// Access is granted as soon as one source allows it: the owner first, then the public entry and
// the lists. A low permission in one place therefore never takes away what another place grants.
TEST(DatatypePropertyTest, HasPermissionInOrder) {
  DatatypeProperty owned(kAlice);
  EXPECT_TRUE(owned.hasPermission(kAlice, Permission::READ_WRITE));
  // checkPermission refuses a required value of 2 whatever is granted, so this can only be true
  // because the owner is accepted before any permission is compared.
  EXPECT_TRUE(owned.hasPermission(kAlice, static_cast<Permission>(2)));  // the owner, always
  // The default public permission is NONE, which is enough for a request for NONE but not for
  // READ, even for a user who appears in no list.
  EXPECT_TRUE(owned.hasPermission(kBob, Permission::NONE));
  EXPECT_FALSE(owned.hasPermission(kBob, Permission::READ));

  owned.setPublicAccess(Permission::READ, at(1));
  EXPECT_TRUE(owned.hasPermission(kBob, Permission::READ));
  EXPECT_FALSE(owned.hasPermission(kBob, Permission::READ_WRITE));

  // READ in the user list, READ_WRITE in the second list: the second list is
  // asked after the first fails.
  const DatatypeProperty listed = DatatypeProperty::create(propertyBytes(
      kAlice, aclOf({{kBob, ACE(Permission::READ, at(1))}}),
      aclOf({{kBob, ACE(Permission::READ_WRITE, at(1))}, {kCarol, ACE(Permission::READ, at(1))}})));
  EXPECT_TRUE(listed.hasPermission(kBob, Permission::READ_WRITE));
  // kCarol is missing from the user list, so this grant rests on the second list alone.
  EXPECT_TRUE(listed.hasPermission(kCarol, Permission::READ));
  EXPECT_FALSE(listed.hasPermission(kCarol, Permission::READ_WRITE));
}

TEST(DatatypePropertyTest, MergeKeepsNewerEntriesAndNeverTheOwner) {
  DatatypeProperty mine(kAlice);
  DatatypeProperty delta(kBob);
  delta.setPublicAccess(Permission::READ, at(2));
  // The return value tells whether anything changed. The delta's owner, kBob, must not leak into
  // the target, which the owner check below pins.
  EXPECT_TRUE(mine.apply(delta));  // an older set entry replaces an unset one
  EXPECT_EQ(mine.getPublicAccess(), ACE(Permission::READ, at(2)));
  EXPECT_EQ(mine.getOwner(), kAlice);

  DatatypeProperty newer(kAlice);
  newer.setPublicAccess(Permission::READ_WRITE, at(9));
  DatatypeProperty older(kCarol);
  older.setPublicAccess(Permission::READ, at(3));
  // The merge works entry by entry on timestamps: 3 loses to 9, nothing else is in the delta, so
  // the answer is false.
  EXPECT_FALSE(newer.apply(older));
  EXPECT_EQ(newer.getPublicAccess().getPermission(), Permission::READ_WRITE);

  // Different entries changed concurrently both survive, in either order.
  DatatypeProperty a(kAlice), b(kAlice);
  // Both deltas carry Lamport 4 but touch different users, so no entry competes with another and
  // applying them in either order must end in the same state.
  DatatypeProperty first(kBob), second(kCarol);
  first.updateAcl(kBob, Permission::READ, at(4, 1));
  second.updateAcl(kCarol, Permission::READ_WRITE, at(4, 2));
  second.updateConfig("maxHisSize", "50", at(4, 2));
  a.apply(first);
  a.apply(second);
  b.apply(second);
  b.apply(first);
  EXPECT_EQ(a, b);
  // The config has to be compared on its own, because operator== on properties leaves it out.
  EXPECT_EQ(a.getConfig(), b.getConfig());
  EXPECT_EQ(a.getUserAcl().size(), 2u);
  // Entries with equal timestamps keep the current value, so applying a delta a second time is
  // harmless and reports no change.
  EXPECT_FALSE(a.apply(first));  // nothing new the second time
}

TEST(DatatypePropertyTest, SizeCountsListsAndConfig) {
  // This is an accounted size, not the packed length: a default property packs to 22 bytes, 18 for
  // the owner and one for each of the four values after it, yet counts as 33.
  EXPECT_EQ(DatatypeProperty().size(), 33u);
  DatatypeProperty property = DatatypeProperty::create(
      propertyBytes(kAlice, aclOf({{kBob, ACE(Permission::READ)}, {kCarol, ACE(Permission::READ)}}),
                    aclOf({{kBob, ACE(Permission::READ)}})));
  property.updateConfig("maxHisSize", "100", at(1));
  // The three list entries count 33 each wherever they are, two in the first list and one in the
  // second, which gives 99. With 33 for the base and 25 for the config entry the sum is 157.
  EXPECT_EQ(property.size(), 33u + 99u + 25u);
}

// Code that needs to notice a changed config cannot rely on operator== and has to compare
// getConfig() as well. A changed user entry does make two properties unequal.
TEST(DatatypePropertyTest, EqualityIgnoresTheConfig) {
  DatatypeProperty a(kAlice), b(kAlice);
  a.updateConfig("maxHisSize", "10", at(1));
  EXPECT_EQ(a, b);
  b.updateAcl(kBob, Permission::READ, at(1));
  EXPECT_NE(a, b);
}

TEST(DatatypePropertyTest, PropertyBytesRoundTrip) {
  DatatypeProperty property(kAlice);
  property.setPublicAccess(Permission::READ, Timestamp(70000, 3));
  property.updateAcl(kCarol, Permission::READ_WRITE, at(5, 2));
  property.updateAcl(kBob, Permission::READ, at(6, 2));
  property.updateConfig("maxHisSize", "500", at(7, 2));

  // Comparing the repacked bytes as well catches a field that both equality checks would miss.
  const std::vector<char> packed = property.pack();
  const DatatypeProperty back = DatatypeProperty::create(packed);
  EXPECT_EQ(back, property);
  EXPECT_EQ(back.getConfig(), property.getConfig());
  EXPECT_EQ(back.pack(), packed);

  // Entries come out in UUID order: kCarol (negative msb) before kBob.
  Unpacker unpacker(packed);
  EXPECT_EQ(unpacker.readUuid(), kAlice);
  // Byte 1 announces the public entry, so exactly one ACE has to be read before the count of the
  // user list.
  EXPECT_EQ(unpacker.readByte(), 1);
  EXPECT_EQ(ACE::create(unpacker), ACE(Permission::READ, Timestamp(70000, 3)));
  EXPECT_EQ(unpacker.readInt(), 2);
  EXPECT_EQ(unpacker.readUuid(), kCarol);
}

TEST(DatatypePropertyTest, ReadingKeepsFirstEntriesAndIgnoresOddPublicBytes) {
  // Public-entry byte 2: the default, unset entry, and no Ace consumed.
  const DatatypeProperty odd =
      DatatypeProperty::create(concat(uuidBytes(kAlice), bytes({2, 0, 0, 0})));
  // The three zeros after the 2 are the list and config counts. If the reader took an ACE for the
  // odd byte it would eat them and run out of input.
  EXPECT_TRUE(odd.getPublicAccess().isUnset());
  EXPECT_EQ(odd.getOwner(), kAlice);

  // kBob appears twice, the second time with a later timestamp. The first entry still stays, so
  // reading does not merge by timestamp the way insertOrUpdate does.
  Packer packer;
  packer.writeUuid(kAlice);
  packer.writeByte(0);
  packer.writeInt(2);
  packer.writeUuid(kBob);
  ACE(Permission::READ, at(1)).pack(packer);
  packer.writeUuid(kBob);
  ACE(Permission::READ_WRITE, at(9)).pack(packer);
  packer.writeInt(0);
  packer.writeInt(2);
  // The config repeats its key too, here with equal timestamps, and again the first value is kept.
  for (const char* value : {"1", "2"}) {
    packer.writeString("k");
    packer.writeString(value);
    packer.writeTimestamp(at(1));
  }
  const DatatypeProperty repeated = DatatypeProperty::create(packer.finish());
  EXPECT_EQ(repeated.getUserAcl().find(kBob)->getPermission(), Permission::READ);
  EXPECT_EQ(repeated.getConfig().find("k")->first, "1");
  // The size is that of the distinct users, 1, and not the count of 2 announced in the bytes.
  EXPECT_EQ(repeated.getUserAcl().size(), 1u);
}

TEST(DatatypePropertyTest, UniqueTimestampFormStampsEveryEntry) {
  const Timestamp stamp(123456, 4);
  // The three entries start with times 1, 2 and 3 so that the checks below can tell the shared
  // stamp from an entry's own time.
  DatatypeProperty delta(kAlice);
  delta.setPublicAccess(Permission::READ_WRITE, at(1));
  delta.updateAcl(kBob, Permission::READ, at(2));
  delta.updateConfig("maxHisSize", "20", at(3));

  const std::vector<char> packed = delta.packWithUniqueTimestamp(stamp);
  Timestamp read = Timestamp::minTimestamp();
  // The shared timestamp comes back through the second argument, apart from the property that has
  // been stamped with it.
  const DatatypeProperty back = DatatypeProperty::createWithUniqueTimestamp(packed, read);
  EXPECT_EQ(read, stamp);
  EXPECT_EQ(back.getPublicAccess(), ACE(Permission::READ_WRITE, stamp));
  EXPECT_EQ(*back.getUserAcl().find(kBob), ACE(Permission::READ, stamp));
  EXPECT_EQ(back.getConfig().find("maxHisSize")->second, stamp);
  EXPECT_NE(back.getOwner(), kAlice);  // owners do not travel in this form

  // The public entry's own written timestamp is not read back, so a delta
  // stamped as the engine stamps one (every entry at the operation's time)
  // packs back to the same bytes.
  DatatypeProperty stamped(kAlice);
  stamped.setPublicAccess(Permission::READ_WRITE, stamp);
  stamped.updateAcl(kBob, Permission::READ, stamp);
  const std::vector<char> body = stamped.packWithUniqueTimestamp(stamp);
  EXPECT_EQ(DatatypeProperty::createWithUniqueTimestamp(body).packWithUniqueTimestamp(stamp), body);

  // An unset public entry stays unset.
  const DatatypeProperty empty = DatatypeProperty::createWithUniqueTimestamp(
      DatatypeProperty().packWithUniqueTimestamp(stamp));
  EXPECT_TRUE(empty.getPublicAccess().isUnset());
}

TEST(DatatypePropertyTest, HostileCountsAllocateNothing) {
  // A count of 2^31 - 1 with no entries behind it fails at the first missing one.
  const std::vector<char> claim =
      concat(uuidBytes(kAlice), bytes({0, 0xd2, 0x7f, 0xff, 0xff, 0xff}));
  EXPECT_THROW(DatatypeProperty::create(claim), DecodingException);
  // A negative count reads no entries.
  const DatatypeProperty negative =
      DatatypeProperty::create(concat(uuidBytes(kAlice), bytes({0, 0xff, 0xff, 0xff})));
  // Each 0xff is the one-byte form of -1, so all three counts are negative and every list has to
  // come out empty.
  EXPECT_TRUE(negative.getUserAcl().empty());

  // This form wraps the entries in a data block and puts the shared timestamp after it. The
  // timestamp here is well formed, so the exception must come from the count inside the block.
  Packer inner;
  inner.writeByte(0);
  inner.writeInt(INT_MAX);
  Packer outer;
  outer.writeData(inner.finish());
  outer.writeTimestamp(at(1));
  EXPECT_THROW(DatatypeProperty::createWithUniqueTimestamp(outer.finish()), DecodingException);
}

TEST(DatatypePropertyTest, DamagedBytesAreRefusedCleanly) {
  // The public entry, the user list and the config are all filled, so damage to either byte form
  // can reach each of these kinds of field.
  DatatypeProperty property(kAlice);
  property.setPublicAccess(Permission::READ, at(2));
  property.updateAcl(kBob, Permission::READ_WRITE, at(3));
  property.updateConfig("maxHisSize", "100", at(4));
  tesslet_test::expectDamageRefusedCleanly(
      property.pack(), [](const std::vector<char>& input) { DatatypeProperty::create(input); });
  tesslet_test::expectDamageRefusedCleanly(
      property.packWithUniqueTimestamp(at(5)),
      [](const std::vector<char>& input) { DatatypeProperty::createWithUniqueTimestamp(input); });
}

}  // namespace
}  // namespace tesslet
