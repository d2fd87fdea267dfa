// The service unit and the heap: registries whose storage cannot grow refuse
// the new entry and stay intact, and routing and regular heartbeats make no
// heap calls once the store is warm.  The heap is counted and refused on
// request through the test allocation interposer (not available under
// AddressSanitizer, where these tests skip).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "capture.h"
#include "received_message.h"
#include "xPL_priv.h"

namespace {

int rawCalls = 0;
int messageCalls = 0;

void countRaw(String, int, xPL_ObjectPtr) { ++rawCalls; }
void countMessage(xPL_MessagePtr, xPL_ObjectPtr) { ++messageCalls; }

class NoMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the heap cannot be refused under AddressSanitizer";
  }
};

TEST_F(NoMemoryTest, FullServiceRegistryThatCannotGrowCreatesNothing) {
  std::vector<xPL_ServicePtr> services;
  for (int i = 0; i < 8; ++i)
    services.push_back(xPL_createService("acme", "dev", ("n" + std::to_string(i)).c_str()));
  ASSERT_EQ(xpl::serviceRegistryAlloc(), 8);
  const int recordsBefore = xpl::storeCounters().totalServiceAlloc;
  const int cachedBefore = xpl::servicePoolCount();

  xpltest::StderrCapture capture;
  {
    xpltest::RefuseAllocation refuse;  // the registry's growth
    EXPECT_EQ(xPL_createService("acme", "dev", "ninth"), nullptr);
    EXPECT_TRUE(refuse.happened());
  }
  EXPECT_EQ(capture.countContaining("Unable to create service -- out of memory"), 1);
  EXPECT_EQ(xPL_getServiceCount(), 8);
  EXPECT_EQ(xpl::serviceRegistryAlloc(), 8);
  EXPECT_EQ(xpl::storeCounters().totalServiceAlloc, recordsBefore) << "no record was taken";
  EXPECT_EQ(xpl::servicePoolCount(), cachedBefore);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(xPL_getServiceAt(i), services[i]) << i;

  // With the heap back, the registry grows as usual.
  xPL_ServicePtr ninth = xPL_createService("acme", "dev", "ninth");
  ASSERT_NE(ninth, nullptr);
  EXPECT_EQ(xpl::serviceRegistryAlloc(), 16);
  while (xPL_getServiceCount() > 0) xPL_releaseService(xPL_getServiceAt(0));
}

TEST_F(NoMemoryTest, FullProcessWideListenerRegistriesThatCannotGrowAddNothing) {
  // Fill both registries to a multiple of their growth step.
  while (xpl::rawListenerCount() == 0 || xpl::rawListenerCount() < xpl::rawListenerAlloc())
    xPL_addRawListener(countRaw, nullptr);
  while (xpl::messageListenerCount() == 0 || xpl::messageListenerCount() < xpl::messageListenerAlloc())
    xPL_addMessageListener(countMessage, nullptr);
  const int raw = xpl::rawListenerCount();
  const int message = xpl::messageListenerCount();

  xpltest::StderrCapture capture;
  {
    xpltest::RefuseAllocation refuse;
    xPL_addRawListener(countRaw, nullptr);
    EXPECT_TRUE(refuse.happened());
  }
  {
    xpltest::RefuseAllocation refuse;
    xPL_addMessageListener(countMessage, nullptr);
    EXPECT_TRUE(refuse.happened());
  }
  EXPECT_EQ(capture.countContaining("out of memory"), 2);
  EXPECT_EQ(xpl::rawListenerCount(), raw);
  EXPECT_EQ(xpl::rawListenerAlloc(), raw);
  EXPECT_EQ(xpl::messageListenerCount(), message);

  // Everything registered before is still called, once each.
  char data[] = "x";
  rawCalls = 0;
  messageCalls = 0;
  EXPECT_EQ(xPL_dispatchRawEvent(data, 1), TRUE);
  EXPECT_EQ(xPL_dispatchMessageEvent(nullptr), TRUE);
  EXPECT_EQ(rawCalls, raw);
  EXPECT_EQ(messageCalls, message);

  while (xPL_removeRawListener(countRaw)) {
  }
  while (xPL_removeMessageListener(countMessage)) {
  }
}

// ---------------------------------------------------------------------------
// No heap calls on the warm paths
// ---------------------------------------------------------------------------

void countDelivery(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr userValue) {
  ++*static_cast<int*>(userValue);
}

TEST_F(NoMemoryTest, RoutingMakesNoHeapCalls) {
  int deliveries = 0;
  xPL_ServicePtr plain = xPL_createService("acme", "lamp", "plain");
  xPL_addServiceListener(plain, countDelivery, xPL_MESSAGE_ANY, nullptr, nullptr, &deliveries);
  xPL_ServicePtr filtered = xPL_createService("acme", "lamp", "filtered");
  xPL_addServiceListener(filtered, countDelivery, xPL_MESSAGE_COMMAND, "osd", "basic", &deliveries);
  ASSERT_TRUE(xpl::ensureRoom(filtered->messageFilterList, filtered->filterCount, filtered->filterAllocCount,
                              xpl::kFilterGrowBy));
  filtered->messageFilterList[filtered->filterCount++].matchOnSchemaClass = xPL_StrDup("osd");
  ASSERT_TRUE(xpl::ensureRoom(filtered->groupList, filtered->groupCount, filtered->groupAllocCount,
                              xpl::kGroupGrowBy));
  filtered->groupList[filtered->groupCount++] = xPL_StrDup("XPL-GROUP.screens");

  struct Case {
    const char* target;
    int expected;
  };
  const Case cases[] = {
      {"*", 2}, {"XPL-GROUP.screens", 1}, {"acme-lamp.plain", 1}, {"acme-lamp.nobody", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto message = xpltest::makeReceivedMessage(xPL_MESSAGE_COMMAND, "other-dev.one", c.target, "osd.basic");
    deliveries = 0;
    xpltest::AllocCounter counter;
    xPL_handleServiceMessage(message.get(), nullptr);
    const xpltest::AllocCounts counts = counter.counts();
    EXPECT_EQ(deliveries, c.expected);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
  }
  xPL_releaseService(plain);
  xPL_releaseService(filtered);
}

// The runtime is down, so the send itself fails; formatting and the attempt
// are what a regular heartbeat costs.
TEST_F(NoMemoryTest, RegularHeartbeatReusesItsCachedMessage) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "beat");
  xPL_sendHeartbeat(service);  // builds the cache
  ASSERT_NE(service->heartbeatMessage, nullptr);
  xpltest::AllocCounter counter;
  for (int i = 0; i < 3; ++i) xPL_sendHeartbeat(service);
  EXPECT_EQ(counter.counts().allocations, 0);
  EXPECT_EQ(counter.counts().frees, 0);
  xPL_releaseService(service);
}

TEST_F(NoMemoryTest, ServiceListenerWhoseSchemaCannotBeCopiedIsNotAdded) {
  // LARGE texts (over 256 characters) always come from the heap.
  const std::string longClass(300, 'c');
  const std::string longType(300, 't');
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "copies");
  const int outstanding = xpl::storeCounters().largeStringsOutstanding;
  xpltest::StderrCapture capture;
  for (long allowed : {0L, 1L}) {  // the class copy, then the type copy refused
    SCOPED_TRACE(allowed);
    xpltest::RefuseAllocation refuse(allowed);
    xPL_addServiceListener(service, countDelivery, xPL_MESSAGE_COMMAND, longClass.c_str(), longType.c_str(),
                           nullptr);
    EXPECT_TRUE(refuse.happened());
    EXPECT_EQ(service->listenerCount, 0) << "a registration without its match text would take everything";
    EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, outstanding) << "the other copy went back";
  }
  EXPECT_EQ(capture.countContaining("Unable to add service listener -- out of memory"), 2);
  xPL_releaseService(service);
}

TEST_F(NoMemoryTest, ServiceWhoseIdentityCannotBeStoredIsNotCreated) {
  // Warm the store: a registry with room and a cached service record, so the
  // first heap call of the creation below is the LARGE vendor copy.
  xPL_releaseService(xPL_createService("acme", "lamp", "warm"));
  const std::string longVendor(300, 'v');
  const int outstanding = xpl::storeCounters().largeStringsOutstanding;
  const int cached = xpl::servicePoolCount();
  xpltest::StderrCapture capture;
  {
    xpltest::RefuseAllocation refuse;
    EXPECT_EQ(xPL_createService(longVendor.c_str(), "lamp", "hall"), nullptr);
    EXPECT_TRUE(refuse.happened());
  }
  EXPECT_TRUE(capture.hasMessage("Unable to create service -- its identity could not be stored"));
  EXPECT_EQ(xPL_getServiceCount(), 0);
  EXPECT_EQ(xpl::servicePoolCount(), cached) << "the record went back to the store";
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, outstanding);
}

}  // namespace
