// xPL-config: configurable items and their values, the configuration
// protocol (config.list / config.current / config.response), the text form
// of message filters, and the installation of a configuration: the
// application's item checks see each item's whole new list before anything
// is cleared, installed or written.  The configuration file (writer, reader,
// the public operations on it) is xPL-config-file's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "xPL_priv.h"

namespace xpl {
namespace {

// TRUE only inside installNewConfig while it applies name/value pairs: lets
// an installation change the values of an enabled service.  Shared by all
// services; never TRUE while a listener runs.
Bool configurationBeingInstalled = FALSE;

// A refused value is shown in its error line up to this many characters.
constexpr int kShownValueLength = 32;

constexpr std::string_view kTypeWordOption = "option";
constexpr std::string_view kTypeWordConfig = "config";
constexpr std::string_view kTypeWordReconf = "reconf";

// The wire word of a message type in a filter text ("*" for any); "" for a
// number outside the four types (field 1 is then left empty).
const char* filterTypeWord(int messageType) noexcept {
  if (messageType == xPL_MESSAGE_ANY) return "*";
  const std::string_view word = messageTypeWord(messageType);
  return word.empty() ? "" : word.data();
}

constexpr const char* kSecretPlaceholder = XPL_SECRET_PLACEHOLDER;

// Declared with XPL_CONFIG_SECRET.
bool isSecret(const xPL_ServiceConfigurable& item) noexcept { return (item.itemFlags & XPL_CONFIG_SECRET) != 0; }

// Value changes that an installation may make on an enabled service.
bool valuesLocked(const xPL_Service* theService) noexcept {
  return isEnabled(theService) && !configurationBeingInstalled;
}

int findConfigurableIndex(const xPL_Service* theService, const char* itemName) noexcept {
  if (itemName == nullptr) return -1;
  for (int i = 0; i < theService->configCount; ++i) {
    const char* name = theService->configList[i].itemName;
    if (name != nullptr && xPL_strcmpIgnoreCase(name, itemName) == 0) return i;
  }
  return -1;
}

xPL_ServiceConfigurablePtr findConfigurable(xPL_ServicePtr theService, const char* itemName) noexcept {
  const int index = findConfigurableIndex(theService, itemName);
  return index < 0 ? nullptr : &theService->configList[index];
}

// Slots added to a value array at a time: one for single-valued items,
// otherwise half the maximum, at most 8.
int growValueListBy(int maxValueCount) noexcept {
  if (maxValueCount <= 1) return 1;
  const int half = maxValueCount / 2;
  return half < 8 ? half : 8;
}

// REQUIRES: the caller has checked the enabled-service guard.
Bool appendValue(xPL_ServiceConfigurablePtr theItem, const char* itemValue) noexcept {
  if (theItem->valueCount >= theItem->maxValueCount) return FALSE;
  if (!ensureRoom(theItem->valueList, theItem->valueCount, theItem->valueAllocCount,
                  growValueListBy(theItem->maxValueCount)))
    return FALSE;
  theItem->valueList[theItem->valueCount] = xPL_StrDup(itemValue);
  ++theItem->valueCount;
  return TRUE;
}

void clearValues(xPL_ServiceConfigurablePtr theItem) noexcept {
  for (int i = 0; i < theItem->valueCount; ++i) {
    xPL_FreeStr(theItem->valueList[i]);
    theItem->valueList[i] = nullptr;
  }
  theItem->valueCount = 0;
}

void releaseConfigurable(xPL_ServiceConfigurablePtr theItem) noexcept {
  for (int i = 0; i < theItem->valueCount; ++i) xPL_FreeStr(theItem->valueList[i]);
  theItem->valueCount = 0;
  theItem->valueAllocCount = 0;
  std::free(theItem->valueList);
  theItem->valueList = nullptr;
  xPL_FreeStr(theItem->itemName);
  theItem->itemName = nullptr;
}

void removeAllConfigurables(xPL_ServicePtr theService) noexcept {
  for (int i = 0; i < theService->configCount; ++i) releaseConfigurable(&theService->configList[i]);
  theService->configCount = 0;
}

// Text of a pair usable as a C string: binary pairs hold raw bytes without a
// terminator and are never read as text.
const char* pairText(const xPL_NameValuePair* thePair) noexcept {
  return thePair->isBinary ? nullptr : thePair->itemValue;
}

// ---------------------------------------------------------------------------
// Configuration protocol
// ---------------------------------------------------------------------------

void sendServiceConfigList(xPL_ServicePtr theService) {
  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (theMessage == nullptr) return;
  xPL_setSchema(theMessage, "config", "list");
  for (const auto& definition : kStandardDefinitions)
    xPL_addMessageNamedValue(theMessage, definition[0], definition[1]);

  for (int i = 0; i < theService->configCount; ++i) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    const char* word = typeWord(enumNumber(item.itemType));
    if (word == nullptr) continue;
    if (item.maxValueCount == 1) {
      xPL_addMessageNamedValue(theMessage, word, item.itemName);
      continue;
    }
    // Name, "[", at most 11 characters of an int, "]".
    const int length = static_cast<int>(orEmpty(item.itemName).size()) + 13;
    String definition = xPL_StrAlloc(length);
    if (definition == nullptr) continue;
    std::snprintf(definition, static_cast<std::size_t>(length) + 1, "%s[%d]", item.itemName,
                  item.maxValueCount);
    xPL_addMessageNamedValue(theMessage, word, definition);
    xPL_FreeStr(definition);
  }
  xPL_sendMessage(theMessage);
  xPL_releaseMessage(theMessage);
}

void sendServiceCurrentConfig(xPL_ServicePtr theService) {
  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (theMessage == nullptr) return;
  xPL_setSchema(theMessage, "config", "current");
  xPL_addMessageNamedValue(theMessage, "newconf", theService->serviceInstanceID);
  xPL_addMessageNamedValue(theMessage, "interval", xPL_intToStr(theService->heartbeatInterval / 60));

  if (theService->groupCount == 0) xPL_addMessageNamedValue(theMessage, "group", nullptr);
  for (int i = 0; i < theService->groupCount; ++i)
    xPL_addMessageNamedValue(theMessage, "group", theService->groupList[i]);

  if (theService->filterCount == 0) xPL_addMessageNamedValue(theMessage, "filter", nullptr);
  for (int i = 0; i < theService->filterCount; ++i) {
    String filterText = formatFilter(&theService->messageFilterList[i]);
    xPL_addMessageNamedValue(theMessage, "filter", filterText);
    xPL_FreeStr(filterText);
  }

  for (int i = 0; i < theService->configCount; ++i) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    const bool secret = isSecret(item);
    bool added = false;
    for (int v = 0; v < item.valueCount; ++v) {
      const char* value = item.valueList[v];
      if (value == nullptr) continue;
      xPL_addMessageNamedValue(theMessage, item.itemName, secret && value[0] != '\0' ? kSecretPlaceholder : value);
      added = true;
    }
    if (!added) xPL_addMessageNamedValue(theMessage, item.itemName, nullptr);
  }
  xPL_sendMessage(theMessage);
  xPL_releaseMessage(theMessage);
}

// Monotonic ms of the last refusal line from the network per built-in item
// (newconf, interval); kNoRefusalLine: none yet.  Any LAN host may send a
// stream of config.responses: each item's line is written once a minute.
constexpr long long kNoRefusalLine = -1;
constexpr long long kRefusalLineGapMs = 60 * 1000;
long long refusalLineAtMs[2] = {kNoRefusalLine, kNoRefusalLine};

// The error line of a refused value: names the value (cut when long, so a
// hostile one cannot fill the line) and says what was expected.  From the
// network, once a minute per item at most.
void reportRefusedValue(const char* itemName, const char* value, const char* expected, bool fromNetwork) {
  if (fromNetwork) {
    long long& last = refusalLineAtMs[sameNameIgnoringCase(itemName, "interval") ? 1 : 0];
    const long long now = monotonicMs();
    if (last != kNoRefusalLine && now - last < kRefusalLineGapMs) return;
    last = now;
  }
  const bool cut = std::strlen(value) > static_cast<std::size_t>(kShownValueLength);
  xPL_Error("CONFIG:: Refused %s=%.*s%s -- %s; the current value stays", itemName, kShownValueLength, value,
            cut ? "..." : "", expected);
}

// ---------------------------------------------------------------------------
// Installation
// ---------------------------------------------------------------------------

struct InstallState {
  bool fromNetwork = false;  // a config.response (or a reload), not the file at start-up
  bool restartService = false;
  const char* newInstanceID = nullptr;  // refers to the pair's text
  int newInterval = -1;                 // seconds; -1: no change
  bool foundFilter = false;
  bool foundGroup = false;
};

void installInterval(xPL_ServicePtr theService, const char* value, InstallState& state) {
  int minutes = 0;
  if (value == nullptr || !xPL_strToInt(value, &minutes)) return;
  // A value beyond XPL_MAX_INTERVAL_MINUTES would make the device's
  // heartbeats unusable to the hub.
  if (minutes < 0 || minutes > XPL_MAX_INTERVAL_MINUTES) {
    reportRefusedValue("interval", value, "the heartbeat interval is 0 to 2880 minutes", state.fromNetwork);
    return;
  }
  const int seconds = minutes * 60;
  if (seconds == theService->heartbeatInterval) {
    state.newInterval = -1;
    return;
  }
  state.newInterval = seconds;
  xPL_Debug("CONFIG:: Got new interval of %d for service -- will restart service\n", seconds);
  state.restartService = true;
}

void installFilter(xPL_ServicePtr theService, const char* value, InstallState& state) {
  if (!state.foundFilter) {
    xPL_clearServiceFilters(theService);
    state.foundFilter = true;
  }
  if (value == nullptr || *value == '\0') return;
  if (!ensureRoom(theService->messageFilterList, theService->filterCount, theService->filterAllocCount,
                  kFilterGrowBy))
    return;
  if (!parseFilter(value, &theService->messageFilterList[theService->filterCount])) return;
  ++theService->filterCount;
  xPL_Debug("CONFIG:: Added new filter %s to service\n", value);
}

void installGroup(xPL_ServicePtr theService, const char* value, InstallState& state) {
  if (!state.foundGroup) {
    xPL_clearServiceGroups(theService);
    state.foundGroup = true;
  }
  if (value == nullptr || *value == '\0') return;
  if (!ensureRoom(theService->groupList, theService->groupCount, theService->groupAllocCount, kGroupGrowBy))
    return;
  theService->groupList[theService->groupCount] = xPL_StrDup(value);
  ++theService->groupCount;
  xPL_Debug("CONFIG:: Added new group %s to service\n", value);
}

// The type of a definition pair ("config", "reconf", "option"); -1 for
// any other name.
int definitionTypeOf(const char* name) noexcept {
  return sameNameIgnoringCase(name, "config")   ? xPL_CONFIG_MANDATORY
         : sameNameIgnoringCase(name, "reconf") ? xPL_CONFIG_RECONF
         : sameNameIgnoringCase(name, "option") ? xPL_CONFIG_OPTIONAL
                                            : -1;
}

bool isBuiltInItem(const char* name) noexcept {
  return sameNameIgnoringCase(name, "newconf") || sameNameIgnoringCase(name, "interval") ||
         sameNameIgnoringCase(name, "filter") || sameNameIgnoringCase(name, "group");
}

// Installs one pair of a built-in item (newconf, interval, filter, group).
void installBuiltInPair(xPL_ServicePtr theService, const char* name, const char* value, InstallState& state) {
  if (sameNameIgnoringCase(name, "newconf")) {
    // An instance ID cannot be absent: a pair without text changes nothing.
    if (value == nullptr || std::strcmp(value, theService->serviceInstanceID) == 0) return;
    // Anything else would put the device's identity, in every heartbeat and
    // in the file, beyond what readers and hubs accept: it would go silent.
    if (!isValidInstanceID(value)) {
      reportRefusedValue("newconf", value, "an instance ID is 1 to 16 letters, digits or '-'", state.fromNetwork);
      return;
    }
    state.newInstanceID = value;
    xPL_Debug("CONFIG:: Got new instanceID %s for service -- will restart service\n", value);
    state.restartService = true;
    return;
  }
  if (sameNameIgnoringCase(name, "interval")) {
    installInterval(theService, value, state);
    return;
  }
  if (sameNameIgnoringCase(name, "filter")) {
    installFilter(theService, value, state);
    return;
  }
  installGroup(theService, value, state);
}

// Where the pairs of one installation go.  destination[i] is the index of
// the configurable item that pair i adds a value to, or kNoItem (a
// definition, a built-in item, or a value that cannot be added).
//
// Invariants: an item never receives more planned values than its maximum;
// an item marked `kept` receives none (its current values stay).
constexpr int kNoItem = -1;
// While planning: a value pair that no item can take.
constexpr int kUnavailable = -2;

template <typename T>
std::unique_ptr<T[]> zeroedArray(int count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(std::max(count, 1))]());
}

struct ValuePlan {
  ValuePlan() = default;
  ValuePlan(const ValuePlan&) = delete;
  ValuePlan& operator=(const ValuePlan&) = delete;
  ~ValuePlan() {
    if (!substitute) return;
    for (int i = 0; i < pairCount; ++i) xPL_FreeStr(substitute[i]);
  }

  int pairCount = 0;
  std::unique_ptr<int[]> destination;
  // Per pair: a copy of the value in use that a secret item's placeholder
  // stands for (null: the pair's own text).
  std::unique_ptr<String[]> substitute;
  std::unique_ptr<bool[]> kept;            // per item
  std::unique_ptr<const char*[]> scratch;  // one item's new list, for its check
  std::unique_ptr<int[]> pairOf;           // where each scratch entry came from
};

// Declares the file's definitions (allowDefinitions) and finds, in pair
// order, the item each value pair goes to: a value before its item's
// definition, of an unknown item, binary, or beyond the maximum goes
// nowhere, as a value setter would refuse it.  False: out of memory.
bool planValues(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues, Bool allowDefinitions,
                ValuePlan& plan) {
  plan.pairCount = xPL_getNamedValueCount(namedValues);
  plan.destination = zeroedArray<int>(plan.pairCount);
  plan.scratch = zeroedArray<const char*>(plan.pairCount);
  plan.pairOf = zeroedArray<int>(plan.pairCount);
  plan.substitute = zeroedArray<String>(plan.pairCount);
  if (!plan.destination || !plan.scratch || !plan.pairOf || !plan.substitute) return false;
  for (int i = 0; i < plan.pairCount; ++i) {
    plan.destination[i] = kNoItem;
    const xPL_NameValuePair* thePair = xPL_getNamedValuePairAt(namedValues, i);
    if (thePair == nullptr || thePair->itemName == nullptr) continue;
    const char* name = thePair->itemName;
    if (const int type = definitionTypeOf(name); type >= 0) {
      if (allowDefinitions && pairText(thePair) != nullptr) parseConfigDefinition(theService, pairText(thePair), type);
      continue;
    }
    if (isBuiltInItem(name)) continue;
    xPL_Debug("CONFIG:: About to update configurable %s\n", name);
    const int item = thePair->isBinary ? -1 : findConfigurableIndex(theService, name);
    plan.destination[i] = item < 0 ? kUnavailable : item;
  }

  // Every item is declared now: the per-item arrays and the maximum counts.
  plan.kept = zeroedArray<bool>(theService->configCount);
  std::unique_ptr<int[]> planned = zeroedArray<int>(theService->configCount);
  if (!plan.kept || !planned) return false;
  for (int i = 0; i < plan.pairCount; ++i) {
    const int item = plan.destination[i];
    if (item == kNoItem) continue;
    if (item == kUnavailable || planned[item] >= theService->configList[item].maxValueCount) {
      xPL_Debug("%s", "CONFIG::    UNABLE to add/set that configuration value!\n");
      plan.destination[i] = kNoItem;
      continue;
    }
    ++planned[item];
  }
  return true;
}

// The text pair i installs: its own, or the value in use its placeholder
// stands for.
const char* plannedText(xPL_NameValueListPtr namedValues, const ValuePlan& plan, int i) {
  if (plan.substitute[i] != nullptr) return plan.substitute[i];
  return pairText(xPL_getNamedValuePairAt(namedValues, i));
}

// From the network, a secret item's value that is the placeholder keeps the
// value in use it stands for: the n-th value of the item in the response
// stands for the n-th value config.current showed.  With no such value the
// placeholder goes nowhere.  False: out of memory.
bool resolvePlaceholders(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues, ValuePlan& plan) {
  for (int item = 0; item < theService->configCount; ++item) {
    const xPL_ServiceConfigurable& current = theService->configList[item];
    if (!isSecret(current)) continue;
    int position = 0;
    for (int i = 0; i < plan.pairCount; ++i) {
      if (plan.destination[i] != item) continue;
      const int shown = position++;
      const char* text = pairText(xPL_getNamedValuePairAt(namedValues, i));
      if (text == nullptr || std::strcmp(text, kSecretPlaceholder) != 0) continue;
      const char* inUse = nullptr;
      for (int v = 0, seen = 0; v < current.valueCount && inUse == nullptr; ++v) {
        if (current.valueList[v] == nullptr) continue;
        if (seen++ == shown) inUse = current.valueList[v];
      }
      if (inUse == nullptr || inUse[0] == '\0') {
        plan.destination[i] = kNoItem;
        continue;
      }
      plan.substitute[i] = xPL_StrDup(inUse);
      if (plan.substitute[i] == nullptr) return false;
    }
  }
  return true;
}

// The planned list of `item` into plan.scratch (and plan.pairOf); answers
// its length.
int gatherValues(xPL_NameValueListPtr namedValues, const ValuePlan& plan, int item) {
  int count = 0;
  for (int i = 0; i < plan.pairCount; ++i) {
    if (plan.destination[i] != item) continue;
    plan.scratch[count] = plannedText(namedValues, plan, i);
    plan.pairOf[count] = i;
    ++count;
  }
  return count;
}

void dropPlannedValues(ValuePlan& plan, int item) {
  for (int i = 0; i < plan.pairCount; ++i)
    if (plan.destination[i] == item) plan.destination[i] = kNoItem;
}

// Runs the application's checks over the planned lists.  From the network
// a refusal keeps the item's current values; from the file the refused
// entry alone is dropped and the check asked again.
void applyItemChecks(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues, Bool fromFile, ValuePlan& plan) {
  const xPL_ConfigSource source = fromFile ? xPL_CONFIG_FROM_FILE : xPL_CONFIG_FROM_NETWORK;
  // Indexed and re-checked against the count: a check may (wrongly)
  // register or remove checks.
  for (int c = 0; c < theService->itemCheckCount; ++c) {
    const xPL_ConfigurableItemCheckDef def = theService->itemCheckList[c];
    const int item = findConfigurableIndex(theService, def.itemName);
    if (item < 0 || def.check == nullptr) continue;
    // Each round accepts, or drops at least one entry: at most count + 1
    // calls.
    for (;;) {
      const int count = gatherValues(namedValues, plan, item);
      const int answer = def.check(theService, theService->configList[item].itemName, plan.scratch.get(), count,
                                   source, def.userValue);
      if (answer == -1) break;
      const bool oneValue = answer >= 0 && answer < count;
      xPL_Debug("CONFIG:: The check of %s refused %s", def.itemName, oneValue ? "one value" : "the whole list");
      if (!fromFile) {
        plan.kept[item] = true;
        dropPlannedValues(plan, item);
        break;
      }
      if (!oneValue) {
        dropPlannedValues(plan, item);
        break;
      }
      plan.destination[plan.pairOf[answer]] = kNoItem;
    }
  }
}

}  // namespace

// The type word of an item type; null for a number outside the three types.
const char* typeWord(int itemType) noexcept {
  switch (itemType) {
    case xPL_CONFIG_OPTIONAL:
      return kTypeWordOption.data();
    case xPL_CONFIG_MANDATORY:
      return kTypeWordConfig.data();
    case xPL_CONFIG_RECONF:
      return kTypeWordReconf.data();
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Filter text
// ---------------------------------------------------------------------------

String formatFilter(const xPL_ServiceFilter* theFilter) {
  const char* fields[] = {theFilter->matchOnVendor, theFilter->matchOnDeviceID, theFilter->matchOnInstanceID,
                          theFilter->matchOnSchemaClass, theFilter->matchOnSchemaType};
  const char* word = filterTypeWord(enumNumber(theFilter->matchOnMessageType));
  std::size_t length = std::strlen(word);
  for (const char* field : fields) length += 1 + (field == nullptr ? 1 : std::strlen(field));

  String theText = xPL_StrAlloc(static_cast<int>(length));
  if (theText == nullptr) return nullptr;
  char* out = theText;
  const auto put = [&out](const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    out += n;
  };
  put(word);
  for (const char* field : fields) {
    *out++ = '.';
    put(field == nullptr ? "*" : field);
  }
  *out = '\0';
  return theText;
}

Bool parseFilter(const char* theText, xPL_ServiceFilter* theFilter) {
  if (theText == nullptr || theFilter == nullptr) return FALSE;
  const std::string_view text = theText;

  // Field starts: 0 is the message type, 1..5 follow the five dots in turn.
  std::size_t start[6] = {0, 0, 0, 0, 0, 0};
  for (int field = 1; field <= 5; ++field) {
    const std::size_t dot = text.find('.', start[field - 1]);
    if (dot == std::string_view::npos) return FALSE;
    start[field] = dot + 1;
  }

  xPL_MessageType messageType;
  if (text.front() == '*')
    messageType = xPL_MESSAGE_ANY;
  else
    // The type word is the field's first kMessageTypeWordLength bytes.
    messageType = messageTypeOfWord(text.substr(0, kMessageTypeWordLength));
  if (messageType == xPL_MESSAGE_ANY && text.front() != '*') return FALSE;

  const auto fieldText = [&](int field) -> String {
    const std::size_t from = start[field];
    const std::size_t to = field == 5 ? text.size() : start[field + 1] - 1;
    if (from < text.size() && text[from] == '*') return nullptr;
    return xPL_StrNDup(theText + from, static_cast<int>(to - from));
  };
  theFilter->matchOnMessageType = messageType;
  theFilter->matchOnVendor = fieldText(1);
  theFilter->matchOnDeviceID = fieldText(2);
  theFilter->matchOnInstanceID = fieldText(3);
  theFilter->matchOnSchemaClass = fieldText(4);
  theFilter->matchOnSchemaType = fieldText(5);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Installation and protocol
// ---------------------------------------------------------------------------

void installNewConfig(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues, Bool allowDefinitions) {
  if (theService == nullptr) return;
  const bool serviceWasEnabled = isEnabled(theService);
  const bool wasConfigured = theService->serviceConfigured != FALSE;
  InstallState state;
  state.fromNetwork = !allowDefinitions;

  // Everything is decided before anything changes: a value the
  // application's check refuses is never installed, so never saved.
  ValuePlan plan;
  if (!planValues(theService, namedValues, allowDefinitions, plan) ||
      (!allowDefinitions && !resolvePlaceholders(theService, namedValues, plan))) {
    xPL_Error("%s", "CONFIG:: Out of memory -- configuration not installed");
    return;
  }
  applyItemChecks(theService, namedValues, allowDefinitions, plan);

  configurationBeingInstalled = TRUE;
  for (int item = 0; item < theService->configCount; ++item)
    if (!plan.kept[item]) clearValues(&theService->configList[item]);
  for (int i = 0; i < plan.pairCount; ++i) {
    const xPL_NameValuePair* thePair = xPL_getNamedValuePairAt(namedValues, i);
    if (thePair == nullptr || thePair->itemName == nullptr) continue;
    if (plan.destination[i] != kNoItem)
      appendValue(&theService->configList[plan.destination[i]], plannedText(namedValues, plan, i));
    else if (isBuiltInItem(thePair->itemName))
      installBuiltInPair(theService, thePair->itemName, pairText(thePair), state);
  }
  configurationBeingInstalled = FALSE;

  const bool restart = serviceWasEnabled && state.restartService;
  if (restart) {
    xPL_Debug("%s", "CONFIG:: Stopping service to restart later for new instance/interval change\n");
    xPL_setServiceEnabled(theService, FALSE);
  }
  if (state.newInstanceID != nullptr) {
    // The cached heartbeat refers to the old text.
    dropHeartbeatMessage(theService);
    xPL_FreeStr(theService->serviceInstanceID);
    theService->serviceInstanceID = xPL_StrDup(state.newInstanceID);
  }
  if (state.newInterval != -1) theService->heartbeatInterval = state.newInterval;
  theService->serviceConfigured = TRUE;

  if (!allowDefinitions) saveServiceConfig(theService);
  if (restart) {
    xPL_setServiceEnabled(theService, TRUE);
    xPL_Debug("%s", "CONFIG:: Restarted service with new parameters");
  } else if (serviceWasEnabled && !wasConfigured) {
    // The cached heartbeat is a config.app announcing a 1-minute interval,
    // but a configured service is only heard every heartbeatInterval: a hub
    // would expire the device and its messages would be lost.  Announce the
    // configured state at once with a fresh heartbeat.
    dropHeartbeatMessage(theService);
    xPL_sendHeartbeat(theService);
  }
  if (serviceWasEnabled && !allowDefinitions) xPL_dispatchServiceConfigChangedEvent(theService);
}

void configHandler(xPL_ServicePtr theService, xPL_MessagePtr theMessage, xPL_ObjectPtr /*userValue*/) {
  if (theService == nullptr || theMessage == nullptr) return;
  if (xPL_getMessageType(theMessage) != xPL_MESSAGE_COMMAND) return;
  const char* schemaType = xPL_getSchemaType(theMessage);
  const bool isRequest = sameNameIgnoringCase(xPL_getMessageNamedValue(theMessage, "command"), "request");

  if (sameNameIgnoringCase(schemaType, "list") && isRequest)
    sendServiceConfigList(theService);
  else if (sameNameIgnoringCase(schemaType, "current") && isRequest)
    sendServiceCurrentConfig(theService);
  else if (sameNameIgnoringCase(schemaType, "response"))
    installNewConfig(theService, xPL_getMessageBody(theMessage), FALSE);
}

void resetRefusalLineGates() { refusalLineAtMs[0] = refusalLineAtMs[1] = kNoRefusalLine; }

Bool isConfigurationBeingInstalled() { return configurationBeingInstalled; }

void setConfigurationBeingInstalled(Bool installing) { configurationBeingInstalled = installing; }

}  // namespace xpl

using namespace xpl;

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

xPL_ServicePtr xPL_createConfigurableService(const char* vendorName, const char* deviceID,
                                             const char* localConfigFile) {
  xPL_ServicePtr theService = xPL_createService(vendorName, deviceID, nullptr);
  if (theService == nullptr) return nullptr;
  theService->configurableService = TRUE;
  theService->serviceConfigured = FALSE;
  if (localConfigFile != nullptr) setServiceConfigFile(theService, localConfigFile);
  xPL_addServiceListener(theService, configHandler, xPL_MESSAGE_ANY, "config", nullptr, nullptr);
  if (theService->configFileName != nullptr) loadServiceConfig(theService);
  return theService;
}

Bool xPL_setConfigurableItemCheck(xPL_ServicePtr theService, const char* itemName,
                                  xPL_ConfigurableItemCheck theCheck, xPL_ObjectPtr userValue) {
  if (theService == nullptr || itemName == nullptr) return FALSE;
  int index = -1;
  for (int i = 0; i < theService->itemCheckCount; ++i)
    if (xPL_strcmpIgnoreCase(theService->itemCheckList[i].itemName, itemName) == 0) index = i;
  if (theCheck == nullptr) {
    if (index >= 0) {
      xPL_FreeStr(theService->itemCheckList[index].itemName);
      removeAt(theService->itemCheckList, theService->itemCheckCount, index);
    }
    return TRUE;
  }
  if (index < 0) {
    if (!ensureRoom(theService->itemCheckList, theService->itemCheckCount, theService->itemCheckAllocCount,
                    kItemCheckGrowBy))
      return FALSE;
    String name = xPL_StrDup(itemName);
    if (name == nullptr) return FALSE;
    index = theService->itemCheckCount++;
    theService->itemCheckList[index].itemName = name;
  }
  theService->itemCheckList[index].check = theCheck;
  theService->itemCheckList[index].userValue = userValue;
  return TRUE;
}

Bool xPL_isConfigurableService(xPL_ServicePtr theService) {
  return theService == nullptr ? FALSE : theService->configurableService;
}

Bool xPL_isServiceConfigured(xPL_ServicePtr theService) {
  return theService == nullptr ? FALSE : theService->serviceConfigured;
}

xPL_ServiceConfigurablePtr xPL_findServiceConfigurable(xPL_ServicePtr theService, const char* itemName) {
  return theService == nullptr ? nullptr : findConfigurable(theService, itemName);
}

Bool xPL_addServiceConfigurable(xPL_ServicePtr theService, const char* itemName, xPL_ConfigurableType itemType,
                                int maxValues) {
  if (theService == nullptr || itemName == nullptr) return FALSE;
  if (findConfigurableIndex(theService, itemName) >= 0) return FALSE;
  if (isEnabled(theService)) return FALSE;
  if (!ensureRoom(theService->configList, theService->configCount, theService->configAllocCount,
                  kConfigurableGrowBy))
    return FALSE;

  xPL_ServiceConfigurable& item = theService->configList[theService->configCount];
  item = xPL_ServiceConfigurable{};
  item.itemName = xPL_StrDup(itemName);
  std::memcpy(&item.itemType, &itemType, sizeof itemType);  // any number, unvalidated
  item.maxValueCount = maxValues <= 0 ? 1 : maxValues;
  ++theService->configCount;
  xPL_Debug("CONFIG:: Added configurable [%s] (%s), TYPE=%d, MAX_VALUES=%d", item.itemName, itemName,
            enumNumber(itemType), item.maxValueCount);
  return TRUE;
}

Bool xPL_addServiceConfigurableWithFlags(xPL_ServicePtr theService, const char* itemName,
                                         xPL_ConfigurableType itemType, int maxValues, int flags) {
  constexpr int kKnownFlags = XPL_CONFIG_SAVED_WHEN_SET | XPL_CONFIG_SECRET;
  if (theService == nullptr || itemName == nullptr || (flags & ~kKnownFlags) != 0) return FALSE;
  // The file, read first, may have declared the item: the application's
  // declaration takes it as it stands and gives it its properties.
  int index = findConfigurableIndex(theService, itemName);
  if (index < 0) {
    if (!xPL_addServiceConfigurable(theService, itemName, itemType, maxValues)) return FALSE;
    index = theService->configCount - 1;
  }
  theService->configList[index].itemFlags = flags;
  return TRUE;
}

Bool xPL_removeServiceConfigurable(xPL_ServicePtr theService, const char* itemName) {
  if (theService == nullptr || isEnabled(theService)) return FALSE;
  const int index = findConfigurableIndex(theService, itemName);
  if (index < 0) return FALSE;
  releaseConfigurable(&theService->configList[index]);
  removeAt(theService->configList, theService->configCount, index);
  return TRUE;
}

void xPL_removeAllServiceConfigurables(xPL_ServicePtr theService) {
  if (theService == nullptr || isEnabled(theService)) return;
  removeAllConfigurables(theService);
}

void xPL_releaseServiceConfigurables(xPL_ServicePtr theService) {
  if (theService == nullptr || isEnabled(theService)) return;
  removeAllConfigurables(theService);
  std::free(theService->configList);
  theService->configList = nullptr;
  theService->configAllocCount = 0;

  xPL_FreeStr(theService->configFileName);
  theService->configFileName = nullptr;
  theService->configSavePending = FALSE;

  for (int i = 0; i < theService->itemCheckCount; ++i) xPL_FreeStr(theService->itemCheckList[i].itemName);
  std::free(theService->itemCheckList);
  theService->itemCheckList = nullptr;
  theService->itemCheckCount = 0;
  theService->itemCheckAllocCount = 0;

  // A config-changed listener may be releasing these from inside a
  // dispatch: that dispatch must not go on over the freed storage.
  endRegistryWalks(&theService->configChangedCount);
  std::free(theService->changedListenerList);
  theService->changedListenerList = nullptr;
  theService->configChangedCount = 0;
  theService->configChangedAllocCount = 0;
}

void xPL_clearServiceConfigValues(xPL_ServicePtr theService, const char* itemName) {
  if (theService == nullptr || valuesLocked(theService)) return;
  xPL_ServiceConfigurablePtr theItem = findConfigurable(theService, itemName);
  if (theItem != nullptr) clearValues(theItem);
}

void xPL_clearAllServiceConfigValues(xPL_ServicePtr theService) {
  if (theService == nullptr || valuesLocked(theService)) return;
  for (int i = 0; i < theService->configCount; ++i) clearValues(&theService->configList[i]);
}

Bool xPL_addServiceConfigValue(xPL_ServicePtr theService, const char* itemName, const char* itemValue) {
  if (theService == nullptr) return FALSE;
  xPL_ServiceConfigurablePtr theItem = findConfigurable(theService, itemName);
  if (theItem == nullptr || valuesLocked(theService)) return FALSE;
  return appendValue(theItem, itemValue);
}

void xPL_setServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName, int valueIndex,
                                 const char* itemValue) {
  // A negative index names no slot: ignored rather than read as "append".
  if (theService == nullptr || valueIndex < 0) return;
  xPL_ServiceConfigurablePtr theItem = findConfigurable(theService, itemName);
  if (theItem == nullptr || isEnabled(theService)) return;
  if (valueIndex < theItem->valueCount) {
    xPL_FreeStr(theItem->valueList[valueIndex]);
    theItem->valueList[valueIndex] = xPL_StrDup(itemValue);
    return;
  }
  appendValue(theItem, itemValue);
}

void xPL_setServiceConfigValue(xPL_ServicePtr theService, const char* itemName, const char* itemValue) {
  xPL_setServiceConfigValueAt(theService, itemName, 0, itemValue);
}

int xPL_getServiceConfigValueCount(xPL_ServicePtr theService, const char* itemName) {
  if (theService == nullptr) return 0;
  xPL_ServiceConfigurablePtr theItem = findConfigurable(theService, itemName);
  return theItem == nullptr ? 0 : theItem->valueCount;
}

String xPL_getServiceConfigValueAt(xPL_ServicePtr theService, const char* itemName, int valueIndex) {
  if (theService == nullptr || valueIndex < 0) return nullptr;
  xPL_ServiceConfigurablePtr theItem = findConfigurable(theService, itemName);
  if (theItem == nullptr || valueIndex >= theItem->valueCount) return nullptr;
  return theItem->valueList[valueIndex];
}

String xPL_getServiceConfigValue(xPL_ServicePtr theService, const char* itemName) {
  return xPL_getServiceConfigValueAt(theService, itemName, 0);
}
