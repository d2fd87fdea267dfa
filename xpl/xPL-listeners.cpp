// xPL-listeners: the raw, message, service and config-changed listener
// registries.
//
// Every registry is a growable array of registration records (not
// pointers): used count, allocated count, storage, grown by kListenerGrowBy
// and never shrunk.  Adding appends without a duplicate check; removing
// takes out the first registration with the given handler (the user value
// is not compared); dispatch runs from the newest registration to the
// first, through a RegistryWalk, so callbacks may add or remove
// registrations while they are being called.
#include <cstdlib>

#include "xPL-scan.h"
#include "xPL_priv.h"

namespace {

struct rawListener {
  xPL_rawListener theListener;
  xPL_ObjectPtr userValue;
};
using rawListenerPtr = rawListener*;

struct messageListener {
  xPL_messageListener theListener;
  xPL_ObjectPtr userValue;
};
using messageListenerPtr = messageListener*;

// Process-wide registries; they live as long as the process.
rawListenerPtr rawListenerList = nullptr;
int rawListenerCount = 0;
int rawAllocListenerCount = 0;

messageListenerPtr messageListenerList = nullptr;
int messageListenerCount = 0;
int messageAllocListenerCount = 0;


// Schema match of a service listener: a null match text matches anything,
// a missing message part matches only a null match text.  The match texts
// are the registration's store copies.
[[gnu::always_inline]] inline bool schemaPartMatches(const char* matchText, const char* messageText) {
  if (matchText == nullptr) return true;
  if (messageText == nullptr) return false;
  return xpl::samePaddedTextIgnoringCase(matchText, messageText);
}

bool serviceListenerMatches(const xPL_ServiceListenerDef& def, xPL_MessagePtr theMessage) {
  if (def.matchMessageType != xPL_MESSAGE_ANY && def.matchMessageType != theMessage->messageType)
    return false;
  return schemaPartMatches(def.matchSchemaClass, theMessage->schemaClass) &&
         schemaPartMatches(def.matchSchemaType, theMessage->schemaType);
}

// A null or empty schema text in a registration means "any".
bool isAnySchemaText(const char* theText) { return theText == nullptr || theText[0] == '\0'; }

// The registration's own copy of a schema text; null for "any" (and when the
// store cannot make the copy).
String copySchemaText(const char* theText) {
  return isAnySchemaText(theText) ? nullptr : xPL_StrDup(theText);
}

// Appends a cleared slot and answers it; null when the storage cannot grow
// (then nothing is added and the registry stays as it was).
template <typename T>
T* appendSlot(T*& storage, int& used, int& allocated, const char* registryName) {
  if (!xpl::ensureRoom(storage, used, allocated, xpl::kListenerGrowBy)) {
    xPL_Error("Unable to add %s listener -- out of memory", registryName);
    return nullptr;
  }
  T* slot = &storage[used++];
  *slot = T{};
  return slot;
}

// Removes the first registration whose handler (as read by `handlerOf`) is
// `theHandler`, keeping the order of the rest.  `release` empties the
// registration first.
template <typename T, typename Handler, typename HandlerOf, typename Release>
Bool removeFirst(T* storage, int& used, Handler theHandler, HandlerOf handlerOf, Release release) {
  for (int i = 0; i < used; ++i) {
    if (handlerOf(storage[i]) != theHandler) continue;
    release(storage[i]);
    xpl::removeAt(storage, used, i);
    xpl::noteRegistryRemoval(&used, i);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

namespace xpl {

RegistryWalk* RegistryWalk::active = nullptr;

void noteRegistryRemoval(const int* registryCount, int removedIndex) noexcept {
  for (RegistryWalk* walk = RegistryWalk::active; walk != nullptr; walk = walk->outer_) {
    if (walk->registry_ == registryCount && removedIndex < walk->position_) --walk->position_;
  }
}

void endRegistryWalks(const int* registryCount) noexcept {
  for (RegistryWalk* walk = RegistryWalk::active; walk != nullptr; walk = walk->outer_) {
    if (walk->registry_ == registryCount) walk->position_ = 0;
  }
}

int rawListenerCount() { return ::rawListenerCount; }
int messageListenerCount() { return ::messageListenerCount; }
int rawListenerAlloc() { return rawAllocListenerCount; }
int messageListenerAlloc() { return messageAllocListenerCount; }

}  // namespace xpl

// ---------------------------------------------------------------------------
// Raw listeners
// ---------------------------------------------------------------------------

void xPL_addRawListener(xPL_rawListener theHandler, xPL_ObjectPtr userValue) {
  rawListener* slot = appendSlot(rawListenerList, rawListenerCount, rawAllocListenerCount, "raw");
  if (slot == nullptr) return;
  slot->theListener = theHandler;
  slot->userValue = userValue;
}

Bool xPL_removeRawListener(xPL_rawListener theHandler) {
  return removeFirst(
      rawListenerList, rawListenerCount, theHandler,
      [](const rawListener& r) { return r.theListener; }, [](rawListener&) {});
}

Bool xPL_dispatchRawEvent(String theData, int dataLen) {
  Bool called = FALSE;
  xpl::RegistryWalk walk(&rawListenerCount, rawListenerCount);
  while (walk.next()) {
    const rawListener entry = rawListenerList[walk.index()];
    if (entry.theListener == nullptr) continue;
    entry.theListener(theData, dataLen, entry.userValue);
    called = TRUE;
  }
  return called;
}

// ---------------------------------------------------------------------------
// Message listeners
// ---------------------------------------------------------------------------

void xPL_addMessageListener(xPL_messageListener theHandler, xPL_ObjectPtr userValue) {
  messageListener* slot =
      appendSlot(messageListenerList, messageListenerCount, messageAllocListenerCount, "message");
  if (slot == nullptr) return;
  slot->theListener = theHandler;
  slot->userValue = userValue;
}

Bool xPL_removeMessageListener(xPL_messageListener theHandler) {
  return removeFirst(
      messageListenerList, messageListenerCount, theHandler,
      [](const messageListener& r) { return r.theListener; }, [](messageListener&) {});
}

Bool xPL_dispatchMessageEvent(xPL_MessagePtr theMessage) {
  Bool called = FALSE;
  xpl::RegistryWalk walk(&messageListenerCount, messageListenerCount);
  while (walk.next()) {
    const messageListener entry = messageListenerList[walk.index()];
    if (entry.theListener == nullptr) continue;
    entry.theListener(theMessage, entry.userValue);
    called = TRUE;
  }
  return called;
}

// ---------------------------------------------------------------------------
// Service listeners
// ---------------------------------------------------------------------------

void xPL_addServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener,
                            xPL_MessageType messageType, const char* schemaClass,
                            const char* schemaType, xPL_ObjectPtr userValue) {
  if (theService == nullptr) return;
  // A match text that could not be copied would widen the registration to
  // "any": the registration is refused instead.
  String classCopy = copySchemaText(schemaClass);
  String typeCopy = copySchemaText(schemaType);
  const bool copied = (classCopy != nullptr || isAnySchemaText(schemaClass)) &&
                      (typeCopy != nullptr || isAnySchemaText(schemaType));
  xPL_ServiceListenerDef* slot =
      copied ? appendSlot(theService->serviceListenerList, theService->listenerCount,
                          theService->listenerAllocCount, "service")
             : nullptr;
  if (slot == nullptr) {
    if (!copied) xPL_Error("Unable to add service listener -- out of memory");
    xPL_FreeStr(classCopy);
    xPL_FreeStr(typeCopy);
    return;
  }
  slot->serviceListener = theListener;
  slot->matchMessageType = messageType;
  slot->matchSchemaClass = classCopy;
  slot->matchSchemaType = typeCopy;
  slot->userValue = userValue;
}

Bool xPL_removeServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener) {
  if (theService == nullptr) return FALSE;
  return removeFirst(
      theService->serviceListenerList, theService->listenerCount, theListener,
      [](const xPL_ServiceListenerDef& d) { return d.serviceListener; },
      [](xPL_ServiceListenerDef& d) {
        xPL_FreeStr(d.matchSchemaClass);
        xPL_FreeStr(d.matchSchemaType);
        d.matchSchemaClass = nullptr;
        d.matchSchemaType = nullptr;
      });
}

Bool xPL_dispatchServiceEvent(xPL_ServicePtr theService, xPL_MessagePtr theMessage) {
  if (theService == nullptr || theMessage == nullptr) return FALSE;
  Bool called = FALSE;
  xpl::RegistryWalk walk(&theService->listenerCount, theService->listenerCount);
  while (walk.next()) {
    // Copied: the call may remove this registration and give its texts back.
    const xPL_ServiceListenerDef entry = theService->serviceListenerList[walk.index()];
    if (entry.serviceListener == nullptr || !serviceListenerMatches(entry, theMessage)) continue;
    entry.serviceListener(theService, theMessage, entry.userValue);
    called = TRUE;
  }
  return called;
}

// ---------------------------------------------------------------------------
// Config-changed listeners
// ---------------------------------------------------------------------------

void xPL_addServiceConfigChangedListener(xPL_ServicePtr theService,
                                         xPL_ServiceConfigChangedListener theListener,
                                         xPL_ObjectPtr userValue) {
  if (theService == nullptr) return;
  xPL_ServiceChangedListenerDef* slot =
      appendSlot(theService->changedListenerList, theService->configChangedCount,
                 theService->configChangedAllocCount, "config-changed");
  if (slot == nullptr) return;
  slot->changeListener = theListener;
  slot->userValue = userValue;
}

Bool xPL_removeServiceConfigChangedListener(xPL_ServicePtr theService,
                                            xPL_ServiceConfigChangedListener theListener) {
  if (theService == nullptr) return FALSE;
  return removeFirst(
      theService->changedListenerList, theService->configChangedCount, theListener,
      [](const xPL_ServiceChangedListenerDef& d) { return d.changeListener; },
      [](xPL_ServiceChangedListenerDef&) {});
}

Bool xPL_dispatchServiceConfigChangedEvent(xPL_ServicePtr theService) {
  if (theService == nullptr) return FALSE;
  Bool called = FALSE;
  xpl::RegistryWalk walk(&theService->configChangedCount, theService->configChangedCount);
  while (walk.next()) {
    const xPL_ServiceChangedListenerDef entry = theService->changedListenerList[walk.index()];
    if (entry.changeListener == nullptr) continue;
    entry.changeListener(theService, entry.userValue);
    called = TRUE;
  }
  return called;
}
