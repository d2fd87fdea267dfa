// xPL-service: the service registry, identity and settings, heartbeats and
// their schedule, enabling and releasing services, and routing of received
// messages to services.
//
// Ownership: a service owns store copies of all its texts.  Messages created
// for a service (its cached heartbeat among them) refer to the service's
// three identity texts, so the cached heartbeat is dropped before any of
// those texts is given back.
#include <cstring>
#include <ctime>
#include <random>
#include <type_traits>

#include "xPL-scan.h"
#include "xPL_priv.h"

// C programs see these records through the same header.
static_assert(std::is_standard_layout_v<xPL_Service>);
static_assert(std::is_standard_layout_v<xPL_ServiceFilter>);

namespace {

constexpr long long kNever = -1;  // a monotonic time that has not happened

// What the library keeps about a service beside its public record: times on
// the monotonic clock, in milliseconds.
struct ServiceEntry {
  xPL_ServicePtr service;
  long long lastHeartbeatAtMs;    // last successful heartbeat; kNever: none yet
  long long discoveryAnswerAtMs;  // a pending discovery answer falls due; kNever: none
};

// Registry, in creation order.  Invariant: serviceCount <= serviceAllocCount.
ServiceEntry* serviceList = nullptr;
int serviceCount = 0;
int serviceAllocCount = 0;
// Entries with a pending discovery answer: the loop asks only when non-zero.
int pendingDiscoveryAnswers = 0;

// Heartbeat intervals are announced in minutes.
constexpr int kSecondsPerMinute = 60;
// Before the hub has echoed a heartbeat, one goes out when more than this
// many seconds have passed since the last successful one.
constexpr long long kUnconfirmedHeartbeatGap = 2;
// A service waiting for its configuration announces itself this often once
// the hub is confirmed (seconds), and says so with interval 1 (minutes).
constexpr long long kUnconfiguredHeartbeatInterval = 60;
constexpr int kConfigHeartbeatMinutes = 1;

// Discovery answers are spread over kDiscoveryMinDelay to kDiscoveryMinDelay
// + kDiscoverySpread milliseconds so that devices do not answer at once.
constexpr int kDiscoveryMinDelay = 500;
constexpr int kDiscoverySpread = 2000;
constexpr double kRandomMax = 2147483647.0;  // the generator's values are 0 to this
constexpr int kMillisPerSecond = 1000;

bool isWaitingForConfig(xPL_ServicePtr theService) {
  return theService->configurableService && !theService->serviceConfigured;
}

// Byte-for-byte equality; a missing text equals nothing.
[[gnu::always_inline]] inline bool sameBytes(const char* textA, const char* textB) {
  // One inline walk rather than two lengths and a compare, or a library
  // call: every routed message is checked against every service's identity,
  // whose texts are a few bytes long and usually differ early.
  if (textA == nullptr || textB == nullptr) return false;
  for (std::size_t i = 0;; ++i) {
    if (textA[i] != textB[i]) return false;
    if (textA[i] == '\0') return true;
  }
}

int findService(xPL_ServicePtr theService) {
  for (int i = 0; i < serviceCount; ++i) {
    if (serviceList[i].service == theService) return i;
  }
  return -1;
}

ServiceEntry* findEntry(xPL_ServicePtr theService) {
  const int index = findService(theService);
  return index < 0 ? nullptr : &serviceList[index];
}

void dropDiscoveryAnswer(ServiceEntry& entry) noexcept {
  if (entry.discoveryAnswerAtMs == kNever) return;
  entry.discoveryAnswerAtMs = kNever;
  --pendingDiscoveryAnswers;
}

// Replaces one identity text.  An enabled service says goodbye under its old
// identity first and announces the new one afterwards; the cached heartbeat
// refers to the old text and is dropped before that text goes back.
void replaceIdentityText(xPL_ServicePtr theService, String& field, const char* newText) {
  if (newText == nullptr) return;
  if (field != nullptr && xPL_strcmpIgnoreCase(field, newText) == 0) return;
  String copy = xPL_StrDup(newText);
  if (copy == nullptr) return;
  const bool announce = theService->serviceEnabled;
  if (announce) xPL_sendGoodbyeHeartbeat(theService);
  xpl::dropHeartbeatMessage(theService);
  xPL_FreeStr(field);
  field = copy;
  if (announce) xPL_sendHeartbeat(theService);
}

void freeText(String& field) {
  xPL_FreeStr(field);
  field = nullptr;
}

// 0 to 2^31 - 1, from a generator of the library's own (the application's
// random() sequence is left alone), seeded once per process from both clocks
// and the process id, so that devices started together answer at different
// moments.  A forked child seeds its own.
long nextRandom() {
  static std::mt19937 generator;
  static pid_t seededFor = 0;
  const pid_t self = getpid();
  if (seededFor != self) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::seed_seq seed{static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(now.tv_nsec),
                       static_cast<unsigned>(xpl::monotonicMs()), static_cast<unsigned>(self)};
    generator.seed(seed);
    seededFor = self;
  }
  return static_cast<long>(generator() >> 1);
}

// Broadcast hbeat.request command: a discovery request.  A message without
// a schema is never one.
bool isDiscoveryRequest(xPL_MessagePtr theMessage) {
  return theMessage->messageType == xPL_MESSAGE_COMMAND && xpl::sameNameIgnoringCase(theMessage->schemaClass, "hbeat") &&
         xpl::sameNameIgnoringCase(theMessage->schemaType, "request");
}

// Schedules the service's heartbeat 0.5 to 2.5 s from now; the loop sends it
// when it falls due (sendDueDiscoveryAnswers).  A request that arrives while
// an answer is pending is answered by that one.
void answerDiscovery(ServiceEntry& entry) {
  if (entry.discoveryAnswerAtMs != kNever) {
    xPL_Debug("Discovery request folded into the heartbeat already scheduled");
    return;
  }
  const int responseDelay = kDiscoveryMinDelay +
                            static_cast<int>(static_cast<double>(nextRandom()) / kRandomMax * kDiscoverySpread);
  xPL_Debug("Sending heartbeat in response to discovery request after a %d millisecond delay",
            responseDelay);
  entry.discoveryAnswerAtMs = xpl::monotonicMs() + responseDelay;
  ++pendingDiscoveryAnswers;
}

bool passesFilters(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService->filterCount == 0) return true;
  for (int i = 0; i < theService->filterCount; ++i) {
    if (xpl::doesFilterMatch(&theService->messageFilterList[i], theMessage)) return true;
  }
  return false;
}

bool isInGroup(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  for (int i = 0; i < theService->groupCount; ++i) {
    if (xpl::sameNameIgnoringCase(theMessage->groupName, theService->groupList[i])) return true;
  }
  return false;
}

// Equality ignoring case of a message's address part and a service's
// identity text, both padded texts; a missing text equals nothing.
[[gnu::always_inline]] inline bool samePaddedName(const char* textA, const char* textB) {
  return textA != nullptr && textB != nullptr && xpl::samePaddedTextIgnoringCase(textA, textB);
}

bool isTargetedAt(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  return samePaddedName(theMessage->targetVendor, theService->serviceVendor) &&
         samePaddedName(theMessage->targetDeviceID, theService->serviceDeviceID) &&
         samePaddedName(theMessage->targetInstanceID, theService->serviceInstanceID);
}

bool isOwnMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  // Device first: the devices of one installation usually share a vendor,
  // so the vendor is the part least likely to tell another sender apart.
  return sameBytes(theMessage->sourceDeviceID, theService->serviceDeviceID) &&
         sameBytes(theMessage->sourceVendor, theService->serviceVendor) &&
         sameBytes(theMessage->sourceInstanceID, theService->serviceInstanceID);
}

// Routes one message to one service.
void handleMessage(ServiceEntry& entry, xPL_MessagePtr theMessage) {
  xPL_ServicePtr theService = entry.service;
  if (!theService->reportOwnMessages && isOwnMessage(theService, theMessage)) {
    xPL_Debug("Skipping message from self");
    return;
  }
  if (theMessage->isBroadcastMessage) {
    // Discovery is answered whatever the filters say about the request.
    if (isDiscoveryRequest(theMessage)) answerDiscovery(entry);
    if (!passesFilters(theService, theMessage)) return;
  } else if (theMessage->isGroupMessage) {
    if (!isInGroup(theService, theMessage)) return;
  } else if (!isTargetedAt(theService, theMessage)) {
    return;
  }
  xPL_dispatchServiceEvent(theService, theMessage);
}

xPL_ServicePtr newService(const char* theVendor, const char* theDeviceID, const char* theInstanceID) {
  // The registry grows first, so that a service is never left unregistered.
  if (!xpl::ensureRoom(serviceList, serviceCount, serviceAllocCount, xpl::kServiceGrowBy)) {
    xPL_Error("Unable to create service -- out of memory");
    return nullptr;
  }
  xPL_ServicePtr theService = xPL_AllocService();
  if (theService == nullptr) return nullptr;
  serviceList[serviceCount++] = ServiceEntry{theService, kNever, kNever};

  String temporaryInstance = nullptr;
  if (theInstanceID == nullptr) {
    temporaryInstance = xPL_getFairlyUniqueIdent();
    theInstanceID = temporaryInstance;
  }
  // Disabled: the setters announce nothing.
  xPL_setServiceVendor(theService, theVendor);
  xPL_setServiceDeviceID(theService, theDeviceID);
  xPL_setServiceInstanceID(theService, theInstanceID);
  theService->heartbeatInterval = xpl::kDefaultHeartbeatInterval;
  xPL_FreeStr(temporaryInstance);
  // Everything that announces or routes relies on a complete identity.
  if (theService->serviceVendor == nullptr || theService->serviceDeviceID == nullptr ||
      theService->serviceInstanceID == nullptr) {
    xPL_Error("Unable to create service -- its identity could not be stored");
    xPL_releaseService(theService);
    return nullptr;
  }
  return theService;
}

}  // namespace

namespace xpl {

xPL_MessagePtr createHeartbeatMessage(xPL_ServicePtr theService, HeartbeatType heartbeatType) {
  if (theService == nullptr) return nullptr;
  const char* schemaClass = nullptr;
  const char* schemaType = nullptr;
  int intervalMinutes = 0;
  switch (heartbeatType) {
    case HBEAT_NORMAL:
    case HBEAT_NORMAL_END:
      schemaClass = "hbeat";
      schemaType = heartbeatType == HBEAT_NORMAL ? "app" : "end";
      intervalMinutes = theService->heartbeatInterval / kSecondsPerMinute;
      break;
    case HBEAT_CONFIG:
    case HBEAT_CONFIG_END:
      schemaClass = "config";
      schemaType = heartbeatType == HBEAT_CONFIG ? "app" : "end";
      intervalMinutes = kConfigHeartbeatMinutes;
      break;
    default:
      return nullptr;
  }

  xPL_MessagePtr theMessage = xPL_createBroadcastMessage(theService, xPL_MESSAGE_STATUS);
  if (theMessage == nullptr) return nullptr;
  xPL_setSchema(theMessage, schemaClass, schemaType);
  // xPL_intToStr answers in a shared buffer: each value is copied at once.
  xPL_addMessageNamedValue(theMessage, "interval", xPL_intToStr(intervalMinutes));
  xPL_addMessageNamedValue(theMessage, "port", xPL_intToStr(xPL_getPort()));
  xPL_addMessageNamedValue(theMessage, "remote-ip", xPL_getListenerIPAddr());
  if (theService->serviceVersion != nullptr)
    xPL_addMessageNamedValue(theMessage, "version", theService->serviceVersion);
  return theMessage;
}

void dropHeartbeatMessage(xPL_ServicePtr theService) {
  if (theService == nullptr || theService->heartbeatMessage == nullptr) return;
  xPL_releaseMessage(theService->heartbeatMessage);
  theService->heartbeatMessage = nullptr;
}

void renewHeartbeats() {
  // Sending a heartbeat calls no listener: the registry cannot change here.
  for (int i = 0; i < serviceCount; ++i) {
    xPL_ServicePtr theService = serviceList[i].service;
    dropHeartbeatMessage(theService);
    if (theService->serviceEnabled) xPL_sendHeartbeat(theService);
  }
}

int serviceRegistryAlloc() { return serviceAllocCount; }

long long nextDiscoveryAnswerAtMs() noexcept {
  if (pendingDiscoveryAnswers == 0) return kNever;
  long long earliest = kNever;
  for (int i = 0; i < serviceCount; ++i) {
    const long long dueAt = serviceList[i].discoveryAnswerAtMs;
    if (dueAt != kNever && (earliest == kNever || dueAt < earliest)) earliest = dueAt;
  }
  return earliest;
}

void sendDueDiscoveryAnswers(long long nowMs) {
  if (pendingDiscoveryAnswers == 0) return;
  // Sending a heartbeat calls no listener, so the registry cannot change
  // during this pass.
  for (int i = 0; i < serviceCount; ++i) {
    ServiceEntry& entry = serviceList[i];
    if (entry.discoveryAnswerAtMs == kNever || entry.discoveryAnswerAtMs > nowMs) continue;
    dropDiscoveryAnswer(entry);  // first: a failed send is not retried in a spin
    xPL_sendHeartbeat(entry.service);
  }
}

void dropAllDiscoveryAnswers() noexcept {
  for (int i = 0; i < serviceCount; ++i) dropDiscoveryAnswer(serviceList[i]);
}

long long discoveryAnswerDueAtMs(xPL_ServicePtr theService) noexcept {
  const ServiceEntry* entry = findEntry(theService);
  return entry == nullptr ? kNever : entry->discoveryAnswerAtMs;
}

long long heartbeatSentAtMs(xPL_ServicePtr theService) noexcept {
  const ServiceEntry* entry = findEntry(theService);
  return entry == nullptr ? kNever : entry->lastHeartbeatAtMs;
}

Bool doesFilterMatch(const xPL_ServiceFilter* theFilter, xPL_MessagePtr theMessage) {
  if (theFilter == nullptr || theMessage == nullptr) return FALSE;
  // Only null is a wildcard; a missing message part differs from any text.
  const auto partPasses = [](const char* wanted, const char* actual) {
    return wanted == nullptr || xpl::sameNameIgnoringCase(wanted, actual);
  };
  if (theFilter->matchOnMessageType != xPL_MESSAGE_ANY &&
      theFilter->matchOnMessageType != theMessage->messageType)
    return FALSE;
  return partPasses(theFilter->matchOnVendor, theMessage->sourceVendor) &&
                 partPasses(theFilter->matchOnDeviceID, theMessage->sourceDeviceID) &&
                 partPasses(theFilter->matchOnInstanceID, theMessage->sourceInstanceID) &&
                 partPasses(theFilter->matchOnSchemaClass, theMessage->schemaClass) &&
                 partPasses(theFilter->matchOnSchemaType, theMessage->schemaType)
             ? TRUE
             : FALSE;
}

}  // namespace xpl

// ---------------------------------------------------------------------------
// Creation, identity and settings
// ---------------------------------------------------------------------------

xPL_ServicePtr xPL_createService(const char* theVendor, const char* theDeviceID,
                                 const char* theInstanceID) {
  return newService(theVendor, theDeviceID, theInstanceID);
}

void xPL_setServiceVendor(xPL_ServicePtr theService, const char* newVendor) {
  if (theService == nullptr) return;
  replaceIdentityText(theService, theService->serviceVendor, newVendor);
}

String xPL_getServiceVendor(xPL_ServicePtr theService) {
  return theService == nullptr ? nullptr : theService->serviceVendor;
}

void xPL_setServiceDeviceID(xPL_ServicePtr theService, const char* newDeviceID) {
  if (theService == nullptr) return;
  replaceIdentityText(theService, theService->serviceDeviceID, newDeviceID);
}

String xPL_getServiceDeviceID(xPL_ServicePtr theService) {
  return theService == nullptr ? nullptr : theService->serviceDeviceID;
}

void xPL_setServiceInstanceID(xPL_ServicePtr theService, const char* newInstanceID) {
  if (theService == nullptr) return;
  replaceIdentityText(theService, theService->serviceInstanceID, newInstanceID);
}

String xPL_getServiceInstanceID(xPL_ServicePtr theService) {
  return theService == nullptr ? nullptr : theService->serviceInstanceID;
}

void xPL_setServiceVersion(xPL_ServicePtr theService, const char* theVersion) {
  if (theService == nullptr) return;
  // Copied before the old text goes back: theVersion may be that very text.
  String copy = (theVersion != nullptr && theVersion[0] != '\0') ? xPL_StrDup(theVersion) : nullptr;
  xPL_FreeStr(theService->serviceVersion);
  theService->serviceVersion = copy;
}

String xPL_getServiceVersion(xPL_ServicePtr theService) {
  return theService == nullptr ? nullptr : theService->serviceVersion;
}

void xPL_setReportOwnMessages(xPL_ServicePtr theService, Bool reportOwnMessages) {
  if (theService == nullptr) return;
  theService->reportOwnMessages = reportOwnMessages ? TRUE : FALSE;
}

Bool xPL_isReportOwnMessages(xPL_ServicePtr theService) {
  return theService != nullptr && theService->reportOwnMessages ? TRUE : FALSE;
}

void xPL_setRespondingToBroadcasts(xPL_ServicePtr theService, Bool respondToBroadcasts) {
  if (theService == nullptr) return;
  theService->ignoreBroadcasts = respondToBroadcasts ? FALSE : TRUE;
}

Bool xPL_isRespondingToBroadcasts(xPL_ServicePtr theService) {
  return theService != nullptr && !theService->ignoreBroadcasts ? TRUE : FALSE;
}

void xPL_setHeartbeatInterval(xPL_ServicePtr theService, int newInterval) {
  if (theService == nullptr) return;
  if (newInterval < 0 || newInterval > xpl::kMaxHeartbeatInterval) return;
  theService->heartbeatInterval = newInterval;
}

int xPL_getHeartbeatInterval(xPL_ServicePtr theService) {
  return theService == nullptr ? 0 : theService->heartbeatInterval;
}

Bool xPL_isServiceFiltered(xPL_ServicePtr theService) {
  return theService != nullptr && theService->filterCount != 0 ? TRUE : FALSE;
}

void xPL_clearServiceFilters(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  // The storage stays allocated for the next installation's filters.
  for (int i = 0; i < theService->filterCount && theService->messageFilterList != nullptr; ++i) {
    xPL_ServiceFilter& filter = theService->messageFilterList[i];
    filter.matchOnMessageType = xPL_MESSAGE_ANY;
    freeText(filter.matchOnVendor);
    freeText(filter.matchOnDeviceID);
    freeText(filter.matchOnInstanceID);
    freeText(filter.matchOnSchemaClass);
    freeText(filter.matchOnSchemaType);
  }
  theService->filterCount = 0;
}

Bool xPL_doesServiceHaveGroups(xPL_ServicePtr theService) {
  return theService != nullptr && theService->groupCount != 0 ? TRUE : FALSE;
}

void xPL_clearServiceGroups(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  // The storage stays allocated for the next installation's groups.
  if (theService->groupList != nullptr) {
    for (int i = 0; i < theService->groupCount; ++i) freeText(theService->groupList[i]);
  }
  theService->groupCount = 0;
}

int xPL_getServiceCount() { return serviceCount; }

xPL_ServicePtr xPL_getServiceAt(int serviceIndex) {
  if (serviceIndex < 0 || serviceIndex >= serviceCount) return nullptr;
  return serviceList[serviceIndex].service;
}

// ---------------------------------------------------------------------------
// Heartbeats, enabling and releasing
// ---------------------------------------------------------------------------

Bool xPL_sendHeartbeat(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  if (theService->heartbeatMessage == nullptr) {
    theService->heartbeatMessage = xpl::createHeartbeatMessage(
        theService, isWaitingForConfig(theService) ? xpl::HBEAT_CONFIG : xpl::HBEAT_NORMAL);
    if (theService->heartbeatMessage == nullptr) return FALSE;
    xPL_Debug("SERVICE:: Just allocated a new Heartbeat message for the service");
  }
  // A failed send keeps the last times, so the schedule tries again soon.
  if (!xPL_sendMessage(theService->heartbeatMessage)) return FALSE;
  // The schedule runs on the monotonic time; lastHeartbeatAt is for show.
  theService->lastHeartbeatAt = xpl::wallSeconds();
  const long long nowMs = xpl::monotonicMs();
  if (ServiceEntry* entry = findEntry(theService)) entry->lastHeartbeatAtMs = nowMs;
  xpl::expectHubEcho(nowMs);
  xPL_Debug("Sent Heatbeat message");
  return TRUE;
}

Bool xPL_sendGoodbyeHeartbeat(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  xPL_MessagePtr goodbye = xpl::createHeartbeatMessage(
      theService, isWaitingForConfig(theService) ? xpl::HBEAT_CONFIG_END : xpl::HBEAT_NORMAL_END);
  if (goodbye == nullptr) return FALSE;
  const Bool sent = xPL_sendMessage(goodbye);
  xPL_releaseMessage(goodbye);
  if (!sent) return FALSE;
  // The hub drops a leaving device and need not echo anything more to it.
  xpl::forgetHubEcho();
  xPL_Debug("Sent Goodbye Heatbeat");
  return TRUE;
}

void xPL_sendTimelyHeartbeats() {
  const long long nowMs = xpl::monotonicMs();
  const Bool hubConfirmed = xPL_isHubConfirmed();
  for (int i = 0; i < serviceCount; ++i) {
    const ServiceEntry& entry = serviceList[i];
    xPL_ServicePtr theService = entry.service;
    if (!theService->serviceEnabled) continue;
    const bool never = entry.lastHeartbeatAtMs == kNever;
    // Whole seconds, as the intervals are given.
    const long long elapsed = never ? 0 : (nowMs - entry.lastHeartbeatAtMs) / kMillisPerSecond;
    bool due = false;
    if (!hubConfirmed) {
      due = never || elapsed > kUnconfirmedHeartbeatGap;
    } else {
      const long long interval = isWaitingForConfig(theService) ? kUnconfiguredHeartbeatInterval
                                                                : theService->heartbeatInterval;
      due = never || elapsed >= interval;
    }
    if (due) xPL_sendHeartbeat(theService);
  }
}

void xPL_setServiceEnabled(xPL_ServicePtr theService, Bool isEnabled) {
  if (theService == nullptr) return;
  const Bool enable = isEnabled ? TRUE : FALSE;
  if (enable == theService->serviceEnabled) return;
  theService->serviceEnabled = enable;
  if (enable) {
    // Rebuilt so the first heartbeat shows the current identity, interval,
    // version and configuration state.
    xpl::dropHeartbeatMessage(theService);
    xPL_sendHeartbeat(theService);
  } else {
    // A pending discovery answer would announce a device that just left.
    if (ServiceEntry* entry = findEntry(theService)) dropDiscoveryAnswer(*entry);
    xPL_sendGoodbyeHeartbeat(theService);
  }
}

Bool xPL_isServiceEnabled(xPL_ServicePtr theService) {
  return theService != nullptr && theService->serviceEnabled ? TRUE : FALSE;
}

void xPL_releaseService(xPL_ServicePtr theService) {
  const int registryIndex = findService(theService);
  if (registryIndex < 0) return;

  xPL_setServiceEnabled(theService, FALSE);
  xpl::dropHeartbeatMessage(theService);
  freeText(theService->serviceVendor);
  freeText(theService->serviceDeviceID);
  freeText(theService->serviceInstanceID);
  freeText(theService->serviceVersion);

  if (theService->groupList != nullptr) {
    xPL_clearServiceGroups(theService);
    std::free(theService->groupList);
    theService->groupList = nullptr;
    theService->groupAllocCount = 0;
  }
  if (theService->messageFilterList != nullptr) {
    xPL_clearServiceFilters(theService);
    std::free(theService->messageFilterList);
    theService->messageFilterList = nullptr;
    theService->filterAllocCount = 0;
  }

  // A listener of this service may be releasing it from inside a dispatch
  // to it: that dispatch must not go on over the storage freed here.
  xpl::endRegistryWalks(&theService->listenerCount);
  xpl::endRegistryWalks(&theService->configChangedCount);
  if (theService->serviceListenerList != nullptr) {
    for (int i = 0; i < theService->listenerCount; ++i) {
      freeText(theService->serviceListenerList[i].matchSchemaClass);
      freeText(theService->serviceListenerList[i].matchSchemaType);
    }
    std::free(theService->serviceListenerList);
    theService->serviceListenerList = nullptr;
  }
  theService->listenerCount = 0;
  theService->listenerAllocCount = 0;

  xPL_releaseServiceConfigurables(theService);

  dropDiscoveryAnswer(serviceList[registryIndex]);
  xpl::removeAt(serviceList, serviceCount, registryIndex);
  xpl::noteRegistryRemoval(&serviceCount, registryIndex);
  xPL_FreeService(theService);
}

void xPL_disableAllServices() {
  for (int i = 0; i < serviceCount; ++i) xPL_setServiceEnabled(serviceList[i].service, FALSE);
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

void xPL_handleServiceMessage(xPL_MessagePtr theMessage, xPL_ObjectPtr userData) {
  static_cast<void>(userData);
  if (theMessage == nullptr) return;
  // Newest service first; listeners may create or release services meanwhile.
  xpl::RegistryWalk walk(&serviceCount, serviceCount);
  while (walk.next()) handleMessage(serviceList[walk.index()], theMessage);
}

Bool xPL_sendServiceMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService == nullptr || theMessage == nullptr) return FALSE;
  if (theMessage->receivedMessage) {
    // Its source texts are its own and go back to the store with it; they
    // must not be swapped for references to the service's texts.
    xPL_Debug("Refusing to send a received message as a service message");
    return FALSE;
  }
  theMessage->sourceVendor = theService->serviceVendor;
  theMessage->sourceDeviceID = theService->serviceDeviceID;
  theMessage->sourceInstanceID = theService->serviceInstanceID;
  return xPL_sendMessage(theMessage);
}
