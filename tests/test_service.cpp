// Service record and registry, settings, release, heartbeat message content.
// Nothing here opens a socket: the runtime stays down, so every send fails
// (and nothing can leave the machine).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "received_message.h"
#include "service_fixture.h"
#include "xPL_priv.h"

namespace {

using xpltest::StderrCapture;

// Creates services and releases whatever is still registered at the end, so
// no test leaves a service behind for the next one.
class ServiceTest : public xpltest::ServiceFixture {
 protected:
  void SetUp() override {
    // The message below explains this check, and a leftover service would shift every position
    // that xPL_getServiceAt reports.
    ASSERT_EQ(xPL_getFD(), -1) << "these tests expect the runtime to be down";
    ASSERT_EQ(xPL_getServiceCount(), 0) << "an earlier test left a service registered";
  }
};

// ---------------------------------------------------------------------------
// Creation and registry
// ---------------------------------------------------------------------------

TEST_F(ServiceTest, CreationWithoutInstanceGeneratesOneAndSetsTheDefaults) {
  // Created first, so that position 1 of the new service shows that services are appended.
  xPL_ServicePtr first = xPL_createService("acme", "first", "one");
  // A null instance makes creation generate one.
  xPL_ServicePtr service = xPL_createService("quorvex", "growl", nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(xPL_getServiceVendor(service), "quorvex");
  EXPECT_STREQ(xPL_getServiceDeviceID(service), "growl");
  ASSERT_NE(xPL_getServiceInstanceID(service), nullptr);
  // Streams the generated text too, so a failure shows what was produced.
  EXPECT_EQ(std::strlen(xPL_getServiceInstanceID(service)), 16u) << xPL_getServiceInstanceID(service);
  EXPECT_EQ(xPL_getHeartbeatInterval(service), 300);
  EXPECT_EQ(xPL_isServiceEnabled(service), FALSE);
  EXPECT_EQ(xPL_getServiceVersion(service), nullptr);
  EXPECT_EQ(xPL_isRespondingToBroadcasts(service), TRUE);
  EXPECT_EQ(xPL_isReportOwnMessages(service), FALSE);
  EXPECT_EQ(xPL_isServiceFiltered(service), FALSE);
  EXPECT_EQ(xPL_doesServiceHaveGroups(service), FALSE);
  EXPECT_EQ(service->lastHeartbeatAt, 0);
  EXPECT_EQ(service->heartbeatMessage, nullptr);
  EXPECT_EQ(xPL_getServiceCount(), 2);
  EXPECT_EQ(xPL_getServiceAt(0), first);
  EXPECT_EQ(xPL_getServiceAt(1), service) << "registered last";
}

TEST_F(ServiceTest, CreationKeepsItsOwnCopiesOfTheIdentity) {
  // Writable arrays, so the test can change the caller's texts after creation.
  char vendor[] = "acme", device[] = "lamp", instance[] = "hall";
  xPL_ServicePtr service = xPL_createService(vendor, device, instance);
  // Overwriting the caller's texts leaves the service unchanged, which shows that it holds copies.
  vendor[0] = device[0] = instance[0] = 'X';
  EXPECT_STREQ(xPL_getServiceVendor(service), "acme");
  EXPECT_STREQ(xPL_getServiceDeviceID(service), "lamp");
  EXPECT_STREQ(xPL_getServiceInstanceID(service), "hall");
}

TEST_F(ServiceTest, CreationRefusesAMissingVendorOrDevice) {
  StderrCapture capture;
  EXPECT_EQ(xPL_createService(nullptr, "lamp", "hall"), nullptr);
  EXPECT_EQ(xPL_createService("acme", nullptr, "hall"), nullptr);
  EXPECT_EQ(xPL_getServiceCount(), 0) << "nothing half-made stays registered";
  // One log line for each refused call, two in all.
  EXPECT_EQ(capture.countContaining("Unable to create service -- its identity could not be stored"), 2);
}

TEST_F(ServiceTest, NinthServiceGrowsTheRegistryFrom8To16AndEarlierHandlesStayValid) {
  // Only this test holds more than 8 services, so the registry is at most
  // 8 entries large when it starts.
  std::vector<xPL_ServicePtr> services;
  // Fills the registry's first 8 slots exactly.
  for (int i = 0; i < 8; ++i)
    services.push_back(xPL_createService("acme", "dev", ("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(xpl::serviceRegistryAlloc(), 8);
  // The ninth service is the first that does not fit, so it forces the registry to grow.
  services.push_back(xPL_createService("acme", "dev", "n8"));
  EXPECT_EQ(xpl::serviceRegistryAlloc(), 16);
  ASSERT_EQ(xPL_getServiceCount(), 9);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(xPL_getServiceAt(i), services[i]);
    // This compares a String with a std::string, so it compares content. Reading the IDs through
    // pointers taken before the growth shows that the records did not move.
    EXPECT_EQ(xPL_getServiceInstanceID(services[i]), "n" + std::to_string(i));
  }
}

TEST_F(ServiceTest, GetServiceAtRefusesPositionsOutsideTheRegistry) {
  xPL_createService("acme", "dev", "one");
  EXPECT_EQ(xPL_getServiceAt(-1), nullptr);
  // One past the end is refused, while the last valid position still answers.
  EXPECT_EQ(xPL_getServiceAt(xPL_getServiceCount()), nullptr);
  EXPECT_NE(xPL_getServiceAt(xPL_getServiceCount() - 1), nullptr);
}

TEST_F(ServiceTest, ReleaseRemovesTheServiceAndKeepsTheOrderOfTheRest) {
  xPL_ServicePtr a = xPL_createService("acme", "dev", "a");
  xPL_ServicePtr b = xPL_createService("acme", "dev", "b");
  xPL_ServicePtr c = xPL_createService("acme", "dev", "c");
  // Releasing the middle service keeps a before c, so the gap is closed without reordering.
  xPL_releaseService(b);
  ASSERT_EQ(xPL_getServiceCount(), 2);
  EXPECT_EQ(xPL_getServiceAt(0), a);
  EXPECT_EQ(xPL_getServiceAt(1), c);
  EXPECT_EQ(xPL_getServiceAt(2), nullptr);
}

TEST_F(ServiceTest, ReleasingAnUnregisteredServiceDoesNothing) {
  xPL_createService("acme", "dev", "a");
  // A zero-initialized record that was never registered; releasing it leaves the registry
  // untouched.
  xPL_Service stranger{};
  xPL_releaseService(&stranger);
  xPL_releaseService(nullptr);
  EXPECT_EQ(xPL_getServiceCount(), 1);
}

// Every text a service can hold, made LARGE (over 256 characters) so that
// the store counts it until it is given back.
TEST_F(ServiceTest, ReleaseGivesBackEveryTextTheServiceHolds) {
  const std::string big(300, 'x');
  const auto bigText = [&](char c) { return std::string(300, c); };
  // A baseline, so that large texts held elsewhere do not affect the count.
  const int before = xpl::storeCounters().largeStringsOutstanding;

  // Three identity texts. With the version, one group, two filter texts and two listener texts,
  // the service holds nine large texts.
  xPL_ServicePtr service = xPL_createService(bigText('v').c_str(), bigText('d').c_str(), bigText('i').c_str());
  xPL_setServiceVersion(service, big.c_str());
  ASSERT_TRUE(xpl::ensureRoom(service->groupList, service->groupCount, service->groupAllocCount, xpl::kGroupGrowBy));
  service->groupList[service->groupCount++] = xPL_StrDup(big.c_str());
  ASSERT_TRUE(xpl::ensureRoom(service->messageFilterList, service->filterCount, service->filterAllocCount,
                              xpl::kFilterGrowBy));
  xPL_ServiceFilter& filter = service->messageFilterList[service->filterCount++];
  filter.matchOnVendor = xPL_StrDup(big.c_str());
  filter.matchOnSchemaType = xPL_StrDup(big.c_str());
  xPL_addServiceListener(service, [](xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr) {}, xPL_MESSAGE_ANY,
                         big.c_str(), big.c_str(), nullptr);
  // The cached heartbeat is attached directly, so releasing the service must give it back too.
  service->heartbeatMessage = xpl::createHeartbeatMessage(service, xpl::HBEAT_NORMAL);
  // Nine texts of the service, and the heartbeat body's copy of the version.
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, before + 10);

  xPL_releaseService(service);
  // Back to the baseline: every large text, the heartbeat's included, has been given back.
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, before);
  EXPECT_EQ(xPL_getServiceCount(), 0);
}

// ---------------------------------------------------------------------------
// Identity and settings
// ---------------------------------------------------------------------------

struct IdentityField {
  // Used as the SCOPED_TRACE label.
  const char* name;
  // The setter and getter of the same identity text, so one loop can test all three fields.
  void (*set)(xPL_ServicePtr, const char*);
  String (*get)(xPL_ServicePtr);
};

const IdentityField kIdentityFields[] = {
    {"vendor", xPL_setServiceVendor, xPL_getServiceVendor},
    {"device", xPL_setServiceDeviceID, xPL_getServiceDeviceID},
    {"instance", xPL_setServiceInstanceID, xPL_getServiceInstanceID},
};

TEST_F(ServiceTest, IdentitySettersIgnoreALetterCaseChangeAndReplaceAnythingElse) {
  for (const IdentityField& field : kIdentityFields) {
    SCOPED_TRACE(field.name);
    // Mixed case, so that upper-casing produces a real change of case.
    xPL_ServicePtr service = xPL_createService("Acme", "Lamp", "Hall");
    // The pointer is kept to test identity, not only content.
    const String held = field.get(service);
    const std::string original(held);

    std::string upper = original;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    field.set(service, upper.c_str());
    // This compares pointers: the setter kept the very same text and made no new copy.
    EXPECT_EQ(field.get(service), held) << "the very same text is kept";
    EXPECT_EQ(std::string(field.get(service)), original) << "in its old letter case";

    field.set(service, "other");
    EXPECT_STREQ(field.get(service), "other");
    // A null text is ignored here, unlike the version setter, where null clears the value.
    field.set(service, nullptr);
    EXPECT_STREQ(field.get(service), "other") << "a null text changes nothing";
    // Released in every pass, so each field starts from a new service.
    xPL_releaseService(service);
  }
}

TEST_F(ServiceTest, IdentityChangeOfADisabledServiceDropsTheCachedHeartbeatAndAnnouncesNothing) {
  debugOn();
  for (const IdentityField& field : kIdentityFields) {
    SCOPED_TRACE(field.name);
    xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
    // The heartbeat is cached by hand, because no send can succeed with the runtime down.
    service->heartbeatMessage = xpl::createHeartbeatMessage(service, xpl::HBEAT_NORMAL);

    StderrCapture capture;
    std::string upper(field.get(service));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    field.set(service, upper.c_str());
    // Setting the held text itself is no change either.
    field.set(service, field.get(service));
    EXPECT_NE(service->heartbeatMessage, nullptr) << "nothing was replaced";
    // A real change drops the cached heartbeat, whose source pointed at the replaced text (see
    // FormatsExactly).
    field.set(service, "renamed");
    EXPECT_EQ(service->heartbeatMessage, nullptr) << "it referred to the old text";
    // No heartbeat line may be logged.
    EXPECT_EQ(capture.countContaining("Heatbeat"), 0) << "a disabled service announces nothing";
    EXPECT_EQ(capture.countContaining("About to broadcast"), 0);
    xPL_releaseService(service);
  }
}

TEST_F(ServiceTest, HeartbeatIntervalAcceptsZeroTo172800Seconds) {
  struct Case {
    int value;
    bool accepted;
  };
  // 172800 seconds is 48 hours, the largest accepted value; one second more, and both int
  // extremes, are refused.
  const Case cases[] = {{0, true},      {1, true},       {172800, true},  {-1, false},
                        {172801, false}, {INT32_MIN, false}, {INT32_MAX, false}};
  xPL_ServicePtr service = xPL_createService("acme", "dev", "interval");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Reset to 77 before each case, so a refused value shows as 77 left unchanged.
    xPL_setHeartbeatInterval(service, 77);
    xPL_setHeartbeatInterval(service, c.value);
    EXPECT_EQ(xPL_getHeartbeatInterval(service), c.accepted ? c.value : 77);
  }
}

TEST_F(ServiceTest, VersionIsACopyAndAnEmptyOrNullTextMeansNone) {
  xPL_ServicePtr service = xPL_createService("acme", "dev", "version");
  char version[] = "1.0";
  xPL_setServiceVersion(service, version);
  version[0] = '9';
  EXPECT_STREQ(xPL_getServiceVersion(service), "1.0");

  // Setting the held text again must not read it after giving it back.
  xPL_setServiceVersion(service, xPL_getServiceVersion(service));
  EXPECT_STREQ(xPL_getServiceVersion(service), "1.0");

  // An empty text clears the version to null.
  xPL_setServiceVersion(service, "");
  EXPECT_EQ(xPL_getServiceVersion(service), nullptr);
  xPL_setServiceVersion(service, "2.0");
  // Null clears the version as well, so the "2.0" set just before is gone.
  xPL_setServiceVersion(service, nullptr);
  EXPECT_EQ(xPL_getServiceVersion(service), nullptr);
}

TEST_F(ServiceTest, FlagsAreStoredAndReported) {
  xPL_ServicePtr service = xPL_createService("acme", "dev", "flags");
  xPL_setReportOwnMessages(service, TRUE);
  EXPECT_EQ(xPL_isReportOwnMessages(service), TRUE);
  xPL_setReportOwnMessages(service, FALSE);
  EXPECT_EQ(xPL_isReportOwnMessages(service), FALSE);

  xPL_setRespondingToBroadcasts(service, FALSE);
  EXPECT_EQ(xPL_isRespondingToBroadcasts(service), FALSE);
  // The flag is stored inverted: not responding means ignoreBroadcasts is TRUE.
  EXPECT_EQ(service->ignoreBroadcasts, TRUE);
  xPL_setRespondingToBroadcasts(service, TRUE);
  EXPECT_EQ(xPL_isRespondingToBroadcasts(service), TRUE);
  EXPECT_EQ(service->ignoreBroadcasts, FALSE);
}

TEST_F(ServiceTest, ClearingFiltersGivesTheirTextsBackAndKeepsTheStorage) {
  xPL_ServicePtr service = xPL_createService("acme", "dev", "filters");
  for (int i = 0; i < 5; ++i) {  // 5 filters: the storage grows to 8
    ASSERT_TRUE(xpl::ensureRoom(service->messageFilterList, service->filterCount, service->filterAllocCount,
                                xpl::kFilterGrowBy));
    xPL_ServiceFilter& f = service->messageFilterList[service->filterCount++];
    f.matchOnMessageType = xPL_MESSAGE_TRIGGER;
    f.matchOnVendor = xPL_StrDup("v");
    f.matchOnDeviceID = xPL_StrDup("d");
    f.matchOnInstanceID = xPL_StrDup("i");
    f.matchOnSchemaClass = xPL_StrDup("c");
    f.matchOnSchemaType = xPL_StrDup("t");
  }
  EXPECT_EQ(xPL_isServiceFiltered(service), TRUE);
  xPL_ServiceFilter* const storage = service->messageFilterList;

  // Clearing gives back each filter's texts and resets its slot to ANY with null texts, so no slot
  // keeps a pointer to a text that was given back.
  xPL_clearServiceFilters(service);
  EXPECT_EQ(xPL_isServiceFiltered(service), FALSE);
  EXPECT_EQ(service->filterCount, 0);
  // The allocated size is kept; only the count drops to 0.
  EXPECT_EQ(service->filterAllocCount, 8);
  EXPECT_EQ(service->messageFilterList, storage);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const xPL_ServiceFilter& f = storage[i];
    EXPECT_EQ(f.matchOnMessageType, xPL_MESSAGE_ANY);
    EXPECT_EQ(f.matchOnVendor, nullptr);
    EXPECT_EQ(f.matchOnDeviceID, nullptr);
    EXPECT_EQ(f.matchOnInstanceID, nullptr);
    EXPECT_EQ(f.matchOnSchemaClass, nullptr);
    EXPECT_EQ(f.matchOnSchemaType, nullptr);
  }
  // A new filter goes into the old storage.
  ASSERT_TRUE(xpl::ensureRoom(service->messageFilterList, service->filterCount, service->filterAllocCount,
                              xpl::kFilterGrowBy));
  // With a count of 0 and 8 slots allocated, ensureRoom reuses the old storage.
  EXPECT_EQ(service->messageFilterList, storage);
}

TEST_F(ServiceTest, ClearingGroupsGivesTheirTextsBackAndKeepsTheStorage) {
  xPL_ServicePtr service = xPL_createService("acme", "dev", "groups");
  xPL_clearServiceGroups(service);  // no storage yet: only the count
  EXPECT_EQ(service->groupCount, 0);
  EXPECT_EQ(service->groupList, nullptr);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(xpl::ensureRoom(service->groupList, service->groupCount, service->groupAllocCount, xpl::kGroupGrowBy));
    // Three groups, after which groupAllocCount is 4.
    service->groupList[service->groupCount++] = xPL_StrDup("XPL-GROUP.lights");
  }
  EXPECT_EQ(xPL_doesServiceHaveGroups(service), TRUE);
  String* const storage = service->groupList;

  xPL_clearServiceGroups(service);
  EXPECT_EQ(xPL_doesServiceHaveGroups(service), FALSE);
  EXPECT_EQ(service->groupList, storage);
  EXPECT_EQ(service->groupAllocCount, 4);
  // Each slot that was used is nulled after its text is given back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(storage[i], nullptr) << i;
}

// ---------------------------------------------------------------------------
// Heartbeat messages
// ---------------------------------------------------------------------------

struct HeartbeatCase {
  const char* what;
  xpl::HeartbeatType type;
  int intervalSeconds;
  const char* version;  // null: none set
  const char* schemaLine;
  // The interval announced in whole minutes. For normal types it is the seconds divided by 60 and
  // rounded down: 90→1, 119→1, 30→0, 600→10. Config types always announce 1, whatever the
  // interval.
  int announcedMinutes;
};

// Covers each of the four heartbeat types, with and without a version, and rounding at 30, 90 and
// 119 seconds.
const HeartbeatCase kHeartbeatCases[] = {
    {"normal, default interval", xpl::HBEAT_NORMAL, 300, nullptr, "hbeat.app", 5},
    {"normal, 90 s", xpl::HBEAT_NORMAL, 90, nullptr, "hbeat.app", 1},
    {"normal, 30 s", xpl::HBEAT_NORMAL, 30, nullptr, "hbeat.app", 0},
    {"normal, with version", xpl::HBEAT_NORMAL, 300, "1.0", "hbeat.app", 5},
    {"normal goodbye", xpl::HBEAT_NORMAL_END, 600, "2.1b", "hbeat.end", 10},
    {"normal goodbye, 119 s", xpl::HBEAT_NORMAL_END, 119, nullptr, "hbeat.end", 1},
    {"config, interval ignored", xpl::HBEAT_CONFIG, 600, nullptr, "config.app", 1},
    {"config, with version", xpl::HBEAT_CONFIG, 30, "1.0", "config.app", 1},
    {"config goodbye", xpl::HBEAT_CONFIG_END, 0, nullptr, "config.end", 1},
};

// Each case runs on ServiceTest, so the checks of an empty registry and a runtime that is down
// hold here too.
class HeartbeatContentTest : public ServiceTest, public ::testing::WithParamInterface<HeartbeatCase> {};

// Prints the case label instead of raw bytes in test names and failures.
void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.what; }

TEST_P(HeartbeatContentTest, FormatsExactly) {
  const HeartbeatCase& c = GetParam();
  // The instance "Hall" is mixed case, so the expected source line shows that the case is kept.
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "Hall");
  xPL_setHeartbeatInterval(service, c.intervalSeconds);
  // A null version leaves none set, and the version line is then left out.
  xPL_setServiceVersion(service, c.version);

  xPL_MessagePtr heartbeat = xpl::createHeartbeatMessage(service, c.type);
  ASSERT_NE(heartbeat, nullptr);
  // Because the source shares the service's texts, changing the identity drops a cached heartbeat.
  EXPECT_EQ(heartbeat->sourceVendor, service->serviceVendor) << "refers to the service's own texts";
  EXPECT_EQ(heartbeat->sourceInstanceID, service->serviceInstanceID);

  // The fixed header: a status message, hop=1, broadcast target, and the service as source.
  std::string expected = "xpl-stat\n{\nhop=1\nsource=acme-lamp.Hall\ntarget=*\n}\n";
  expected += std::string(c.schemaLine) + "\n{\n";
  expected += "interval=" + std::to_string(c.announcedMinutes) + "\n";
  // Port and address come from the runtime's getters, whatever they report while the runtime is
  // down.
  expected += "port=" + std::to_string(xPL_getPort()) + "\n";
  expected += "remote-ip=" + std::string(xPL_getListenerIPAddr()) + "\n";
  // The body lines appear in this order: interval, port, remote-ip, then version only when one is
  // set.
  if (c.version != nullptr) expected += "version=" + std::string(c.version) + "\n";
  expected += "}\n";

  const String text = xPL_formatMessage(heartbeat);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), expected);
  // The formatted text is not released here; only the message is.
  xPL_releaseMessage(heartbeat);
}

INSTANTIATE_TEST_SUITE_P(Types, HeartbeatContentTest, ::testing::ValuesIn(kHeartbeatCases));

TEST_F(ServiceTest, HeartbeatForNoServiceBuildsNothing) {
  EXPECT_EQ(xpl::createHeartbeatMessage(nullptr, xpl::HBEAT_NORMAL), nullptr);
}

// ---------------------------------------------------------------------------
// Sending while the runtime is down: failures are reported, not hidden
// ---------------------------------------------------------------------------

TEST_F(ServiceTest, FailedHeartbeatKeepsTheScheduleAndTheCache) {
  debugOn();
  StderrCapture capture;
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
  // The send fails, but the heartbeat is still built and cached. lastHeartbeatAt stays 0, so the
  // schedule does not move.
  EXPECT_EQ(xPL_sendHeartbeat(service), FALSE);
  EXPECT_EQ(service->lastHeartbeatAt, 0);
  ASSERT_NE(service->heartbeatMessage, nullptr);
  EXPECT_TRUE(capture.hasMessage("SERVICE:: Just allocated a new Heartbeat message for the service"));
  EXPECT_FALSE(capture.hasMessage("Sent Heatbeat message"));

  const xPL_MessagePtr cached = service->heartbeatMessage;
  // The second try reuses the cached message, so the allocation line still appears only once.
  EXPECT_EQ(xPL_sendHeartbeat(service), FALSE);
  EXPECT_EQ(service->heartbeatMessage, cached) << "built once, then reused";
  EXPECT_EQ(capture.countContaining("Just allocated a new Heartbeat"), 1);

  // The goodbye also fails, and it leaves the cached normal heartbeat in place.
  EXPECT_EQ(xPL_sendGoodbyeHeartbeat(service), FALSE);
  EXPECT_FALSE(capture.hasMessage("Sent Goodbye Heatbeat"));
  EXPECT_EQ(service->heartbeatMessage, cached) << "goodbyes are never cached";

  // A null service fails for both kinds of heartbeat.
  EXPECT_EQ(xPL_sendHeartbeat(nullptr), FALSE);
  EXPECT_EQ(xPL_sendGoodbyeHeartbeat(nullptr), FALSE);
}

TEST_F(ServiceTest, EnablingAndDisablingChangeTheStateEvenWhenTheSendFails) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
  // The service is enabled even though the announcing send failed, and lastHeartbeatAt stays 0.
  xPL_setServiceEnabled(service, TRUE);
  EXPECT_EQ(xPL_isServiceEnabled(service), TRUE);
  EXPECT_EQ(service->lastHeartbeatAt, 0);
  xPL_setServiceEnabled(service, 7);  // any true value is TRUE
  EXPECT_EQ(service->serviceEnabled, TRUE);
  // Disabling all services turns this one off too.
  xPL_disableAllServices();
  EXPECT_EQ(xPL_isServiceEnabled(service), FALSE);
}

// ---------------------------------------------------------------------------
// Sending under a service's identity
// ---------------------------------------------------------------------------

TEST_F(ServiceTest, SendServiceMessageRefusesMissingArguments) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
  // A valid message, so that each call below lacks exactly one argument.
  xPL_MessagePtr message = xPL_createBroadcastMessage(service, xPL_MESSAGE_TRIGGER);
  EXPECT_EQ(xPL_sendServiceMessage(service, nullptr), FALSE);
  EXPECT_EQ(xPL_sendServiceMessage(nullptr, message), FALSE);
  xPL_releaseMessage(message);
}

TEST_F(ServiceTest, SendServiceMessageRefusesAReceivedMessageAndLeavesItsTextsAlone) {
  debugOn();
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
  auto received = xpltest::makeReceivedMessage(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  // Pointers are kept to check afterwards that the source texts were not swapped.
  const String vendor = received->sourceVendor;
  const String instance = received->sourceInstanceID;

  StderrCapture capture;
  EXPECT_EQ(xPL_sendServiceMessage(service, received.get()), FALSE);
  EXPECT_EQ(received->sourceVendor, vendor) << "still the message's own text";
  EXPECT_EQ(received->sourceInstanceID, instance);
  // "other" is the vendor part of the received source "other-dev.one".
  EXPECT_STREQ(received->sourceVendor, "other");
  EXPECT_TRUE(capture.hasMessage("Refusing to send a received message as a service message"));
  EXPECT_EQ(capture.countContaining("About to broadcast"), 0) << "nothing was formatted for sending";
  // The holder releases the message, giving back its own source texts.
}

TEST_F(ServiceTest, SendServiceMessagePointsTheSourceAtTheServiceIdentity) {
  xPL_ServicePtr owner = xPL_createService("acme", "lamp", "hall");
  xPL_ServicePtr other = xPL_createService("acme", "dimmer", "attic");
  // Built for owner, but sent below under other's identity.
  xPL_MessagePtr message = xPL_createBroadcastMessage(owner, xPL_MESSAGE_TRIGGER);
  xPL_setSchema(message, "x", "y");
  EXPECT_EQ(xPL_sendServiceMessage(other, message), FALSE) << "the runtime is down";
  // These compare pointers: the source now shares other's texts, even though the send then failed.
  EXPECT_EQ(message->sourceVendor, other->serviceVendor);
  EXPECT_EQ(message->sourceDeviceID, other->serviceDeviceID);
  EXPECT_EQ(message->sourceInstanceID, other->serviceInstanceID);
  xPL_releaseMessage(message);
}

}  // namespace
