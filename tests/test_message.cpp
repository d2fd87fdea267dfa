// The message record: creation, accessors, the text-setter rule, target and
// group clearing, body operations and release/ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "capture.h"
#include "debug_on.h"
#include "store_snapshot.h"
#include "xPL_priv.h"

namespace {

// Turns a null text into "(none)" so null and real values compare as std::string in one
// expectation; building a std::string from a null pointer is undefined.
std::string textOf(const char* text) { return text == nullptr ? "(none)" : text; }

using xpltest::DebugOn;

// Each test gets its own service; messages made from it borrow its identity texts, and each test
// releases its own messages before TearDown releases the service.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These three identity texts are checked again after message releases, to show that releasing
    // a sendable message leaves them as they were.
    service_ = xPL_createService("acme", "panel", "hall");
    ASSERT_NE(service_, nullptr);
  }
  // Runs after every test, so a test must not keep a message that still points at the service's
  // texts.
  void TearDown() override { xPL_releaseService(service_); }

  // A received message with a full source, target, schema and body.
  static xPL_MessagePtr receivedMessage() {
    // Only a received message accepts source changes, so the source below sticks; on a sendable
    // message the same call is ignored.
    xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_TRIGGER);
    xPL_setSource(m, "vend", "dev", "inst");
    return m;
  }

  // Null until SetUp; the ASSERT in SetUp stops the test if creation fails.
  xPL_ServicePtr service_ = nullptr;
};

// A broadcast message starts with hop count 1, the broadcast flag set, no received flag, no group
// and an empty body.
TEST_F(MessageTest, BroadcastMessageTakesTheServiceIdentityItself) {
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(xPL_getMessageType(m), xPL_MESSAGE_COMMAND);
  EXPECT_EQ(xPL_getHopCount(m), 1);
  EXPECT_FALSE(xPL_isReceivedMessage(m));
  EXPECT_TRUE(xPL_isBroadcastMessage(m));
  EXPECT_FALSE(xPL_isGroupMessage(m));
  // The very same texts, not copies.
  EXPECT_EQ(xPL_getSourceVendor(m), service_->serviceVendor);
  // EXPECT_EQ on String compares the pointers, not the letters, so a match here means the message
  // shares the service's text.
  EXPECT_EQ(xPL_getSourceDeviceID(m), service_->serviceDeviceID);
  EXPECT_EQ(xPL_getSourceInstanceID(m), service_->serviceInstanceID);
  // An empty body answers a lookup with null and counts zero pairs.
  EXPECT_EQ(xPL_getMessageNamedValue(m, "anything"), nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(m)), 0);
  xPL_releaseMessage(m);
}

TEST_F(MessageTest, TargetedAndGroupCreationSetTheirTarget) {
  xPL_MessagePtr t = xPL_createTargetedMessage(service_, xPL_MESSAGE_STATUS, "v", "d", "i");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(xPL_isBroadcastMessage(t));
  EXPECT_FALSE(xPL_isGroupMessage(t));
  EXPECT_STREQ(xPL_getTargetVendor(t), "v");
  EXPECT_STREQ(xPL_getTargetDeviceID(t), "d");
  EXPECT_STREQ(xPL_getTargetInstanceID(t), "i");
  xPL_releaseMessage(t);

  xPL_MessagePtr g = xPL_createGroupTargetedMessage(service_, xPL_MESSAGE_TRIGGER, "lights");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(xPL_isGroupMessage(g));
  EXPECT_FALSE(xPL_isBroadcastMessage(g));
  EXPECT_STREQ(xPL_getTargetGroup(g), "lights");  // the group part only
  // A group message holds no explicit target: vendor, and with it device and instance, read as
  // null.
  EXPECT_EQ(xPL_getTargetVendor(g), nullptr);
  xPL_releaseMessage(g);
}

// All three creators refuse a null service and return null, and each logs the refusal once, so the
// capture counts exactly three lines.
TEST_F(MessageTest, CreationWithoutAServiceIsRefused) {
  xpltest::StderrCapture capture;
  DebugOn debug;
  EXPECT_EQ(xPL_createBroadcastMessage(nullptr, xPL_MESSAGE_COMMAND), nullptr);
  EXPECT_EQ(xPL_createTargetedMessage(nullptr, xPL_MESSAGE_COMMAND, "v", "d", "i"), nullptr);
  EXPECT_EQ(xPL_createGroupTargetedMessage(nullptr, xPL_MESSAGE_COMMAND, "g"), nullptr);
  EXPECT_EQ(capture.countContaining("Unable to create message -- no service"), 3);
}

// A received message comes with a body list already attached, but empty.
TEST_F(MessageTest, ReceivedMessageHasABodyListAndTheReceivedFlag) {
  xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_STATUS);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(xPL_isReceivedMessage(m));
  EXPECT_EQ(xPL_getMessageType(m), xPL_MESSAGE_STATUS);
  ASSERT_NE(xPL_getMessageBody(m), nullptr);
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(m)), 0);
  xPL_releaseMessage(m);
}

// Each text setter keeps a held text equal ignoring case (same block, same
// letters) and replaces a different one.
TEST_F(MessageTest, TextSettersKeepATextEqualIgnoringCase) {
  // Pairs each setter with its getter so one loop applies the same case rule to all nine texts.
  struct Field {
    const char* name;
    void (*set)(xPL_MessagePtr, const char*);
    String (*get)(xPL_MessagePtr);
  };
  const Field fields[] = {
      {"schema class", xPL_setSchemaClass, xPL_getSchemaClass},
      {"schema type", xPL_setSchemaType, xPL_getSchemaType},
      {"target vendor", xPL_setTargetVendor, xPL_getTargetVendor},
      {"target device", xPL_setTargetDeviceID, xPL_getTargetDeviceID},
      {"target instance", xPL_setTargetInstanceID, xPL_getTargetInstanceID},
      {"group", xPL_setTargetGroup, xPL_getTargetGroup},
      {"source vendor", xPL_setSourceVendor, xPL_getSourceVendor},
      {"source device", xPL_setSourceDeviceID, xPL_getSourceDeviceID},
      {"source instance", xPL_setSourceInstanceID, xPL_getSourceInstanceID},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // A fresh received message for each field, so the source setters are not ignored.
    xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_COMMAND);
    field.set(m, "hbeat");
    // The pointer is kept so the next check can tell whether the text was replaced or left in
    // place.
    String held = field.get(m);
    ASSERT_STREQ(held, "hbeat");
    // "HBEAT" equals "hbeat" ignoring case, so the setter keeps the held block: same pointer,
    // still lower case.
    field.set(m, "HBEAT");
    EXPECT_EQ(field.get(m), held) << "an equal text must not be replaced";
    EXPECT_STREQ(field.get(m), "hbeat");
    // A text that differs in letters is replaced outright.
    field.set(m, "config");
    EXPECT_STREQ(field.get(m), "config");
    field.set(m, "configs");  // same prefix, longer: different
    EXPECT_STREQ(field.get(m), "configs");
    xPL_releaseMessage(m);
  }
}

// Group and explicit target exclude each other: setting a group drops vendor, device and instance,
// and setting a vendor drops the group and its flag.
TEST_F(MessageTest, GroupAndExplicitTargetClearEachOther) {
  xPL_MessagePtr m = xPL_createTargetedMessage(service_, xPL_MESSAGE_COMMAND, "v", "d", "i");
  xPL_setTargetGroup(m, "lights");
  EXPECT_TRUE(xPL_isGroupMessage(m));
  EXPECT_STREQ(xPL_getTargetGroup(m), "lights");
  EXPECT_EQ(xPL_getTargetVendor(m), nullptr);
  EXPECT_EQ(xPL_getTargetDeviceID(m), nullptr);
  EXPECT_EQ(xPL_getTargetInstanceID(m), nullptr);

  xPL_setTargetVendor(m, "w");
  EXPECT_FALSE(xPL_isGroupMessage(m));
  EXPECT_EQ(xPL_getTargetGroup(m), nullptr);
  EXPECT_STREQ(xPL_getTargetVendor(m), "w");
  xPL_releaseMessage(m);
}

// Every target-part setter, not just the vendor one, ends the group; each gets a fresh group
// message.
TEST_F(MessageTest, EachTargetPartSetterEndsAGroup) {
  void (*setters[])(xPL_MessagePtr, const char*) = {xPL_setTargetVendor, xPL_setTargetDeviceID,
                                                    xPL_setTargetInstanceID};
  for (auto* set : setters) {
    xPL_MessagePtr m = xPL_createGroupTargetedMessage(service_, xPL_MESSAGE_COMMAND, "g");
    set(m, "x");
    EXPECT_FALSE(xPL_isGroupMessage(m));
    EXPECT_EQ(xPL_getTargetGroup(m), nullptr);
    xPL_releaseMessage(m);
  }
}

// When the held group equals the new one ignoring case, the setter returns before touching
// anything, so the explicit vendor placed by hand beside the group survives.
TEST_F(MessageTest, SettingTheHeldGroupInAnyCaseChangesNothing) {
  xPL_MessagePtr m = xPL_createGroupTargetedMessage(service_, xPL_MESSAGE_COMMAND, "Lights");
  // Only reachable by hand: an explicit target beside a group.
  m->targetVendor = xPL_StrDup("v");
  String group = xPL_getTargetGroup(m);
  xPL_setTargetGroup(m, "LIGHTS");
  EXPECT_EQ(xPL_getTargetGroup(m), group);
  EXPECT_STREQ(xPL_getTargetGroup(m), "Lights");
  EXPECT_STREQ(xPL_getTargetVendor(m), "v") << "explicit target must be untouched";
  EXPECT_TRUE(xPL_isGroupMessage(m));
  xPL_releaseMessage(m);
}

// A null group clears only the group and its flag; the explicit vendor and the broadcast flag set
// beforehand are left as they were.
TEST_F(MessageTest, ClearingTheGroupKeepsTargetAndBroadcastFlag) {
  xPL_MessagePtr m = xPL_createGroupTargetedMessage(service_, xPL_MESSAGE_COMMAND, "g");
  m->targetVendor = xPL_StrDup("v");
  xPL_setBroadcastMessage(m, TRUE);
  xPL_setTargetGroup(m, nullptr);
  EXPECT_FALSE(xPL_isGroupMessage(m));
  EXPECT_EQ(xPL_getTargetGroup(m), nullptr);
  EXPECT_STREQ(xPL_getTargetVendor(m), "v");
  EXPECT_TRUE(xPL_isBroadcastMessage(m));
  xPL_releaseMessage(m);
}

// The broadcast flag is independent: setting or clearing it keeps a group, and setting it keeps an
// explicit target.
TEST_F(MessageTest, BroadcastFlagLeavesGroupAndTargetAlone) {
  xPL_MessagePtr g = xPL_createGroupTargetedMessage(service_, xPL_MESSAGE_COMMAND, "g");
  xPL_setBroadcastMessage(g, TRUE);
  EXPECT_TRUE(xPL_isGroupMessage(g));
  EXPECT_STREQ(xPL_getTargetGroup(g), "g");
  xPL_setBroadcastMessage(g, FALSE);
  EXPECT_STREQ(xPL_getTargetGroup(g), "g");
  xPL_releaseMessage(g);

  xPL_MessagePtr t = xPL_createTargetedMessage(service_, xPL_MESSAGE_COMMAND, "v", "d", "i");
  xPL_setBroadcastMessage(t, TRUE);
  EXPECT_STREQ(xPL_getTargetVendor(t), "v");
  EXPECT_STREQ(xPL_getTargetInstanceID(t), "i");
  xPL_releaseMessage(t);
}

// A setter may be handed a text of the same message that it is about to
// give back; the copy is taken first (ASan would report a use after free).
TEST_F(MessageTest, SettersAcceptTextsOfTheSameMessage) {
  xPL_MessagePtr m = xPL_createTargetedMessage(service_, xPL_MESSAGE_COMMAND, "kitchen", "d", "i");
  // The group is set from the message's own vendor text, which setting a group drops; the value
  // must be copied before the vendor is given back.
  xPL_setTargetGroup(m, xPL_getTargetVendor(m));
  EXPECT_STREQ(xPL_getTargetGroup(m), "kitchen");
  // The same again the other way: the device is set from the group text that this setter ends.
  xPL_setTargetDeviceID(m, xPL_getTargetGroup(m));
  EXPECT_STREQ(xPL_getTargetDeviceID(m), "kitchen");
  // Setting a device part ended the group.
  EXPECT_FALSE(xPL_isGroupMessage(m));
  xPL_releaseMessage(m);
}

// A sendable message keeps pointing at the service's texts; both source setters are ignored, and
// the service's vendor is not overwritten with "other" or "x".
TEST_F(MessageTest, SourceChangesOnlyOnReceivedMessages) {
  xPL_MessagePtr s = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
  xPL_setSourceVendor(s, "other");
  xPL_setSource(s, "x", "y", "z");
  EXPECT_EQ(xPL_getSourceVendor(s), service_->serviceVendor);
  EXPECT_EQ(xPL_getSourceDeviceID(s), service_->serviceDeviceID);
  EXPECT_EQ(xPL_getSourceInstanceID(s), service_->serviceInstanceID);
  EXPECT_STREQ(service_->serviceVendor, "acme");
  xPL_releaseMessage(s);

  // A received message takes single-part and whole-source changes alike.
  xPL_MessagePtr r = receivedMessage();
  EXPECT_STREQ(xPL_getSourceVendor(r), "vend");
  xPL_setSourceVendor(r, "other");
  EXPECT_STREQ(xPL_getSourceVendor(r), "other");
  xPL_setSource(r, "a", "b", "c");
  EXPECT_STREQ(xPL_getSourceVendor(r), "a");
  EXPECT_STREQ(xPL_getSourceDeviceID(r), "b");
  EXPECT_STREQ(xPL_getSourceInstanceID(r), "c");
  xPL_releaseMessage(r);
}

// Null texts and null messages are ignored: nothing changes, nothing crashes.
TEST_F(MessageTest, NullArgumentsChangeNothing) {
  xPL_MessagePtr m = xPL_createTargetedMessage(service_, xPL_MESSAGE_COMMAND, "v", "d", "i");
  xPL_setSchema(m, "c", "t");
  // An all-null target leaves the held target "v" as it was; a null schema below likewise keeps
  // "c".
  xPL_setTarget(m, nullptr, nullptr, nullptr);
  xPL_setSchema(m, nullptr, nullptr);
  // A null name adds no pair through either add or set, so the body stays at zero pairs.
  xPL_addMessageNamedValue(m, nullptr, "x");
  xPL_setMessageNamedValue(m, nullptr, "x");
  EXPECT_STREQ(xPL_getTargetVendor(m), "v");
  EXPECT_STREQ(xPL_getSchemaClass(m), "c");
  EXPECT_EQ(xPL_getNamedValueCount(xPL_getMessageBody(m)), 0);
  EXPECT_EQ(xPL_getMessageNamedValue(m, nullptr), nullptr);
  xPL_releaseMessage(m);

  // On a null message the getters answer null, xPL_MESSAGE_ANY or false, and the setters and the
  // release below do nothing.
  EXPECT_EQ(xPL_getSchemaClass(nullptr), nullptr);
  EXPECT_EQ(xPL_getMessageBody(nullptr), nullptr);
  EXPECT_EQ(xPL_getMessageType(nullptr), xPL_MESSAGE_ANY);
  EXPECT_FALSE(xPL_isBroadcastMessage(nullptr));
  xPL_setTarget(nullptr, "v", "d", "i");
  xPL_setTargetGroup(nullptr, "g");
  xPL_setMessageNamedValues(nullptr, "a", "b", nullptr);
  xPL_releaseMessage(nullptr);
}

// Traced: two adds give command=write and COMMAND=again; the set on "Command" matches the first
// ignoring case and makes it clear; text appends as the third pair; delay appends as the fourth
// and text becomes Window in place; the null-valued add makes the fifth.
TEST_F(MessageTest, BodyOperations) {
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
  xPL_addMessageNamedValue(m, "command", "write");
  xPL_addMessageNamedValue(m, "COMMAND", "again");  // add appends even when present
  xPL_setMessageNamedValue(m, "Command", "clear");  // set changes the first only
  xPL_setMessageNamedValue(m, "text", "Door open");
  // The variadic list ends at a null pointer, cast to char* so the terminator is passed as a
  // pointer.
  xPL_setMessageNamedValues(m, "delay", "5", "text", "Window", static_cast<char*>(nullptr));
  xPL_addMessageNamedValue(m, "empty", nullptr);

  xPL_NameValueListPtr body = xPL_getMessageBody(m);
  ASSERT_EQ(xPL_getNamedValueCount(body), 5);
  const char* expected[][2] = {
      {"command", "clear"}, {"COMMAND", "again"}, {"text", "Window"}, {"delay", "5"}, {"empty", nullptr}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    EXPECT_STREQ(pair->itemName, expected[i][0]);
    EXPECT_EQ(textOf(pair->itemValue), textOf(expected[i][1]));
  }
  // Name lookup ignores case.
  EXPECT_STREQ(xPL_getMessageNamedValue(m, "TEXT"), "Window");
  EXPECT_TRUE(xPL_doesMessageNamedValueExist(m, "empty"));
  // The pair exists but its value is null, so an existence check and a value lookup give different
  // answers.
  EXPECT_EQ(xPL_getMessageNamedValue(m, "empty"), nullptr);
  EXPECT_FALSE(xPL_doesMessageNamedValueExist(m, "missing"));

  // Clearing removes the pairs but keeps the list attached, so the pointer taken earlier stays
  // valid.
  xPL_clearMessageNamedValues(m);
  EXPECT_EQ(xPL_getNamedValueCount(body), 0);
  EXPECT_EQ(xPL_getMessageBody(m), body) << "the list stays attached";
  xPL_releaseMessage(m);
}

// A record built by hand has no body list: reads answer "nothing" and the
// first value creates the list.
TEST_F(MessageTest, MessageWithoutABodyListGetsOneOnFirstValue) {
  // A value-initialised record has a null body; reads and clear must cope, and the first set
  // attaches a list.
  xPL_Message bare{};
  EXPECT_EQ(xPL_getMessageNamedValue(&bare, "x"), nullptr);
  EXPECT_FALSE(xPL_doesMessageNamedValueExist(&bare, "x"));
  xPL_clearMessageNamedValues(&bare);
  xPL_setMessageNamedValue(&bare, "x", "1");
  ASSERT_NE(bare.messageBody, nullptr);
  EXPECT_STREQ(xPL_getMessageNamedValue(&bare, "x"), "1");
  // The bare record is not released through the library, so the test frees the list it gained.
  xPL_freeNamedValueList(bare.messageBody);
}

TEST_F(MessageTest, ReleasingASendableMessageLeavesTheServiceTextsAlone) {
  // Warm the message pool so the comparison below is about texts only.
  xPL_releaseMessage(xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND));
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
  // Snapshots of the library's stores, compared across the release.
  const xpltest::StoreSnapshot before = xpltest::StoreSnapshot::take();
  xPL_releaseMessage(m);
  xpltest::StoreSnapshot after = xpltest::StoreSnapshot::take();
  EXPECT_EQ(after.messages, before.messages + 1);
  // The one expected change, a message record going back, is cancelled out so storeDifferences
  // reports only texts.
  after.messages = before.messages;
  EXPECT_EQ(xpltest::storeDifferences(before, after), "") << "no text may go back to the store";
  EXPECT_STREQ(xPL_getServiceVendor(service_), "acme");
  EXPECT_STREQ(xPL_getServiceDeviceID(service_), "panel");
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "hall");
}

TEST_F(MessageTest, ReleasingAReceivedMessageGivesEveryTextBack) {
  xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_COMMAND);
  // Every text a distinct length, so each pool shows its own text.
  xPL_setSource(m, "a", "bb", "ccc");
  xPL_setTarget(m, "dddd", "eeeee", "ffffff");
  xPL_setSchema(m, "ggggggg", "hhhhhhhh");
  xPL_addMessageNamedValue(m, "iiiiiiiii", "jjjjjjjjjj");
  xPL_NameValueListPtr body = xPL_getMessageBody(m);
  const xpltest::StoreSnapshot before = xpltest::StoreSnapshot::take();
  xPL_releaseMessage(m);
  const xpltest::StoreSnapshot after = xpltest::StoreSnapshot::take();
  for (int length = 1; length <= 10; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(after.stringsOfLength(length), before.stringsOfLength(length) + 1);
  }
  EXPECT_EQ(after.pairs, before.pairs) << "the emptied pair stays with the body list as a spare";
  EXPECT_EQ(after.messages, before.messages + 1);
  EXPECT_EQ(after.lists, before.lists) << "the body list stays with the record";

  // LIFO: the next record is this one, with its emptied list still attached;
  // the list's next pair is the spare, emptied, and no pair record is taken
  // from the store for it (none is lost either).
  xPL_MessagePtr again = xPL_createBroadcastMessage(service_, xPL_MESSAGE_STATUS);
  // The message store hands back the record released last, so the new broadcast is m, with its old
  // body list.
  EXPECT_EQ(again, m);
  EXPECT_EQ(xPL_getMessageBody(again), body);
  EXPECT_EQ(xPL_getNamedValueCount(body), 0);
  // Index 0 is read directly because the count is zero; the slot keeps the spare pair, emptied.
  xPL_NameValuePairPtr spare = body->namedValues[0];
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare->itemName, nullptr);
  EXPECT_EQ(spare->itemValue, nullptr);
  EXPECT_EQ(spare->isBinary, FALSE);
  xPL_setMessageNamedValue(again, "k", "v");
  // The first set reuses the spare pair rather than taking a new record, so the pair store count
  // stays as it was.
  EXPECT_EQ(xPL_getNamedValuePairAt(body, 0), spare);
  EXPECT_STREQ(xPL_getMessageNamedValue(again, "k"), "v");
  EXPECT_EQ(xpltest::StoreSnapshot::take().pairs, after.pairs);
  xPL_releaseMessage(again);
}

TEST_F(MessageTest, ARecycledRecordComesBackClean) {
  xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_TRIGGER);
  xPL_setSource(m, "v", "d", "i");
  xPL_setTarget(m, "tv", "td", "ti");
  xPL_setTargetGroup(m, "XPL-GROUP.g");
  xPL_setBroadcastMessage(m, TRUE);
  xPL_setSchema(m, "c", "t");
  xPL_setMessageNamedValues(m, "a", "1", "b", "2", "c", "3", static_cast<char*>(nullptr));
  // Set directly, so the check after release shows the hop count is reset too.
  m->hopCount = 7;
  xPL_NameValueListPtr body = xPL_getMessageBody(m);
  xPL_releaseMessage(m);

  // m is read after release: the record stays in the store, and release has reset type, hop count
  // and received flag.
  EXPECT_EQ(m->messageType, xPL_MESSAGE_ANY);
  EXPECT_EQ(m->hopCount, 0);
  EXPECT_FALSE(m->receivedMessage);

  // The next targeted message gets the same record and must show none of the group, broadcast
  // flag, schema, values or hop count set before; creation gives hop count 1.
  xPL_MessagePtr t = xPL_createTargetedMessage(service_, xPL_MESSAGE_COMMAND, "x", "y", "z");
  ASSERT_EQ(t, m);
  EXPECT_EQ(xPL_getMessageBody(t), body);
  EXPECT_EQ(xPL_getNamedValueCount(body), 0);
  EXPECT_FALSE(xPL_isBroadcastMessage(t));
  EXPECT_FALSE(xPL_isGroupMessage(t));
  EXPECT_EQ(xPL_getTargetGroup(t), nullptr);
  EXPECT_EQ(xPL_getSchemaClass(t), nullptr);
  EXPECT_EQ(xPL_getSchemaType(t), nullptr);
  EXPECT_EQ(xPL_getHopCount(t), 1);
  xPL_releaseMessage(t);
}

TEST_F(MessageTest, ASparePairOfAReceivedBinaryValueComesBackAsATextPair) {
  // Received pairs stay with the body list as spares: the next pairs are
  // those records, and must carry nothing over (binary flag, length, texts).
  xPL_MessagePtr r = xpl::parseMessage(
      "xpl-cmnd\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\nx.y\n{\nblob!0A0B\nname=v\n}\n");
  ASSERT_NE(r, nullptr);
  xPL_NameValueListPtr body = xPL_getMessageBody(r);
  ASSERT_EQ(xPL_getNamedValueCount(body), 2);
  // The first received pair was parsed as binary; its record becomes a spare once the message is
  // released.
  ASSERT_TRUE(xPL_getNamedValuePairAt(body, 0)->isBinary);
  xPL_releaseMessage(r);

  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_STATUS);
  ASSERT_EQ(xPL_getMessageBody(m), body);
  // Both pairs reuse the spares left by the received message, so they must come back as plain text
  // pairs with length zero.
  xPL_setMessageNamedValues(m, "first", "1", "second", "2", static_cast<char*>(nullptr));
  ASSERT_EQ(xPL_getNamedValueCount(body), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(xPL_getNamedValuePairAt(body, i)->isBinary);
    EXPECT_EQ(xPL_getNamedValuePairAt(body, i)->binaryLength, 0);
  }
  EXPECT_STREQ(xPL_getMessageNamedValue(m, "first"), "1");
  EXPECT_STREQ(xPL_getMessageNamedValue(m, "second"), "2");
  // Names from the received message are gone from the reused pairs.
  EXPECT_EQ(xPL_getMessageNamedValue(m, "blob"), nullptr);
  EXPECT_EQ(xPL_getMessageNamedValue(m, "name"), nullptr);
  xPL_releaseMessage(m);
}

TEST_F(MessageTest, ReleaseLogsWhichKindOfSourceItDropped) {
  xPL_MessagePtr s = xPL_createBroadcastMessage(service_, xPL_MESSAGE_STATUS);
  xPL_MessagePtr r = receivedMessage();
  xpltest::StderrCapture capture;
  DebugOn debug;
  xPL_releaseMessage(s);
  xPL_releaseMessage(r);
  // A sendable message logs that its borrowed source pointers are nulled, while a received one
  // logs that its source texts are released.
  EXPECT_TRUE(capture.hasMessage("Releasing message, TYPE=2, RECEIVED=0"));
  EXPECT_TRUE(capture.hasMessage("NULLing out transmitted messages SOURCE parameters"));
  EXPECT_TRUE(capture.hasMessage("Releasing message, TYPE=3, RECEIVED=1"));
  EXPECT_TRUE(capture.hasMessage("Releasing received messages SOURCE parameters"));
}

}  // namespace
