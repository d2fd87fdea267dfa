// Routing of received messages to services: own messages, broadcasts and
// filters, groups, targets, order over services, and filter matching.
// The runtime stays down; no test here routes a broadcast discovery request
// (answering one sleeps and sends: tests/test_net_heartbeat.cpp covers it).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "received_message.h"
#include "service_fixture.h"
#include "xPL_priv.h"

namespace {

using xpltest::makeReceivedMessage;
using xpltest::StderrCapture;

// Instance IDs of the services whose listener ran, in the order they ran. It is shared by
// recordDelivery and by the tests' own listeners, and both SetUp and route clear it, so each check
// sees only one message's deliveries.
std::vector<std::string> delivered;

// The listener ignores the message and the user value and records only which service it ran for.
// That is why the tests compare instance IDs such as "C", "B", "A" to read the order in which
// services were visited.
void recordDelivery(xPL_ServicePtr theService, xPL_MessagePtr, xPL_ObjectPtr) {
  delivered.push_back(xPL_getServiceInstanceID(theService));
}

// Fixture for the routing tests. Its helpers build services, groups and filters by writing the
// service's fields directly, and they push one synthesized message at a time through
// xPL_handleServiceMessage.
class RoutingTest : public xpltest::ServiceFixture {
 protected:
  void SetUp() override {
    // An empty registry at the start means every count and visiting order checked later comes only
    // from services this test created.
    ASSERT_EQ(xPL_getServiceCount(), 0);
    delivered.clear();
  }

  // A service that records every message delivered to it.
  static xPL_ServicePtr listeningService(const char* vendor, const char* device, const char* instance) {
    xPL_ServicePtr service = xPL_createService(vendor, device, instance);
    // xPL_MESSAGE_ANY is used because the tests mix trigger, status and command messages, and each
    // one must reach recordDelivery whenever the router hands it to this service.
    xPL_addServiceListener(service, recordDelivery, xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
    return service;
  }

  // Clears the record, builds one received message, routes it, and reports whether at least one
  // service's listener ran. Tests with several services read delivered itself to see which
  // services were reached.
  static bool route(xPL_MessageType type, const char* source, const char* target, const char* schema) {
    delivered.clear();
    auto message = makeReceivedMessage(type, source, target, schema);
    xPL_handleServiceMessage(message.get(), nullptr);
    return !delivered.empty();
  }

  static void addGroup(xPL_ServicePtr service, const char* group) {
    // This ASSERT only returns from the helper, not from the calling test. The group is stored
    // exactly as given, and any case-blind comparison happens during routing.
    ASSERT_TRUE(xpl::ensureRoom(service->groupList, service->groupCount, service->groupAllocCount, xpl::kGroupGrowBy));
    service->groupList[service->groupCount++] = xPL_StrDup(group);
  }

  // Filter fields as in the text form: "*" is a wildcard (null).
  static void addFilter(xPL_ServicePtr service, xPL_MessageType type, const char* vendor, const char* device,
                        const char* instance, const char* schemaClass, const char* schemaType) {
    // Grows messageFilterList as addGroup grows groupList, then fills the next slot. Each text
    // field is either null or a store copy.
    ASSERT_TRUE(xpl::ensureRoom(service->messageFilterList, service->filterCount, service->filterAllocCount,
                                xpl::kFilterGrowBy));
    xPL_ServiceFilter& f = service->messageFilterList[service->filterCount++];
    // Only "*" becomes a wildcard; every other text is copied, the empty one included. The "empty
    // text is not a wildcard" filter case depends on this. Each argument must be non-null, because
    // it is turned into a std::string.
    const auto text = [](const char* t) { return std::string(t) == "*" ? nullptr : xPL_StrDup(t); };
    f.matchOnMessageType = type;
    f.matchOnVendor = text(vendor);
    f.matchOnDeviceID = text(device);
    f.matchOnInstanceID = text(instance);
    f.matchOnSchemaClass = text(schemaClass);
    f.matchOnSchemaType = text(schemaType);
  }
};

// ---------------------------------------------------------------------------
// Own messages
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, OwnMessagesAreSkippedOnlyWhenTheSourceMatchesByteForByte) {
  // The skip notice checked below is a debug line, so debug output is switched on first.
  debugOn();
  listeningService("acme", "lamp", "hall");
  struct Case {
    const char* source;
    bool reachesService;
  };
  // Only a byte-for-byte copy of the service's identity is skipped. A source that differs only in
  // letter case, such as "ACME-lamp.hall", still reaches the service, unlike targets, which match
  // ignoring case.
  const Case cases[] = {
      {"acme-lamp.hall", false},  {"ACME-lamp.hall", true}, {"acme-LAMP.hall", true},
      {"acme-lamp.Hall", true},   {"acme-lamp.hall2", true}, {"other-lamp.hall", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A new capture for each case, so hasMessage sees only the output of this case's routing.
    StderrCapture capture;
    EXPECT_EQ(route(xPL_MESSAGE_TRIGGER, c.source, "*", "sensor.basic"), c.reachesService);
    EXPECT_EQ(capture.hasMessage("Skipping message from self"), !c.reachesService);
  }
}

TEST_F(RoutingTest, ReportOwnMessagesDeliversTheServicesOwnBroadcastsAndHeartbeats) {
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  // With own messages reported, all three kinds get through: a broadcast trigger, the service's
  // own heartbeat status, and a command aimed at its own identity.
  xPL_setReportOwnMessages(service, TRUE);
  EXPECT_TRUE(route(xPL_MESSAGE_TRIGGER, "acme-lamp.hall", "*", "sensor.basic"));
  EXPECT_TRUE(route(xPL_MESSAGE_STATUS, "acme-lamp.hall", "*", "hbeat.app"));
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "acme-lamp.hall", "acme-lamp.hall", "x.y"));
}

// ---------------------------------------------------------------------------
// Broadcasts and filters
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, BroadcastWithoutFiltersIsAcceptedWhateverItsSchema) {
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  xPL_setRespondingToBroadcasts(service, FALSE);  // stored only: routing does not consult it
  EXPECT_TRUE(route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "sensor.basic"));
  // An empty schema is still accepted, because a service with no filters takes every broadcast.
  EXPECT_TRUE(route(xPL_MESSAGE_STATUS, "other-dev.one", "*", ""));
}

TEST_F(RoutingTest, DisabledServicesReceiveMessagesToo) {
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  // A newly created service starts disabled, yet the command below still reaches its listener.
  ASSERT_EQ(xPL_isServiceEnabled(service), FALSE);
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "acme-lamp.hall", "x.y"));
}

TEST_F(RoutingTest, FilteredServiceAcceptsBroadcastsMatchingAnyFilterAndDropsTheRest) {
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  // Acceptance is an OR over the filters: a broadcast passes if any one filter matches it. This
  // filter requires a trigger with schema sensor.basic.
  addFilter(service, xPL_MESSAGE_TRIGGER, "*", "*", "*", "sensor", "basic");
  // This filter requires only the source vendor "bright", for any type and schema, which is why
  // the status "x10.basic" from BRIGHT-dev.one passes.
  addFilter(service, xPL_MESSAGE_ANY, "bright", "*", "*", "*", "*");
  struct Case {
    xPL_MessageType type;
    const char* source;
    const char* schema;
    bool accepted;
  };
  const Case cases[] = {
      {xPL_MESSAGE_TRIGGER, "other-dev.one", "sensor.basic", true},   // first filter
      {xPL_MESSAGE_TRIGGER, "other-dev.one", "SENSOR.Basic", true},   // ignoring case
      {xPL_MESSAGE_STATUS, "other-dev.one", "sensor.basic", false},   // wrong type
      {xPL_MESSAGE_STATUS, "BRIGHT-dev.one", "x10.basic", true},      // second filter
      {xPL_MESSAGE_TRIGGER, "other-dev.one", "sensor.basicx", false},  // neither
      {xPL_MESSAGE_TRIGGER, "other-dev.one", "", false},              // no schema vs a schema filter
      {xPL_MESSAGE_TRIGGER, "bright-dev.one", "", true},              // no schema, source filter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.schema);
    // Every case is a broadcast (target "*"), the only kind of message that filters decide on.
    EXPECT_EQ(route(c.type, c.source, "*", c.schema), c.accepted);
  }
}

TEST_F(RoutingTest, FiltersDoNotApplyToGroupOrTargetedMessages) {
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  // This filter matches no message used here, so it drops any broadcast.
  addFilter(service, xPL_MESSAGE_TRIGGER, "nobody", "*", "*", "none", "none");
  addGroup(service, "XPL-GROUP.lights");
  // The broadcast command fails the filter on type and vendor and is dropped. The same message
  // sent to the group or to the identity is delivered, which shows that filters gate broadcasts
  // only.
  EXPECT_FALSE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "*", "x.y"));
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "XPL-GROUP.lights", "x.y"));
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "acme-lamp.hall", "x.y"));
}

TEST_F(RoutingTest, HeaderOnlyBroadcastIsNoDiscoveryRequestAndFailsSchemaFilters) {
  debugOn();
  xPL_ServicePtr plain = listeningService("acme", "lamp", "plain");
  // The variable is kept unused on purpose; the service is still registered and still visited.
  static_cast<void>(plain);
  xPL_ServicePtr filtered = listeningService("acme", "lamp", "filtered");
  // Requires schema class hbeat, which a message with no schema cannot meet.
  addFilter(filtered, xPL_MESSAGE_ANY, "*", "*", "*", "hbeat", "*");
  xPL_ServicePtr typeFiltered = listeningService("acme", "lamp", "typefiltered");
  // Requires a command with schema type "request". The message below is a command, so only its
  // missing schema makes it fail.
  addFilter(typeFiltered, xPL_MESSAGE_COMMAND, "*", "*", "*", "*", "request");

  StderrCapture capture;
  route(xPL_MESSAGE_COMMAND, "other-dev.one", "*", "");
  // Exactly {"plain"}: the two filtered services dropped the header-only message, and the
  // unfiltered one took it.
  EXPECT_EQ(delivered, (std::vector<std::string>{"plain"}));
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 0);
}

// A discovery request that is not a broadcast is routed like any message to
// the service: delivered to its listeners, never answered by the router.
TEST_F(RoutingTest, TargetedOrGroupDiscoveryRequestIsDeliveredButNotAnswered) {
  debugOn();
  xPL_ServicePtr service = listeningService("acme", "lamp", "hall");
  addGroup(service, "XPL-GROUP.all");
  StderrCapture capture;
  // Both the targeted request and the group request are delivered. The logs below then confirm
  // that nothing was answered or broadcast in reply.
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "acme-lamp.hall", "hbeat.request"));
  EXPECT_TRUE(route(xPL_MESSAGE_COMMAND, "other-dev.one", "XPL-GROUP.all", "hbeat.request"));
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 0);
  EXPECT_EQ(capture.countContaining("About to broadcast"), 0);
}

// Discovery requests are command messages only.
TEST_F(RoutingTest, StatusOrTriggerWithTheDiscoverySchemaIsNotAnswered) {
  debugOn();
  listeningService("acme", "lamp", "hall");
  StderrCapture capture;
  // Both messages are broadcasts to an unfiltered service, so they are delivered. Only the answer
  // is absent, whatever the case of the schema.
  EXPECT_TRUE(route(xPL_MESSAGE_STATUS, "other-dev.one", "*", "hbeat.request"));
  EXPECT_TRUE(route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "HBEAT.REQUEST"));
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 0);
}

// ---------------------------------------------------------------------------
// Groups and targets
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, GroupMessagesReachMembersIgnoringCase) {
  xPL_ServicePtr member = listeningService("acme", "lamp", "member");
  addGroup(member, "XPL-GROUP.kitchen");
  // Groups are stored in mixed case. The cases below address them in other cases and still reach
  // this member.
  addGroup(member, "xpl-group.Lights");
  // With no groups at all, this service must never appear in delivered.
  listeningService("acme", "lamp", "loner");  // no groups at all
  struct Case {
    const char* target;
    bool toMember;
  };
  // "kitchens" and "kitche" both fail, so a group matches only over its whole length, with neither
  // prefix nor extension accepted.
  const Case cases[] = {
      {"XPL-GROUP.kitchen", true}, {"XPL-GROUP.KITCHEN", true}, {"XPL-GROUP.lights", true},
      {"XPL-GROUP.kitchens", false}, {"XPL-GROUP.kitche", false}, {"XPL-GROUP.cellar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    route(xPL_MESSAGE_COMMAND, "other-dev.one", c.target, "x.y");
    // Comparing the whole vector also checks that the group message never reached "loner".
    EXPECT_EQ(delivered, c.toMember ? std::vector<std::string>{"member"} : std::vector<std::string>{})
        << "a service without groups drops every group message";
  }
}

TEST_F(RoutingTest, TargetedMessagesReachTheServiceWhoseIdentityMatchesIgnoringCase) {
  listeningService("acme", "lamp", "hall");
  // This service differs from "hall" only in its instance, so each case below reaches at most one
  // of the two.
  listeningService("acme", "lamp", "attic");
  struct Case {
    const char* target;
    std::vector<std::string> reached;
  };
  const Case cases[] = {
      {"acme-lamp.hall", {"hall"}},
      {"ACME-LAMP.HALL", {"hall"}},
      {"acme-lamp.Attic", {"attic"}},
      {"acme-lamp.hal", {}},
      {"acme-lamps.hall", {}},
      {"acmex-lamp.hall", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    route(xPL_MESSAGE_COMMAND, "other-dev.one", c.target, "x.y");
    EXPECT_EQ(delivered, c.reached);
  }
}

// Identity and target are compared a 16-byte step at a time: names around
// the step sizes, differing (or differing only in case, or in the 0x20 bit
// of a byte that is no letter) at every position, longer or shorter by one.
// The answer must be xPL_strcmpIgnoreCase's, whether the target's texts are
// store copies (the setters) or lie in the message's copy of its datagram.
TEST_F(RoutingTest, TargetComparisonAgreesWithTheCaseBlindComparisonAtEveryPosition) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Sizes on both sides of the 16- and 32-byte steps. Size 40 also wraps the letter cycle, so that
  // name repeats "a" after "z".
  for (const std::size_t size : {1, 2, 7, 15, 16, 17, 31, 32, 33, 40}) {
    std::string name;
    for (std::size_t i = 0; i < size; ++i) name += static_cast<char>('a' + i % 26);
    pairs.emplace_back(name, name);
    // The same text with one extra byte on either side. The comparison must see the length
    // difference even when it falls just past a step.
    pairs.emplace_back(name, name + "x");
    pairs.emplace_back(name + "x", name);
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = name;
      // Upper-cases one letter, which differs only in case and must still match.
      other[at] = static_cast<char>(other[at] - 'a' + 'A');
      pairs.emplace_back(name, other);
      // '0' is no letter, so the name now truly differs at this position.
      other[at] = '0';
      pairs.emplace_back(name, other);
      std::string punctuation = name;
      punctuation[at] = '@';
      // '@' and '`' differ only in the 0x20 bit and neither is a letter. The expected answer comes
      // from xPL_strcmpIgnoreCase, whatever it decides for them.
      other[at] = '`';
      pairs.emplace_back(punctuation, other);
      // Every proper prefix of the name, down to one byte, as a shorter target.
      if (at + 1 < size) pairs.emplace_back(name, name.substr(0, at + 1));
    }
  }
  // Device and instance stay "d" and "i" on both sides, so only the vendor part decides each
  // match.
  xPL_ServicePtr service = listeningService("v", "d", "i");
  for (const auto& [identity, target] : pairs) {
    SCOPED_TRACE(identity + " / " + target);
    // The reference answer for the vendor texts alone, since the rest of the identity always
    // agrees.
    const bool expected = xPL_strcmpIgnoreCase(identity.c_str(), target.c_str()) == 0;
    xPL_setServiceVendor(service, identity.c_str());
    // First path: a synthesized message whose target texts are store copies.
    EXPECT_EQ(route(xPL_MESSAGE_COMMAND, "other-dev.one", (target + "-d.i").c_str(), "x.y"), expected);
    // route clears delivered only for itself, so it is cleared here before the parsed message is
    // routed.
    delivered.clear();
    // Second path: a minimal command datagram, whose parsed target texts lie in the message's copy
    // of this text.
    const std::string datagram = "xpl-cmnd\n{\nhop=1\nsource=other-dev.one\ntarget=" + target + "-d.i\n}\nx.y\n{\n}\n";
    xPL_MessagePtr parsed = xpl::parseMessage(datagram.c_str());
    ASSERT_NE(parsed, nullptr);
    xPL_handleServiceMessage(parsed, nullptr);
    // Released in every pass, so the several hundred parsed messages do not pile up.
    xPL_releaseMessage(parsed);
    EXPECT_EQ(!delivered.empty(), expected);
  }
}

// ---------------------------------------------------------------------------
// Order and changes during routing
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, NewestServiceSeesEachMessageFirst) {
  listeningService("acme", "lamp", "A");
  listeningService("acme", "lamp", "B");
  listeningService("acme", "lamp", "C");
  route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  // C was registered last and is visited first, so the visiting order runs from the newest service
  // to the oldest.
  EXPECT_EQ(delivered, (std::vector<std::string>{"C", "B", "A"}));
}

// A listener may release services (its own among them) while a message is
// being routed: every remaining service still sees it exactly once.
TEST_F(RoutingTest, ServicesReleasedDuringRoutingAreSkippedAndNoneIsVisitedTwice) {
  // Static, so that the lambda below, which captures nothing and can therefore be passed as a
  // plain listener function, can still reach B.
  static xPL_ServicePtr victim = nullptr;
  listeningService("acme", "lamp", "A");
  victim = listeningService("acme", "lamp", "B");
  // This service gets no recordDelivery listener; its own listener records "C" itself.
  xPL_ServicePtr releaser = xPL_createService("acme", "lamp", "C");
  xPL_addServiceListener(
      releaser,
      [](xPL_ServicePtr self, xPL_MessagePtr, xPL_ObjectPtr) {
        delivered.push_back("C");
        // B is older than C, so it comes after C in the visiting order and has not yet seen the
        // message.
        xPL_releaseService(victim);  // below: not yet visited
        xPL_releaseService(self);
      },
      xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  listeningService("acme", "lamp", "D");

  route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  // B is missing because it was released before its turn, and A still appears exactly once,
  // although the list shrank twice while being walked.
  EXPECT_EQ(delivered, (std::vector<std::string>{"D", "C", "A"}));
  // Only A and D remain registered.
  EXPECT_EQ(xPL_getServiceCount(), 2);
}

TEST_F(RoutingTest, ServiceCreatedDuringRoutingWaitsForTheNextMessage) {
  xPL_ServicePtr creator = listeningService("acme", "lamp", "A");
  xPL_addServiceListener(
      creator,
      [](xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr) {
        // Checking for a count of 1 creates "late" only on the first message. On the second
        // message the count is 2, so no further service is made.
        if (xPL_getServiceCount() == 1) listeningService("acme", "lamp", "late");
      },
      xPL_MESSAGE_ANY, nullptr, nullptr, nullptr);
  route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  // "late" was created during this routing and is not visited by it.
  EXPECT_EQ(delivered, (std::vector<std::string>{"A"}));
  route(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  // On the next message "late" is the newest service, so it is visited before A.
  EXPECT_EQ(delivered, (std::vector<std::string>{"late", "A"}));
}

TEST_F(RoutingTest, NullMessageIsIgnored) {
  listeningService("acme", "lamp", "A");
  // A null message is dropped before any service is visited.
  xPL_handleServiceMessage(nullptr, nullptr);
  EXPECT_TRUE(delivered.empty());
}

// ---------------------------------------------------------------------------
// Filter matching
// ---------------------------------------------------------------------------

struct FilterCase {
  // The label that PrintTo shows for this case in test names and failure output.
  const char* what;
  xPL_MessageType filterType;
  const char* vendor;
  const char* device;
  const char* instance;
  const char* schemaClass;
  const char* schemaType;
  const char* schema;  // the message's; the message is a trigger from "Acme-Lamp.Hall"
  // The expected result of doesFilterMatch, converted to TRUE or FALSE.
  bool passes;
};

// One filter per case, using addFilter's "*" convention. The source "Acme-Lamp.Hall" is in mixed
// case, so "source ignoring case" passes with ACME/lamp/HALL, while "lam" shows that a prefix of
// "Lamp" fails.
const FilterCase kFilterCases[] = {
    {"all wildcards", xPL_MESSAGE_ANY, "*", "*", "*", "*", "*", "sensor.basic", true},
    {"all wildcards, no schema", xPL_MESSAGE_ANY, "*", "*", "*", "*", "*", "", true},
    {"type matches", xPL_MESSAGE_TRIGGER, "*", "*", "*", "*", "*", "sensor.basic", true},
    {"type differs", xPL_MESSAGE_COMMAND, "*", "*", "*", "*", "*", "sensor.basic", false},
    {"source ignoring case", xPL_MESSAGE_ANY, "ACME", "lamp", "HALL", "*", "*", "sensor.basic", true},
    {"vendor differs", xPL_MESSAGE_ANY, "acmex", "*", "*", "*", "*", "sensor.basic", false},
    {"device differs", xPL_MESSAGE_ANY, "*", "lam", "*", "*", "*", "sensor.basic", false},
    {"instance differs", xPL_MESSAGE_ANY, "*", "*", "attic", "*", "*", "sensor.basic", false},
    {"schema ignoring case", xPL_MESSAGE_ANY, "*", "*", "*", "SENSOR", "Basic", "sensor.basic", true},
    {"schema class differs", xPL_MESSAGE_ANY, "*", "*", "*", "x10", "*", "sensor.basic", false},
    {"schema type differs", xPL_MESSAGE_ANY, "*", "*", "*", "*", "basicx", "sensor.basic", false},
    {"class named, no schema", xPL_MESSAGE_ANY, "*", "*", "*", "sensor", "*", "", false},
    {"type named, no schema", xPL_MESSAGE_ANY, "*", "*", "*", "*", "basic", "", false},
    {"empty text is not a wildcard", xPL_MESSAGE_ANY, "", "*", "*", "*", "*", "sensor.basic", false},
};

// Found by googletest in this namespace, so a failing case is printed by its label instead of as
// raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

// Reuses RoutingTest's SetUp and its addFilter helper for each parameter.
class FilterMatchTest : public RoutingTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterMatchTest, Decides) {
  const FilterCase& c = GetParam();
  xPL_ServicePtr service = xPL_createService("acme", "filter", "test");
  addFilter(service, c.filterType, c.vendor, c.device, c.instance, c.schemaClass, c.schemaType);
  auto message = makeReceivedMessage(xPL_MESSAGE_TRIGGER, "Acme-Lamp.Hall", "*", c.schema);
  // Calls the matcher directly on the only filter, with no routing and no listener involved.
  EXPECT_EQ(xpl::doesFilterMatch(&service->messageFilterList[0], message.get()), c.passes ? TRUE : FALSE);
}

// Runs one test for each entry of kFilterCases.
INSTANTIATE_TEST_SUITE_P(Cases, FilterMatchTest, ::testing::ValuesIn(kFilterCases));

}  // namespace
