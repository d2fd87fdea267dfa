// Listener registries: order of dispatch, removal, growth, schema matching of
// service listeners, and registrations changing while they are being called.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "received_message.h"
#include "xPL_priv.h"

namespace {

using xpltest::makeReceivedMessage;

// Process-wide log of fired tags, in call order. Handlers are free functions that receive only a
// user value, so they record here; each test clears it before dispatching.
std::vector<std::string> calls;

// One registration's user value: it records its tag when called and then
// runs its action (which may change the registry being dispatched).
struct Reg {
  std::string tag;
  std::function<void()> action;
  // The tag is logged before the action runs, so a listener whose action removes itself or others
  // still appears in the log of the dispatch that called it.
  void fire() {
    calls.push_back(tag);
    if (action) action();
  }
};

Reg* asReg(xPL_ObjectPtr userValue) { return static_cast<Reg*>(userValue); }

// Distinct handler functions, so that removal (by handler) can tell them apart.
template <int N>
void rawHandler(String, int, xPL_ObjectPtr userValue) { asReg(userValue)->fire(); }
template <int N>
void messageHandler(xPL_MessagePtr, xPL_ObjectPtr userValue) { asReg(userValue)->fire(); }
template <int N>
void serviceHandler(xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr userValue) {
  asReg(userValue)->fire();
}
template <int N>
void changedHandler(xPL_ServicePtr, xPL_ObjectPtr userValue) { asReg(userValue)->fire(); }

// Four distinct functions per registry. The index passed to add and remove picks one; index 3 is
// used for registrations added mid-dispatch and as a handler never registered in the removal test.
constexpr int kHandlers = 4;
const xPL_rawListener rawHandlers[kHandlers] = {rawHandler<0>, rawHandler<1>, rawHandler<2>, rawHandler<3>};
const xPL_messageListener messageHandlers[kHandlers] = {messageHandler<0>, messageHandler<1>,
                                                        messageHandler<2>, messageHandler<3>};
const xPL_ServiceListener serviceHandlers[kHandlers] = {serviceHandler<0>, serviceHandler<1>,
                                                        serviceHandler<2>, serviceHandler<3>};
const xPL_ServiceConfigChangedListener changedHandlers[kHandlers] = {
    changedHandler<0>, changedHandler<1>, changedHandler<2>, changedHandler<3>};

// The service the per-service registries are tested on, and a message for
// their dispatch.
xPL_ServicePtr testService = nullptr;
xPL_MessagePtr testMessage = nullptr;

// The four registries seen through one interface.
struct RegistryOps {
  const char* name;
  void (*add)(int handler, Reg* reg);
  Bool (*remove)(int handler);
  Bool (*dispatch)();
  int (*count)();
  int (*alloc)();
};

// Captureless lambdas convert to the plain function pointers RegistryOps holds; the per-service
// entries reach the service through the testService global for that reason.
const RegistryOps kRegistries[] = {
    {"raw", [](int h, Reg* r) { xPL_addRawListener(rawHandlers[h], r); },
     [](int h) { return xPL_removeRawListener(rawHandlers[h]); },
     [] {
       // The raw dispatch takes a non-const String, hence a writable array; 8 is the length of
       // "datagram" without its terminator.
       char data[] = "datagram";
       return xPL_dispatchRawEvent(data, 8);
     },
     [] { return xpl::rawListenerCount(); }, [] { return xpl::rawListenerAlloc(); }},
    {"message", [](int h, Reg* r) { xPL_addMessageListener(messageHandlers[h], r); },
     [](int h) { return xPL_removeMessageListener(messageHandlers[h]); },
     [] { return xPL_dispatchMessageEvent(testMessage); }, [] { return xpl::messageListenerCount(); },
     [] { return xpl::messageListenerAlloc(); }},
    {"service",
     [](int h, Reg* r) {
       // xPL_MESSAGE_ANY with null class and type makes the registration accept the test message
       // whatever its type and schema.
       xPL_addServiceListener(testService, serviceHandlers[h], xPL_MESSAGE_ANY, nullptr, nullptr, r);
     },
     [](int h) { return xPL_removeServiceListener(testService, serviceHandlers[h]); },
     [] { return xPL_dispatchServiceEvent(testService, testMessage); },
     [] { return testService->listenerCount; }, [] { return testService->listenerAllocCount; }},
    {"configChanged",
     [](int h, Reg* r) { xPL_addServiceConfigChangedListener(testService, changedHandlers[h], r); },
     [](int h) { return xPL_removeServiceConfigChangedListener(testService, changedHandlers[h]); },
     [] { return xPL_dispatchServiceConfigChangedEvent(testService); },
     [] { return testService->configChangedCount; },
     [] { return testService->configChangedAllocCount; }},
};

// Gives gtest a readable value name in failure output instead of a byte dump of the struct.
void PrintTo(const RegistryOps& ops, std::ostream* os) { *os << ops.name; }

class RegistryTest : public ::testing::TestWithParam<RegistryOps> {
 protected:
  void SetUp() override {
    calls.clear();
    // A fresh service per test means the per-service registries start empty; the process-wide ones
    // rely on TearDown having emptied them.
    testService = xPL_createService("acme", "listen", "test");
    message_ = makeReceivedMessage(xPL_MESSAGE_COMMAND, "other-dev.one", "*", "osd.basic");
    testMessage = message_.get();
  }
  void TearDown() override {
    // The process-wide registries outlive the test: leave them empty.
    for (int h = 0; h < kHandlers; ++h) {
      // Removal takes one registration per call, and a handler can hold many: the growth test
      // leaves 17 under handler 0 and the addition test 20 under handler 3. Looping until FALSE
      // clears them all.
      while (ops().remove(h)) {
      }
    }
    EXPECT_EQ(ops().count(), 0) << "a registration of an unknown handler was left behind";
    // Released only after the removal loop, because the per-service remove operations go through
    // testService.
    xPL_releaseService(testService);
    testService = nullptr;
    testMessage = nullptr;
  }
  const RegistryOps& ops() const { return GetParam(); }

  xpltest::MessageHolder message_;
};

// Registered A, B, C in that order, so the newest-first dispatch yields C, B, A.
TEST_P(RegistryTest, DispatchCallsNewestFirstAndSaysWhetherAnyoneWasCalled) {
  EXPECT_EQ(ops().dispatch(), FALSE) << "nobody is registered";
  EXPECT_TRUE(calls.empty());

  Reg a{"A", {}}, b{"B", {}}, c{"C", {}};
  ops().add(0, &a);
  ops().add(1, &b);
  ops().add(2, &c);
  EXPECT_EQ(ops().dispatch(), TRUE);
  EXPECT_EQ(calls, (std::vector<std::string>{"C", "B", "A"}));
}

// Handler 0 holds A1 (older) and A2 (newer) around B. Removing once drops A1, so the newest-first
// dispatch yields A2 then B.
TEST_P(RegistryTest, RemovalTakesTheEarlierOfTwoRegistrationsOfOneHandler) {
  Reg first{"A1", {}}, b{"B", {}}, second{"A2", {}};
  ops().add(0, &first);
  ops().add(1, &b);
  ops().add(0, &second);

  EXPECT_EQ(ops().remove(0), TRUE);
  ops().dispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"A2", "B"})) << "the later registration must stay";

  EXPECT_EQ(ops().remove(0), TRUE);
  EXPECT_EQ(ops().remove(0), FALSE) << "no registration of that handler is left";
  EXPECT_EQ(ops().remove(3), FALSE) << "never registered";
  // After two removals of handler 0 only B is left.
  EXPECT_EQ(ops().count(), 1);
}

TEST_P(RegistryTest, SeventeenthRegistrationGrowsTheStorageFrom16To32) {
  // The process-wide registries keep their storage from earlier tests; only
  // this test ever holds more than 16 registrations in them.
  Reg regs[17];
  for (int i = 0; i < 16; ++i) {
    regs[i].tag = std::to_string(i);
    ops().add(0, &regs[i]);
  }
  EXPECT_EQ(ops().alloc(), 16);
  regs[16].tag = "16";
  ops().add(0, &regs[16]);
  EXPECT_EQ(ops().count(), 17);
  EXPECT_EQ(ops().alloc(), 32);

  ops().dispatch();
  ASSERT_EQ(calls.size(), 17u);
  // The newest of the 17 comes first and the oldest last, showing order survives the move to
  // larger storage.
  EXPECT_EQ(calls.front(), "16");
  EXPECT_EQ(calls.back(), "0") << "entries moved intact into the grown storage";
}

TEST_P(RegistryTest, ListenerRemovingItselfIsCalledOnceAndNotAgain) {
  // B's action removes handler 1, that is, B itself, while B is being called.
  Reg a{"A", {}}, b{"B", [this] { ops().remove(1); }}, c{"C", {}};
  ops().add(0, &a);
  ops().add(1, &b);
  ops().add(2, &c);
  ops().dispatch();
  // A, below B in the walk, is still reached in the dispatch during which B removed itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"C", "B", "A"}));
  calls.clear();
  ops().dispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"C", "A"}));
}

TEST_P(RegistryTest, ListenerRemovingAnEntryNotYetVisitedCallsNobodyTwice) {
  // C removes A, which lies below the walk's position: the entries shift
  // down under the walk.  B must come next, and C must not be called again.
  Reg a{"A", {}}, b{"B", {}}, c{"C", [this] { ops().remove(0); }};
  ops().add(0, &a);
  ops().add(1, &b);
  ops().add(2, &c);
  ops().dispatch();
  // A was removed before the walk reached it, so it is never called, and C is not called a second
  // time.
  EXPECT_EQ(calls, (std::vector<std::string>{"C", "B"}));
}

TEST_P(RegistryTest, ListenerRemovingAnEntryAlreadyVisitedLeavesTheRestOfTheWalkAlone) {
  // B removes C, which newest-first dispatch has already called; A must still be reached.
  Reg a{"A", {}}, b{"B", [this] { ops().remove(2); }}, c{"C", {}};
  ops().add(0, &a);
  ops().add(1, &b);
  ops().add(2, &c);
  ops().dispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_P(RegistryTest, RegistrationsAddedDuringDispatchWaitForTheNextOne) {
  // Enough additions to make the storage move while B is being called.
  std::vector<Reg> added(20);
  for (size_t i = 0; i < added.size(); ++i) added[i].tag = "D" + std::to_string(i);
  Reg a{"A", {}}, b{"B", {}};
  bool addedOnce = false;
  // B fires again in the second dispatch; the flag keeps it from adding another twenty
  // registrations there.
  b.action = [&] {
    if (addedOnce) return;
    addedOnce = true;
    for (Reg& d : added) ops().add(3, &d);
  };
  ops().add(0, &a);
  ops().add(1, &b);
  ops().dispatch();
  // None of the twenty added during the first dispatch runs in that same dispatch.
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A"}));
  calls.clear();
  ops().dispatch();
  // 22 = the 20 added + A + B. D19, the newest, comes first and A, the oldest, last.
  ASSERT_EQ(calls.size(), 22u);
  EXPECT_EQ(calls.front(), "D19");
  EXPECT_EQ(calls.back(), "A");
}

// Names each instantiation after its registry, for example AllRegistries/RegistryTest.X/raw.
INSTANTIATE_TEST_SUITE_P(AllRegistries, RegistryTest, ::testing::ValuesIn(kRegistries),
                         [](const ::testing::TestParamInfo<RegistryOps>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Service listeners: message type and schema
// ---------------------------------------------------------------------------

struct SchemaCase {
  const char* what;
  xPL_MessageType listenType;
  const char* listenClass;  // as registered; "" and null both mean any
  const char* listenType2;
  xPL_MessageType messageType;
  const char* schema;  // "" for a message without a schema
  // Whether the listener registered with the fields above should run for that message.
  bool delivered;
};

// Class and type are compared without regard to case (OSD.BASIC is delivered) but over their full
// length (basicx and basi are not). A listener naming a class or a type never gets a message
// without a schema, while one naming neither gets every message of its type.
const SchemaCase kSchemaCases[] = {
    {"any type, no schema: a command", xPL_MESSAGE_ANY, nullptr, nullptr, xPL_MESSAGE_COMMAND, "osd.basic", true},
    {"any type, no schema: a trigger", xPL_MESSAGE_ANY, nullptr, nullptr, xPL_MESSAGE_TRIGGER, "x10.basic", true},
    {"any type, no schema: no schema", xPL_MESSAGE_ANY, nullptr, nullptr, xPL_MESSAGE_STATUS, "", true},
    {"empty texts mean any", xPL_MESSAGE_ANY, "", "", xPL_MESSAGE_STATUS, "hbeat.app", true},
    {"empty texts and no schema", xPL_MESSAGE_ANY, "", "", xPL_MESSAGE_STATUS, "", true},
    {"osd.basic command: exact", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "osd.basic", true},
    {"osd.basic command: capitals", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "OSD.BASIC", true},
    {"osd.basic command: status", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_STATUS, "osd.basic", false},
    {"osd.basic command: trigger", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_TRIGGER, "osd.basic", false},
    {"osd.basic command: longer type", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "osd.basicx", false},
    {"osd.basic command: shorter type", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "osd.basi", false},
    {"osd.basic command: other class", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "osdx.basic", false},
    {"osd.basic command: no schema", xPL_MESSAGE_COMMAND, "osd", "basic", xPL_MESSAGE_COMMAND, "", false},
    {"class only: any type of it", xPL_MESSAGE_ANY, "config", nullptr, xPL_MESSAGE_COMMAND, "config.response", true},
    {"class only: other class", xPL_MESSAGE_ANY, "config", nullptr, xPL_MESSAGE_COMMAND, "hbeat.request", false},
    {"class only: no schema", xPL_MESSAGE_ANY, "config", nullptr, xPL_MESSAGE_COMMAND, "", false},
    {"type only: no schema", xPL_MESSAGE_ANY, nullptr, "basic", xPL_MESSAGE_COMMAND, "", false},
    {"type only: any class", xPL_MESSAGE_ANY, "", "basic", xPL_MESSAGE_TRIGGER, "x10.BASIC", true},
};

void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.what; }

class ServiceListenerSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

// Each case uses its own service with a single listener on handler 0, so the call count is 0 or 1.
TEST_P(ServiceListenerSchemaTest, DeliversOnlyMatchingMessages) {
  const SchemaCase& c = GetParam();
  calls.clear();
  xPL_ServicePtr service = xPL_createService("acme", "schema", "test");
  Reg reg{"L", {}};
  xPL_addServiceListener(service, serviceHandlers[0], c.listenType, c.listenClass, c.listenType2, &reg);
  auto message = makeReceivedMessage(c.messageType, "other-dev.one", "*", c.schema);

  // The dispatch result must be TRUE exactly when the one listener ran.
  EXPECT_EQ(xPL_dispatchServiceEvent(service, message.get()), c.delivered ? TRUE : FALSE);
  EXPECT_EQ(calls.size(), c.delivered ? 1u : 0u);
  xPL_releaseService(service);
}

// Builds a test name from the description by turning each non-alphanumeric byte into '_', since
// gtest names allow only letters, digits and underscores; "osd.basic command: exact" becomes
// "osd_basic_command__exact".
INSTANTIATE_TEST_SUITE_P(Cases, ServiceListenerSchemaTest, ::testing::ValuesIn(kSchemaCases),
                         [](const ::testing::TestParamInfo<SchemaCase>& param) {
                           std::string name;
                           for (const char* p = param.param.what; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(ServiceListener, KeepsItsOwnCopiesOfTheSchemaTexts) {
  xPL_ServicePtr service = xPL_createService("acme", "schema", "copy");
  char schemaClass[] = "osd";
  char schemaType[] = "basic";
  xPL_addServiceListener(service, serviceHandlers[0], xPL_MESSAGE_ANY, schemaClass, schemaType, nullptr);
  // The caller's arrays are changed after registration; the stored texts must keep the registered
  // values and live at other addresses.
  schemaClass[0] = 'x';
  schemaType[0] = 'x';
  ASSERT_EQ(service->listenerCount, 1);
  EXPECT_STREQ(service->serviceListenerList[0].matchSchemaClass, "osd");
  EXPECT_STREQ(service->serviceListenerList[0].matchSchemaType, "basic");
  EXPECT_NE(service->serviceListenerList[0].matchSchemaClass, schemaClass);
  xPL_releaseService(service);
}

TEST(ServiceListener, GetsTheServiceTheMessageAndItsOwnUserValue) {
  struct Seen {
    xPL_ServicePtr service = nullptr;
    xPL_MessagePtr message = nullptr;
  } seen;
  xPL_ServicePtr service = xPL_createService("acme", "args", "test");
  // A captureless lambda converts to xPL_ServiceListener; it stores what the dispatch passed so
  // both can be compared with what was supplied.
  xPL_addServiceListener(
      service,
      [](xPL_ServicePtr s, xPL_MessagePtr m, xPL_ObjectPtr uv) {
        static_cast<Seen*>(uv)->service = s;
        static_cast<Seen*>(uv)->message = m;
      },
      xPL_MESSAGE_ANY, nullptr, nullptr, &seen);
  auto message = makeReceivedMessage(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");
  xPL_dispatchServiceEvent(service, message.get());
  EXPECT_EQ(seen.service, service);
  EXPECT_EQ(seen.message, message.get());
  xPL_releaseService(service);
}

// ---------------------------------------------------------------------------
// Registries that cannot grow
// ---------------------------------------------------------------------------

// The per-service registries are public fields: a registry that claims to be
// full at the largest size it could ever reach cannot grow.  A registration
// written anyway would land far past the end of the real storage.
TEST(RegistryThatCannotGrow, AddsNothingAndWritesNothing) {
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = xPL_createService("acme", "full", "test");
  Reg reg{"R", {}};
  xPL_addServiceListener(service, serviceHandlers[0], xPL_MESSAGE_ANY, "a", "b", &reg);
  xPL_addServiceConfigChangedListener(service, changedHandlers[0], &reg);

  const int listeners = service->listenerCount, listenerAlloc = service->listenerAllocCount;
  const int changed = service->configChangedCount, changedAlloc = service->configChangedAllocCount;
  // Making the count equal the reserved size means any further add needs growth, at a size the
  // registry cannot grow from.
  service->listenerCount = service->listenerAllocCount = INT_MAX - 1;
  service->configChangedCount = service->configChangedAllocCount = INT_MAX - 1;
  // The storage pointers are kept to show the refused adds neither moved nor replaced the storage.
  auto* const listenerStorage = service->serviceListenerList;
  auto* const changedStorage = service->changedListenerList;

  xPL_addServiceListener(service, serviceHandlers[1], xPL_MESSAGE_COMMAND, "osd", "basic", &reg);
  xPL_addServiceConfigChangedListener(service, changedHandlers[1], &reg);

  EXPECT_EQ(service->listenerCount, INT_MAX - 1);
  EXPECT_EQ(service->configChangedCount, INT_MAX - 1);
  EXPECT_EQ(service->serviceListenerList, listenerStorage);
  EXPECT_EQ(service->changedListenerList, changedStorage);

  // The real counts are restored before release, so release walks only the entries that exist.
  service->listenerCount = listeners;
  service->listenerAllocCount = listenerAlloc;
  service->configChangedCount = changed;
  service->configChangedAllocCount = changedAlloc;
  // One "out of memory" line for each of the two refused adds.
  EXPECT_EQ(capture.countContaining("out of memory"), 2);
  xPL_releaseService(service);
}

// ---------------------------------------------------------------------------
// A service released by one of its own listeners
// ---------------------------------------------------------------------------

TEST(ServiceReleasedDuringItsDispatch, EndsTheDispatchWithoutTouchingFreedStorage) {
  calls.clear();
  xPL_ServicePtr service = xPL_createService("acme", "gone", "test");
  Reg older{"older", {}};
  // The releaser frees the service and at once creates another, which may reuse the same record
  // and brings its own listener. The dispatch must stop rather than go on to older or reach the
  // newcomer.
  Reg releaser{"releaser", [&] {
                 xPL_releaseService(service);
                 // The record goes back to the store and may be handed out
                 // again at once, with listeners of its own.
                 xPL_ServicePtr again = xPL_createService("acme", "again", "test");
                 static Reg newcomer{"newcomer", {}};
                 xPL_addServiceListener(again, serviceHandlers[2], xPL_MESSAGE_ANY, nullptr, nullptr,
                                        &newcomer);
                 service = again;
               }};
  // Registered first, so newest-first dispatch would reach it after the releaser; class "x"
  // matches schema "x.y", so only the ended dispatch keeps it from running.
  xPL_addServiceListener(service, serviceHandlers[0], xPL_MESSAGE_ANY, "x", nullptr, &older);
  xPL_addServiceListener(service, serviceHandlers[1], xPL_MESSAGE_ANY, nullptr, nullptr, &releaser);
  auto message = makeReceivedMessage(xPL_MESSAGE_TRIGGER, "other-dev.one", "*", "x.y");

  xPL_dispatchServiceEvent(service, message.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"releaser"}));
  // By now service points at the replacement made inside the listener, so this releases that one.
  xPL_releaseService(service);
}

TEST(ServiceReleasedDuringItsDispatch, EndsAConfigChangedDispatchToo) {
  calls.clear();
  xPL_ServicePtr service = xPL_createService("acme", "gone", "changed");
  Reg older{"older", {}};
  // This listener only releases; nothing is created afterwards, so the test does not release the
  // service again.
  Reg releaser{"releaser", [&] { xPL_releaseService(service); }};
  xPL_addServiceConfigChangedListener(service, changedHandlers[0], &older);
  xPL_addServiceConfigChangedListener(service, changedHandlers[1], &releaser);
  const int before = xPL_getServiceCount();

  xPL_dispatchServiceConfigChangedEvent(service);
  EXPECT_EQ(calls, (std::vector<std::string>{"releaser"}));
  // The service count falls by one, showing the release inside the listener took effect and the
  // dispatch ended without using the freed record.
  EXPECT_EQ(xPL_getServiceCount(), before - 1);
}

TEST(ServiceListener, RemovalGivesTheSchemaTextsBack) {
  // A LARGE text goes straight back to the heap, and the store counts those
  // outstanding: removal must give it back.
  const std::string longClass(300, 'c');
  // Counted relative to the current value, because other tests may leave large texts outstanding.
  const int before = xpl::storeCounters().largeStringsOutstanding;
  xPL_ServicePtr service = xPL_createService("acme", "texts", "test");
  xPL_addServiceListener(service, serviceHandlers[0], xPL_MESSAGE_ANY, longClass.c_str(), nullptr, nullptr);
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, before + 1);
  EXPECT_EQ(xPL_removeServiceListener(service, serviceHandlers[0]), TRUE);
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, before);

  // Registered again so that releasing the whole service, rather than removing the listener, is
  // what has to give the text back.
  xPL_addServiceListener(service, serviceHandlers[0], xPL_MESSAGE_ANY, longClass.c_str(), nullptr, nullptr);
  xPL_releaseService(service);
  EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, before) << "release gives them back too";
}

}  // namespace
