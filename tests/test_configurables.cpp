// Configurable items and their values: declaring, finding, removing,
// adding/replacing/clearing values, the enabled-service guard and its
// exception during an installation, slot growth, release.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "xPL_priv.h"

namespace {

// A configurable service without a file; every test gets a fresh one and
// leaves nothing registered behind.
class Configurables : public testing::Test {
 protected:
  // Each test starts from a configurable service created with no config file; if creation fails,
  // the fatal assertion stops the test before its body runs.
  void SetUp() override {
    service_ = xPL_createConfigurableService("acme", "widget", nullptr);
    ASSERT_NE(service_, nullptr);
  }
  // Clears the installation flag and debugging, which some tests set, then turns the enabled flag
  // off so the release is not refused by the enabled-service guard. The final count check makes
  // each test leave no service registered.
  void TearDown() override {
    xpl::setConfigurationBeingInstalled(FALSE);
    xPL_setDebugging(FALSE);
    // Enabled only by poking the field (no heartbeat is wanted here).
    service_->serviceEnabled = FALSE;
    xPL_releaseService(service_);
    EXPECT_EQ(xPL_getServiceCount(), 0);
  }

  // Items "alpha" (up to 3 values: "one", "two") and "beta" (1 value: "b").
  void declareTwoItems() {
    // "alpha" keeps one free slot out of 3, so adding a third value can still succeed. "beta" is
    // already full at its maximum of 1.
    ASSERT_TRUE(xPL_addServiceConfigurable(service_, "alpha", xPL_CONFIG_OPTIONAL, 3));
    ASSERT_TRUE(xPL_addServiceConfigurable(service_, "beta", xPL_CONFIG_RECONF, 1));
    ASSERT_TRUE(xPL_addServiceConfigValue(service_, "alpha", "one"));
    ASSERT_TRUE(xPL_addServiceConfigValue(service_, "alpha", "two"));
    ASSERT_TRUE(xPL_addServiceConfigValue(service_, "beta", "b"));
  }

  // Everything this unit keeps in the service, as one comparable text.
  std::string snapshot() const {
    // The text records each item's name, type, maximum, value count and values, plus the listener
    // count. Any change made by a guarded operation therefore shows up as a different string.
    // Allocation sizes are left out.
    std::ostringstream out;
    out << "items=" << service_->configCount << ";";
    for (int i = 0; i < service_->configCount; ++i) {
      const xPL_ServiceConfigurable& item = service_->configList[i];
      out << item.itemName << "/" << item.itemType << "/" << item.maxValueCount << "/" << item.valueCount << ":";
      // A null value is printed as a marker, because streaming a null char pointer is undefined.
      for (int v = 0; v < item.valueCount; ++v) out << (item.valueList[v] ? item.valueList[v] : "<null>") << ",";
      out << ";";
    }
    // The listener count is included because releasing the configurables also empties the
    // changed-listener list.
    out << "listeners=" << service_->configChangedCount;
    return out.str();
  }

  // Reads values only through the public getters, bounded by the reported count. An unknown name
  // yields an empty vector.
  std::vector<std::string> values(const char* itemName) const {
    std::vector<std::string> out;
    const int count = xPL_getServiceConfigValueCount(service_, itemName);
    for (int i = 0; i < count; ++i) {
      String value = xPL_getServiceConfigValueAt(service_, itemName, i);
      // A std::string cannot be built from a null pointer, so a null slot becomes "<null>" and
      // stays comparable.
      out.push_back(value == nullptr ? "<null>" : value);
    }
    return out;
  }

  xPL_ServicePtr service_ = nullptr;
};

// A no-op callback; only its registration matters, because it raises configChangedCount, which
// snapshot records.
void noteChange(xPL_ServicePtr, xPL_ObjectPtr) {}

// Debugging is turned on so that each declaration writes its log line. The expected lines show
// that a maximum of 0 or -3 is logged and stored as 1, while 16 is kept.
TEST_F(Configurables, DeclaringKeepsNameCaseTypeAndClampsTheMaximum) {
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "ZeroMax", xPL_CONFIG_MANDATORY, 0));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "negative", static_cast<xPL_ConfigurableType>(3), -3));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "many", xPL_CONFIG_RECONF, 16));
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Added configurable [ZeroMax] (ZeroMax), TYPE=1, MAX_VALUES=1"));
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Added configurable [negative] (negative), TYPE=3, MAX_VALUES=1"));
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Added configurable [many] (many), TYPE=2, MAX_VALUES=16"));

  // Lookup ignores case: "zeromax" finds the item, which keeps its declared spelling "ZeroMax".
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(service_, "zeromax");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->itemName, "ZeroMax");
  EXPECT_EQ(item->maxValueCount, 1);
  // A new item has no value storage until its first value is added.
  EXPECT_EQ(item->valueCount, 0);
  EXPECT_EQ(item->valueAllocCount, 0);
  EXPECT_EQ(item->valueList, nullptr);
  // A number outside the three types is stored unvalidated.  (3 is the
  // largest such number C++ code may hold in this enum; C callers may store
  // any int, which the library reads as an integer.)
  EXPECT_EQ(static_cast<int>(xPL_findServiceConfigurable(service_, "NEGATIVE")->itemType), 3);
  EXPECT_EQ(xPL_findServiceConfigurable(service_, "many")->maxValueCount, 16);
  // An undeclared name yields a null item rather than an error.
  EXPECT_EQ(xPL_findServiceConfigurable(service_, "absent"), nullptr);
  // The array grows 4 records at a time.
  EXPECT_EQ(service_->configAllocCount, 4);
}

// A second declaration whose name matches an existing one in any case is refused. The existing
// item's type, maximum and values stay exactly as they were.
TEST_F(Configurables, DeclaringANameThatDiffersOnlyInCaseIsRefused) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "Volume", xPL_CONFIG_OPTIONAL, 2));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "volume", "11"));
  EXPECT_FALSE(xPL_addServiceConfigurable(service_, "VOLUME", xPL_CONFIG_MANDATORY, 9));
  ASSERT_EQ(service_->configCount, 1);
  EXPECT_STREQ(service_->configList[0].itemName, "Volume");
  EXPECT_EQ(service_->configList[0].itemType, xPL_CONFIG_OPTIONAL);
  EXPECT_EQ(service_->configList[0].maxValueCount, 2);
  EXPECT_EQ(values("Volume"), std::vector<std::string>{"11"});
}

// Four records fill the first allocation, so the fifth grows the array from 4 to 8. Items keep
// their declaration order across the reallocation.
TEST_F(Configurables, FifthItemGrowsTheArrayByFourAndKeepsOrder) {
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (const char* name : names) ASSERT_TRUE(xPL_addServiceConfigurable(service_, name, xPL_CONFIG_OPTIONAL, 1));
  EXPECT_EQ(service_->configCount, 5);
  EXPECT_EQ(service_->configAllocCount, 8);
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(service_->configList[i].itemName, names[i]);
}

// --- The enabled-service guard ---------------------------------------------

enum class State { Disabled, Enabled, EnabledInstalling };

// reportsResult says whether the returned Bool means anything; void calls are wrapped to return
// TRUE. allowedWhileInstalling marks the three value operations that an enabled service still
// accepts while a configuration is being installed: clear one, clear all, and add a value.
struct GuardCase {
  const char* operation;
  std::function<Bool(xPL_ServicePtr)> run;  // TRUE when the call reported success (or returns nothing)
  bool reportsResult;
  bool allowedWhileInstalling;
};

// Adapts a void library call to the Bool-returning signature shared by all cases.
Bool returnsNothing(const std::function<void()>& call) {
  call();
  return TRUE;
}

const std::vector<GuardCase>& guardCases() {
  // Built once and reused for all three states. Each call targets what declareTwoItems creates:
  // "gamma" is new, "beta" exists, and "alpha" holds two values, so replacing at index 1 and
  // adding "three" both stay within its maximum of 3.
  static const std::vector<GuardCase> cases = {
      {"xPL_addServiceConfigurable",
       [](xPL_ServicePtr s) { return xPL_addServiceConfigurable(s, "gamma", xPL_CONFIG_OPTIONAL, 1); }, true,
       false},
      {"xPL_removeServiceConfigurable", [](xPL_ServicePtr s) { return xPL_removeServiceConfigurable(s, "beta"); },
       true, false},
      {"xPL_removeAllServiceConfigurables",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_removeAllServiceConfigurables(s); }); }, false,
       false},
      {"xPL_releaseServiceConfigurables",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_releaseServiceConfigurables(s); }); }, false, false},
      {"xPL_clearServiceConfigValues",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_clearServiceConfigValues(s, "alpha"); }); }, false,
       true},
      {"xPL_clearAllServiceConfigValues",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_clearAllServiceConfigValues(s); }); }, false, true},
      {"xPL_addServiceConfigValue", [](xPL_ServicePtr s) { return xPL_addServiceConfigValue(s, "alpha", "three"); },
       true, true},
      {"xPL_setServiceConfigValueAt",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_setServiceConfigValueAt(s, "alpha", 1, "new"); }); },
       false, false},
      {"xPL_setServiceConfigValue",
       [](xPL_ServicePtr s) { return returnsNothing([s] { xPL_setServiceConfigValue(s, "beta", "new"); }); }, false,
       false},
  };
  return cases;
}

// Runs 3 states by 9 operations, 27 runs in all. Each run rebuilds the same starting state, so the
// outcome depends only on the state and the operation.
TEST_F(Configurables, EnabledServiceGuardAndItsInstallationException) {
  for (State state : {State::Disabled, State::Enabled, State::EnabledInstalling}) {
    for (const GuardCase& c : guardCases()) {
      SCOPED_TRACE(std::string(c.operation) + (state == State::Disabled  ? " disabled"
                                               : state == State::Enabled ? " enabled"
                                                                         : " enabled, installing"));
      // Disabling comes first because the previous run may have left the service enabled, and
      // removing or declaring items would then be refused.
      service_->serviceEnabled = FALSE;
      xPL_removeAllServiceConfigurables(service_);
      // A listener is registered on every run so that a release, which empties listeners, changes
      // the snapshot. Any count that accumulates across runs is still compared within a single
      // run.
      xPL_addServiceConfigChangedListener(service_, noteChange, nullptr);
      declareTwoItems();
      // The enabled flag is set directly on the field, so no heartbeat is sent.
      service_->serviceEnabled = state != State::Disabled ? TRUE : FALSE;
      xpl::setConfigurationBeingInstalled(state == State::EnabledInstalling ? TRUE : FALSE);

      const std::string before = snapshot();
      xPL_setDebugging(TRUE);
      xpltest::StderrCapture capture;
      const Bool result = c.run(service_);
      capture.stop();
      xPL_setDebugging(FALSE);
      // The flag is cleared right after the call, so it cannot leak into the next run's reset or
      // into TearDown.
      xpl::setConfigurationBeingInstalled(FALSE);
      const std::string after = snapshot();

      // For example, xPL_addServiceConfigValue while enabled and installing counts as allowed, but
      // xPL_setServiceConfigValue in the same state does not. In the Disabled state every
      // operation counts as allowed.
      const bool allowed = state == State::Disabled || (state == State::EnabledInstalling && c.allowedWhileInstalling);
      if (allowed) {
        // Every allowed operation must change something visible; for instance, clearing "alpha"
        // drops its value count from 2 to 0.
        EXPECT_NE(after, before);
        if (c.reportsResult) {
          EXPECT_TRUE(result);
        }
      } else {
        EXPECT_EQ(after, before);
        if (c.reportsResult) {
          EXPECT_FALSE(result);
        }
        // A refusal is silent.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{});
      }
    }
  }
}

// Lookup and the value getters are not guarded, so they answer normally while the service is
// enabled.
TEST_F(Configurables, GettersAndFindWorkWhileEnabled) {
  declareTwoItems();
  service_->serviceEnabled = TRUE;
  EXPECT_NE(xPL_findServiceConfigurable(service_, "ALPHA"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "alpha"), 2);
  EXPECT_STREQ(xPL_getServiceConfigValueAt(service_, "alpha", 1), "two");
  EXPECT_STREQ(xPL_getServiceConfigValue(service_, "Beta"), "b");
}

// --- Values ------------------------------------------------------------------

TEST_F(Configurables, SlotArrayGrowsByTheStepOfItsMaximum) {
  // The expected table matches a growth step of half the maximum, at least 1 and at most 8. For a
  // maximum of 4 the step is 2: the first add allocates 2 and the third grows the array to 4. For
  // a maximum of 255 the step is 8, giving 8, 16, 24.
  struct Case {
    int maxValues;
    std::vector<int> allocAfterEachAdd;
  } cases[] = {
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {4, {2, 2, 4, 4}},
      {5, {2, 2, 4, 4, 6}},
      {16, {8, 8, 8, 8, 8, 8, 8, 8, 16}},
      {255, {8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxValues " + std::to_string(c.maxValues));
    // All cases share one service, so each case gets a distinct item name.
    const std::string name = "item" + std::to_string(c.maxValues);
    ASSERT_TRUE(xPL_addServiceConfigurable(service_, name.c_str(), xPL_CONFIG_OPTIONAL, c.maxValues));
    for (std::size_t i = 0; i < c.allocAfterEachAdd.size(); ++i) {
      ASSERT_TRUE(xPL_addServiceConfigValue(service_, name.c_str(), "v"));
      EXPECT_EQ(xPL_findServiceConfigurable(service_, name.c_str())->valueAllocCount, c.allocAfterEachAdd[i])
          << "after add " << i + 1;
    }
  }
}

// Once two values fill the maximum of 2, a third add is refused and the stored values are
// unchanged. Adding to an undeclared item is refused too.
TEST_F(Configurables, AddingBeyondTheMaximumIsRefused) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "pair", xPL_CONFIG_OPTIONAL, 2));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "pair", "x"));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "pair", "y"));
  EXPECT_FALSE(xPL_addServiceConfigValue(service_, "pair", "z"));
  EXPECT_EQ(values("pair"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(xPL_addServiceConfigValue(service_, "nosuch", "z"));
}

// An index below the count replaces that value. Any other index appends at the end, so gaps never
// form: with one value, index 5 lands at position 1.
TEST_F(Configurables, SetAtReplacesBelowTheCountAndAppendsOtherwise) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "three", xPL_CONFIG_OPTIONAL, 3));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "three", "first"));
  // Index 5 on one value: becomes the second value.
  xPL_setServiceConfigValueAt(service_, "three", 5, "second");
  EXPECT_EQ(values("three"), (std::vector<std::string>{"first", "second"}));
  // Item lookup ignores case here too, so "THREE" replaces the value at index 1.
  xPL_setServiceConfigValueAt(service_, "THREE", 1, "SECOND");
  xPL_setServiceConfigValueAt(service_, "three", 9, "third");
  EXPECT_EQ(values("three"), (std::vector<std::string>{"first", "SECOND", "third"}));
  // Full: an append is silently refused, a replacement still works.
  xPL_setServiceConfigValueAt(service_, "three", 3, "fourth");
  xPL_setServiceConfigValue(service_, "three", "replaced");
  EXPECT_EQ(values("three"), (std::vector<std::string>{"replaced", "SECOND", "third"}));

  // Set on an empty item adds the first value.
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "single", xPL_CONFIG_OPTIONAL, 1));
  // With a count of 0, the plain setter's index 0 is an append.
  xPL_setServiceConfigValue(service_, "single", "s");
  EXPECT_EQ(values("single"), std::vector<std::string>{"s"});
  // Values are copies.
  char buffer[] = "mutable";
  // Changing the caller's buffer afterwards leaves the stored value unchanged.
  xPL_setServiceConfigValue(service_, "single", buffer);
  buffer[0] = 'X';
  EXPECT_STREQ(xPL_getServiceConfigValue(service_, "single"), "mutable");
}

TEST_F(Configurables, NegativeIndexIsIgnoredBySetterAndNullFromGetter) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "three", xPL_CONFIG_OPTIONAL, 3));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "three", "a"));
  // Negative indexes, down to the extreme INT_MIN, neither append nor replace, and the getter
  // answers null for them.
  for (int index : {-1, -2, INT_MIN}) {
    SCOPED_TRACE(index);
    xPL_setServiceConfigValueAt(service_, "three", index, "neg");
    EXPECT_EQ(values("three"), std::vector<std::string>{"a"});
    EXPECT_EQ(xPL_getServiceConfigValueAt(service_, "three", index), nullptr);
  }
  // Index 1 equals the count of 1, so it is past the end and reads as null.
  EXPECT_EQ(xPL_getServiceConfigValueAt(service_, "three", 1), nullptr);
}

// A null value occupies a slot and is counted. The later set replaces it at index 0 rather than
// appending.
TEST_F(Configurables, NullValueTakesASlotAndReadsAsNull) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "maybe", xPL_CONFIG_OPTIONAL, 2));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "maybe", nullptr));
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "maybe"), 1);
  EXPECT_EQ(xPL_getServiceConfigValue(service_, "maybe"), nullptr);
  xPL_setServiceConfigValue(service_, "maybe", "now");
  EXPECT_STREQ(xPL_getServiceConfigValue(service_, "maybe"), "now");
}

// Clearing nulls the used slots and zeroes the count, but keeps the slot array and its size. The
// next add then reuses the same array.
TEST_F(Configurables, ClearingKeepsTheSlotsForReuse) {
  declareTwoItems();
  xPL_ServiceConfigurablePtr alpha = xPL_findServiceConfigurable(service_, "alpha");
  // The item pointer stays valid because no item is added or removed before it is used again.
  String* slots = alpha->valueList;
  const int allocated = alpha->valueAllocCount;

  xPL_clearServiceConfigValues(service_, "ALPHA");
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "alpha"), 0);
  EXPECT_EQ(xPL_getServiceConfigValue(service_, "alpha"), nullptr);
  EXPECT_EQ(values("beta"), std::vector<std::string>{"b"});
  EXPECT_EQ(alpha->valueList[0], nullptr);
  EXPECT_EQ(alpha->valueList[1], nullptr);

  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "alpha", "again"));
  EXPECT_EQ(alpha->valueList, slots);
  EXPECT_EQ(alpha->valueAllocCount, allocated);

  xPL_clearAllServiceConfigValues(service_);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "alpha"), 0);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "beta"), 0);
  // An unknown item name is simply ignored.
  xPL_clearServiceConfigValues(service_, "nosuch");  // no effect, no fault
}

// Removing the middle item shifts the later item down, together with its values. Removing the same
// name again reports FALSE.
TEST_F(Configurables, RemovingTheSecondOfThreeKeepsTheOthersInOrder) {
  for (const char* name : {"first", "second", "third"})
    ASSERT_TRUE(xPL_addServiceConfigurable(service_, name, xPL_CONFIG_OPTIONAL, 2));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "third", "t"));
  EXPECT_TRUE(xPL_removeServiceConfigurable(service_, "SECOND"));
  ASSERT_EQ(service_->configCount, 2);
  EXPECT_STREQ(service_->configList[0].itemName, "first");
  EXPECT_STREQ(service_->configList[1].itemName, "third");
  EXPECT_EQ(values("third"), std::vector<std::string>{"t"});
  EXPECT_FALSE(xPL_removeServiceConfigurable(service_, "second"));

  // Removing every item keeps the record array and its allocation of 4; releasing, by contrast,
  // frees it.
  xPL_removeAllServiceConfigurables(service_);
  EXPECT_EQ(service_->configCount, 0);
  EXPECT_NE(service_->configList, nullptr);  // the record array stays
  EXPECT_EQ(service_->configAllocCount, 4);
}

TEST_F(Configurables, GettersOfAnUnknownNameAnswerNothing) {
  declareTwoItems();
  EXPECT_EQ(xPL_findServiceConfigurable(service_, "gamma"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "gamma"), 0);
  EXPECT_EQ(xPL_getServiceConfigValue(service_, "gamma"), nullptr);
  EXPECT_EQ(xPL_getServiceConfigValueAt(service_, "gamma", 0), nullptr);
  // "alpha" holds two values, so index 2 is past the end.
  EXPECT_EQ(xPL_getServiceConfigValueAt(service_, "alpha", 2), nullptr);
}

// A service created with no config file reports that it is not configured and has no file.
TEST_F(Configurables, FlagsOfAConfigurableService) {
  EXPECT_TRUE(xPL_isConfigurableService(service_));
  EXPECT_FALSE(xPL_isServiceConfigured(service_));
  EXPECT_EQ(xPL_getServiceConfigFile(service_), nullptr);
  // A service from xPL_createService is not configurable. It is released here so that TearDown's
  // check for zero services still holds.
  xPL_ServicePtr plain = xPL_createService("acme", "plain", "x");
  EXPECT_FALSE(xPL_isConfigurableService(plain));
  xPL_releaseService(plain);
}

TEST_F(Configurables, ReleaseEmptiesItemsFileNameAndChangedListeners) {
  declareTwoItems();
  // Gives the service a file name so that the release can be seen to clear it.
  xpl::setServiceConfigFile(service_, "somewhere.cfg");
  xPL_addServiceConfigChangedListener(service_, noteChange, nullptr);

  service_->serviceEnabled = TRUE;
  // While the service is enabled, the release is refused: both items and the file name survive.
  xPL_releaseServiceConfigurables(service_);
  EXPECT_EQ(service_->configCount, 2);  // refused while enabled
  EXPECT_STREQ(xPL_getServiceConfigFile(service_), "somewhere.cfg");
  service_->serviceEnabled = FALSE;

  // Disabled, the release frees the items, the file name and the listener list, leaving zero
  // counts and null pointers. The service can still declare new items afterwards.
  xPL_releaseServiceConfigurables(service_);
  EXPECT_EQ(service_->configCount, 0);
  EXPECT_EQ(service_->configAllocCount, 0);
  EXPECT_EQ(service_->configList, nullptr);
  EXPECT_EQ(service_->configFileName, nullptr);
  EXPECT_EQ(service_->configChangedCount, 0);
  EXPECT_EQ(service_->configChangedAllocCount, 0);
  EXPECT_EQ(service_->changedListenerList, nullptr);
  // The service stays usable.
  EXPECT_TRUE(xPL_addServiceConfigurable(service_, "later", xPL_CONFIG_OPTIONAL, 1));
}

// A config-changed listener that releases the configurables from inside the
// dispatch must not make the dispatch read the freed registry.
int releasingListenerCalls = 0;
// Counts its calls, then releases the configurables, which also empties the listener list that is
// currently being dispatched.
void releaseFromListener(xPL_ServicePtr theService, xPL_ObjectPtr) {
  ++releasingListenerCalls;
  xPL_releaseServiceConfigurables(theService);
}

// Two identical listeners are registered, but only the first runs: its release empties the list,
// which ends the dispatch with a call count of 1.
TEST_F(Configurables, ReleaseFromInsideAChangedDispatchEndsTheDispatch) {
  releasingListenerCalls = 0;
  xPL_addServiceConfigChangedListener(service_, releaseFromListener, nullptr);
  xPL_addServiceConfigChangedListener(service_, releaseFromListener, nullptr);
  xPL_dispatchServiceConfigChangedEvent(service_);
  EXPECT_EQ(releasingListenerCalls, 1);
  EXPECT_EQ(service_->changedListenerList, nullptr);
}

TEST_F(Configurables, FullValueArrayThatCannotGrowRefusesTheAdd) {
  // An INT_MAX maximum keeps the value-count limit from refusing the add, so only the growth of
  // the array can refuse it.
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "huge", xPL_CONFIG_OPTIONAL, INT_MAX));
  xPL_ServiceConfigurablePtr item = xPL_findServiceConfigurable(service_, "huge");
  // An array whose next step would overflow the int count: the growth must
  // fail cleanly without touching the (here fake) storage.
  String* const fakeStorage = reinterpret_cast<String*>(alignof(String));
  item->valueList = fakeStorage;
  item->valueCount = INT_MAX - 3;
  item->valueAllocCount = INT_MAX - 3;
  EXPECT_FALSE(xPL_addServiceConfigValue(service_, "huge", "x"));
  // Index INT_MAX - 2 is past the count, so this is an append needing the same growth, and it is
  // dropped as well.
  xPL_setServiceConfigValueAt(service_, "huge", INT_MAX - 2, "y");
  EXPECT_EQ(item->valueList, fakeStorage);
  EXPECT_EQ(item->valueCount, INT_MAX - 3);
  EXPECT_EQ(item->valueAllocCount, INT_MAX - 3);
  // The item is restored to empty, so the release in TearDown never frees the fake address.
  item->valueList = nullptr;
  item->valueCount = 0;
  item->valueAllocCount = 0;
}

}  // namespace
