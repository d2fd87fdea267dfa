// xPL-message: the message record and its accessors, the wire-format
// writer, and the hub-echo watch over received messages.
//
// The writer formats into one 2048-byte buffer (messageBuff).  The reader
// is in xPL-reader, the socket read in xPL-io.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "xPL_priv.h"

static_assert(std::is_standard_layout_v<xPL_Message>, "xPL_Message is a C record");
static_assert(std::is_trivially_copyable_v<xPL_Message>, "xPL_Message is a C record");

namespace xpl {
namespace {

// The writer's buffer.  Invariant while formatting:
// messageBuff[messageBytesWritten] == '\0' and messageBytesWritten < kMaxMessageSize.
char messageBuff[kMessageBuffSize];
int messageBytesWritten = 0;

// Hub attachment.  Invariants: hubConfirmed is TRUE when a heartbeat of ours
// came back through the hub and none sent since has gone unechoed for
// kHubEchoTimeoutMs; echoAwaitedSinceMs is the monotonic time (ms) of the
// oldest heartbeat sent since the last echo, kNoEchoAwaited when none is;
// watchingForEcho == (!hubConfirmed || echoAwaitedSinceMs != kNoEchoAwaited).
// A received message gets the echo test only while watchingForEcho holds: a
// few milliseconds after each heartbeat once attached, so the steady state
// costs one flag test per message.
constexpr long long kNoEchoAwaited = -1;
Bool hubConfirmed = FALSE;
long long echoAwaitedSinceMs = kNoEchoAwaited;

void updateEchoWatch() { watchingForEcho = !hubConfirmed || echoAwaitedSinceMs != kNoEchoAwaited; }

// ---------------------------------------------------------------------------
// Record helpers
// ---------------------------------------------------------------------------

void freeText(String& field) {
  xPL_FreeStr(field);
  field = nullptr;
}

// The one text-setter rule: a text equal to the held one ignoring case
// changes nothing (answers false).  Otherwise the field takes a store copy;
// the copy is made before the old text is given back, so `newText` may point
// into any text of the same message.
// REQUIRES: newText != nullptr.
bool replaceText(String& field, const char* newText) {
  if (field != nullptr && xPL_strcmpIgnoreCase(field, newText) == 0) return false;
  String copy = xPL_StrDup(newText);
  xPL_FreeStr(field);
  field = copy;
  return true;
}

void clearGroup(xPL_MessagePtr theMessage) {
  freeText(theMessage->groupName);
  theMessage->isGroupMessage = FALSE;
}

// Sets one explicit target part; a changed part ends any group target.
void setTargetPart(xPL_MessagePtr theMessage, String& field, const char* theText) {
  if (theMessage == nullptr || theText == nullptr) return;
  if (!replaceText(field, theText)) return;
  if (theMessage->isGroupMessage) clearGroup(theMessage);
}

// A sendable message's source is its service's identity: only received
// messages take a new source.
void setSourcePart(xPL_MessagePtr theMessage, String& field, const char* theText) {
  if (theMessage == nullptr || theText == nullptr) return;
  if (!theMessage->receivedMessage) return;
  replaceText(field, theText);
}

void setSchemaPart(xPL_MessagePtr theMessage, String& field, const char* theText) {
  if (theMessage == nullptr || theText == nullptr) return;
  replaceText(field, theText);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Where the writer's pieces go.  One layout (writeMessage) serves both: the
// buffer for sending, and a count for a caller that asks how long the text
// would be, without a limit.

// Appends to messageBuff, or refuses a piece (nothing appended) that would
// make the text reach kMaxMessageSize bytes.
struct BufferSink {
  bool put(std::string_view theText) {
    if (static_cast<std::size_t>(messageBytesWritten) + theText.size() >=
        static_cast<std::size_t>(kMaxMessageSize)) {
      xPL_Debug("Message exceeds MSG_MAX_SIZE (%d) -- not sent!", kMaxMessageSize);
      xPL_Debug("** Too Long Message is, to date [%s]", messageBuff);
      return false;
    }
    std::memcpy(messageBuff + messageBytesWritten, theText.data(), theText.size());
    messageBytesWritten += static_cast<int>(theText.size());
    messageBuff[messageBytesWritten] = '\0';
    return true;
  }
  // Each byte as two upper-case hex digits, most significant first.
  bool putHex(const unsigned char* theData, int dataLen) {
    for (int i = 0; i < dataLen; ++i) {
      if (!put(xPL_intToHex(theData[i]))) return false;
    }
    return true;
  }
};

// Counts the bytes; never refuses.
struct CountingSink {
  std::size_t bytes = 0;
  bool put(std::string_view theText) {
    bytes += theText.size();
    return true;
  }
  bool putHex(const unsigned char*, int dataLen) {
    bytes += 2 * static_cast<std::size_t>(dataLen);
    return true;
  }
};

// Names the first part the writer needs and the message lacks; null when
// the message is complete.  A message refused here is never half-written.
const char* missingPart(xPL_MessagePtr theMessage) {
  if (theMessage->sourceVendor == nullptr) return "source vendor";
  if (theMessage->sourceDeviceID == nullptr) return "source device";
  if (theMessage->sourceInstanceID == nullptr) return "source instance";
  if (!theMessage->isBroadcastMessage) {
    if (theMessage->isGroupMessage) {
      if (theMessage->groupName == nullptr) return "target group";
    } else {
      if (theMessage->targetVendor == nullptr) return "target vendor";
      if (theMessage->targetDeviceID == nullptr) return "target device";
      if (theMessage->targetInstanceID == nullptr) return "target instance";
    }
  }
  if (theMessage->schemaClass == nullptr) return "schema class";
  if (theMessage->schemaType == nullptr) return "schema type";
  const int count = xPL_getNamedValueCount(theMessage->messageBody);
  for (int i = 0; i < count; ++i) {
    const xPL_NameValuePairPtr pair = theMessage->messageBody->namedValues[i];
    if (pair == nullptr || pair->itemName == nullptr) return "body item name";
  }
  return nullptr;
}

template <typename Sink>
bool writeTargetLine(xPL_MessagePtr theMessage, Sink& out) {
  if (theMessage->isBroadcastMessage) return out.put("*");
  if (theMessage->isGroupMessage) {
    // A received message holds the whole group address already; writing the
    // prefix again would send it to a different group.
    const bool holdsAddress =
        theMessage->receivedMessage && startsWithIgnoringCase(theMessage->groupName, kGroupPrefix);
    return (holdsAddress || out.put(kGroupPrefix)) && out.put(theMessage->groupName);
  }
  return out.put(theMessage->targetVendor) && out.put("-") && out.put(theMessage->targetDeviceID) && out.put(".") &&
         out.put(theMessage->targetInstanceID);
}

template <typename Sink>
bool writeBody(xPL_NameValueListPtr theBody, Sink& out) {
  const int count = xPL_getNamedValueCount(theBody);
  for (int i = 0; i < count; ++i) {
    const xPL_NameValuePairPtr pair = theBody->namedValues[i];
    if (!out.put(pair->itemName) || !out.put("=")) return false;
    if (pair->itemValue != nullptr) {
      const bool written =
          pair->isBinary ? out.putHex(reinterpret_cast<const unsigned char*>(pair->itemValue), pair->binaryLength)
                         : out.put(pair->itemValue);
      if (!written) return false;
    }
    if (!out.put("\n")) return false;
  }
  return true;
}

// The message's text into `out`, line by line; false when the message
// cannot be written (reported on the debug channel) or `out` refused a piece.
template <typename Sink>
bool writeMessage(xPL_MessagePtr theMessage, Sink& out) {
  if (theMessage == nullptr) {
    xPL_Debug("Unable to format message -- no message");
    return false;
  }
  const int messageType = enumNumber(theMessage->messageType);
  const std::string_view keyword = messageTypeWord(messageType);
  if (keyword.empty()) {
    xPL_Debug("Unable to format message -- invalid/unknown message type %d", messageType);
    return false;
  }
  if (const char* missing = missingPart(theMessage); missing != nullptr) {
    xPL_Debug("Unable to format message -- %s missing", missing);
    return false;
  }
  return out.put(keyword) && out.put("\n{\nhop=1\nsource=") && out.put(theMessage->sourceVendor) && out.put("-") &&
         out.put(theMessage->sourceDeviceID) && out.put(".") && out.put(theMessage->sourceInstanceID) &&
         out.put("\ntarget=") && writeTargetLine(theMessage, out) && out.put("\n}\n") &&
         out.put(theMessage->schemaClass) && out.put(".") && out.put(theMessage->schemaType) && out.put("\n{\n") &&
         writeBody(theMessage->messageBody, out) && out.put("}\n");
}

String formatMessage(xPL_MessagePtr theMessage) {
  messageBytesWritten = 0;
  messageBuff[0] = '\0';
  BufferSink buffer;
  return writeMessage(theMessage, buffer) ? messageBuff : nullptr;
}

}  // namespace

bool watchingForEcho = true;

// ---------------------------------------------------------------------------
// Internal operations shared with other units and tests
// ---------------------------------------------------------------------------

xPL_MessagePtr createSendableMessage(xPL_ServicePtr theService, xPL_MessageType messageType) {
  if (theService == nullptr) {
    xPL_Debug("Unable to create message -- no service");
    return nullptr;
  }
  xPL_MessagePtr theMessage = xPL_AllocMessage();
  if (theMessage == nullptr) return nullptr;
  theMessage->messageType = messageType;
  theMessage->hopCount = 1;
  theMessage->receivedMessage = FALSE;
  // Not copies: the service's own texts, never given back by the message.
  theMessage->sourceVendor = xPL_getServiceVendor(theService);
  theMessage->sourceDeviceID = xPL_getServiceDeviceID(theService);
  theMessage->sourceInstanceID = xPL_getServiceInstanceID(theService);
  return theMessage;
}

xPL_MessagePtr createReceivedMessage(xPL_MessageType messageType) {
  xPL_MessagePtr theMessage = xPL_AllocMessage();
  if (theMessage == nullptr) return nullptr;
  theMessage->messageType = messageType;
  theMessage->receivedMessage = TRUE;
  if (theMessage->messageBody == nullptr) theMessage->messageBody = xPL_AllocNVList();
  if (theMessage->messageBody == nullptr) {
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  return theMessage;
}

Bool isHubEcho(xPL_MessagePtr theMessage) {
  if (theMessage == nullptr || theMessage->schemaClass == nullptr) return FALSE;
  if (xPL_strcmpIgnoreCase(theMessage->schemaClass, "hbeat") != 0 &&
      xPL_strcmpIgnoreCase(theMessage->schemaClass, "config") != 0)
    return FALSE;
  const char* remoteIP = xPL_getNamedValue(theMessage->messageBody, "remote-ip");
  const char* listenerIP = xPL_getListenerIPAddr();
  if (remoteIP == nullptr || listenerIP == nullptr || std::strcmp(remoteIP, listenerIP) != 0)
    return FALSE;
  const char* port = xPL_getNamedValue(theMessage->messageBody, "port");
  if (port == nullptr) return FALSE;
  return std::strcmp(port, xPL_intToStr(xPL_getPort())) == 0 ? TRUE : FALSE;
}

void noteHubEcho(xPL_MessagePtr theMessage) {
  if (!isHubEcho(theMessage)) return;
  echoAwaitedSinceMs = kNoEchoAwaited;
  if (!hubConfirmed) {
    debugNotice("Hub detected and confirmed existing");
    hubConfirmed = TRUE;
  }
  updateEchoWatch();
}

int formattedLength() { return messageBytesWritten; }

void setHubConfirmed(Bool confirmed) {
  hubConfirmed = confirmed ? TRUE : FALSE;
  echoAwaitedSinceMs = kNoEchoAwaited;
  updateEchoWatch();
}

void expectHubEcho(long long nowMs) {
  // The oldest unanswered heartbeat sets the deadline: later ones do not
  // push it back.
  if (echoAwaitedSinceMs == kNoEchoAwaited) echoAwaitedSinceMs = nowMs;
  updateEchoWatch();
}

void forgetHubEcho() {
  echoAwaitedSinceMs = kNoEchoAwaited;
  updateEchoWatch();
}

bool checkHubEcho(long long nowMs) {
  if (!hubConfirmed || echoAwaitedSinceMs == kNoEchoAwaited) return false;
  if (nowMs - echoAwaitedSinceMs < kHubEchoTimeoutMs) return false;
  // The hub is gone or restarted without us: back to the start-up rhythm
  // until one of the next heartbeats comes back.
  debugNotice("Hub lost: a heartbeat was not echoed within %lld ms", kHubEchoTimeoutMs);
  hubConfirmed = FALSE;
  updateEchoWatch();
  return true;
}

}  // namespace xpl

using namespace xpl;

// ---------------------------------------------------------------------------
// Creation and release
// ---------------------------------------------------------------------------

xPL_MessagePtr xPL_createTargetedMessage(xPL_ServicePtr theService, xPL_MessageType messageType,
                                         const char* theVendor, const char* theDevice,
                                         const char* theInstance) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  if (theMessage != nullptr) xPL_setTarget(theMessage, theVendor, theDevice, theInstance);
  return theMessage;
}

xPL_MessagePtr xPL_createGroupTargetedMessage(xPL_ServicePtr theService,
                                              xPL_MessageType messageType, const char* theGroup) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  if (theMessage != nullptr) xPL_setTargetGroup(theMessage, theGroup);
  return theMessage;
}

xPL_MessagePtr xPL_createBroadcastMessage(xPL_ServicePtr theService, xPL_MessageType messageType) {
  xPL_MessagePtr theMessage = createSendableMessage(theService, messageType);
  if (theMessage != nullptr) xPL_setBroadcastMessage(theMessage, TRUE);
  return theMessage;
}

void xPL_releaseMessage(xPL_MessagePtr theMessage) {
  if (theMessage == nullptr) return;
  const bool debug = debugging();
  if (debug)
    xPL_Debug("Releasing message, TYPE=%d, RECEIVED=%d", enumNumber(theMessage->messageType),
              theMessage->receivedMessage);

  // Texts in the record's own buffer go with the record; a setter may have
  // put store texts in their place.
  const TextRange own = messageTextRange(theMessage);
  auto drop = [&own](String& field) {
    if (!own.holds(field)) xPL_FreeStr(field);
    field = nullptr;
  };
  if (theMessage->receivedMessage) {
    drop(theMessage->sourceVendor);
    drop(theMessage->sourceDeviceID);
    drop(theMessage->sourceInstanceID);
    if (debug) xPL_Debug("Releasing received messages SOURCE parameters");
  } else {
    // The service's identity texts: they stay with the service.
    theMessage->sourceVendor = nullptr;
    theMessage->sourceDeviceID = nullptr;
    theMessage->sourceInstanceID = nullptr;
    if (debug) xPL_Debug("NULLing out transmitted messages SOURCE parameters");
  }

  theMessage->isBroadcastMessage = FALSE;
  drop(theMessage->targetVendor);
  drop(theMessage->targetDeviceID);
  drop(theMessage->targetInstanceID);
  drop(theMessage->groupName);
  theMessage->isGroupMessage = FALSE;
  drop(theMessage->schemaClass);
  drop(theMessage->schemaType);
  // The emptied list stays attached for the record's next use, its emptied
  // pairs with it as spares for the next message's pairs.
  if (xPL_NameValueListPtr body = theMessage->messageBody; body != nullptr) {
    for (int i = 0; i < body->namedValueCount; ++i) {
      xPL_NameValuePairPtr pair = body->namedValues[i];
      drop(pair->itemName);
      if (pair->isBinary) {
        std::free(pair->itemValue);
      } else {
        drop(pair->itemValue);
      }
      *pair = xPL_NameValuePair{};
    }
    body->namedValueCount = 0;
  }

  theMessage->messageType = xPL_MESSAGE_ANY;
  theMessage->hopCount = 0;
  theMessage->receivedMessage = FALSE;
  xPL_FreeMessage(theMessage);
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

xPL_MessageType xPL_getMessageType(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->messageType : xPL_MESSAGE_ANY;
}

int xPL_getHopCount(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->hopCount : 0;
}

Bool xPL_isReceivedMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->receivedMessage : FALSE;
}

Bool xPL_isBroadcastMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->isBroadcastMessage : FALSE;
}

Bool xPL_isGroupMessage(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->isGroupMessage : FALSE;
}

String xPL_getTargetGroup(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->groupName : nullptr;
}

String xPL_getTargetVendor(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetVendor : nullptr;
}

String xPL_getTargetDeviceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetDeviceID : nullptr;
}

String xPL_getTargetInstanceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->targetInstanceID : nullptr;
}

String xPL_getSourceVendor(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceVendor : nullptr;
}

String xPL_getSourceDeviceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceDeviceID : nullptr;
}

String xPL_getSourceInstanceID(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->sourceInstanceID : nullptr;
}

String xPL_getSchemaClass(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->schemaClass : nullptr;
}

String xPL_getSchemaType(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->schemaType : nullptr;
}

xPL_NameValueListPtr xPL_getMessageBody(xPL_MessagePtr theMessage) {
  return theMessage != nullptr ? theMessage->messageBody : nullptr;
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

void xPL_setMessageType(xPL_MessagePtr theMessage, xPL_MessageType messageType) {
  if (theMessage != nullptr) theMessage->messageType = messageType;
}

void xPL_setBroadcastMessage(xPL_MessagePtr theMessage, Bool isBroadcast) {
  if (theMessage != nullptr) theMessage->isBroadcastMessage = isBroadcast;
}

void xPL_setTargetGroup(xPL_MessagePtr theMessage, const char* theGroup) {
  if (theMessage == nullptr) return;
  if (theGroup == nullptr) {
    clearGroup(theMessage);
    return;
  }
  if (theMessage->groupName != nullptr && xPL_strcmpIgnoreCase(theMessage->groupName, theGroup) == 0)
    return;
  // Copied first: theGroup may be one of the texts given back below.
  String copy = xPL_StrDup(theGroup);
  freeText(theMessage->targetVendor);
  freeText(theMessage->targetDeviceID);
  freeText(theMessage->targetInstanceID);
  xPL_FreeStr(theMessage->groupName);
  theMessage->groupName = copy;
  theMessage->isGroupMessage = TRUE;
}

void xPL_setTargetVendor(xPL_MessagePtr theMessage, const char* theVendor) {
  if (theMessage != nullptr) setTargetPart(theMessage, theMessage->targetVendor, theVendor);
}

void xPL_setTargetDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID) {
  if (theMessage != nullptr) setTargetPart(theMessage, theMessage->targetDeviceID, theDeviceID);
}

void xPL_setTargetInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID) {
  if (theMessage != nullptr)
    setTargetPart(theMessage, theMessage->targetInstanceID, theInstanceID);
}

void xPL_setTarget(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID) {
  xPL_setTargetVendor(theMessage, theVendor);
  xPL_setTargetDeviceID(theMessage, theDeviceID);
  xPL_setTargetInstanceID(theMessage, theInstanceID);
}

void xPL_setSourceVendor(xPL_MessagePtr theMessage, const char* theVendor) {
  if (theMessage != nullptr) setSourcePart(theMessage, theMessage->sourceVendor, theVendor);
}

void xPL_setSourceDeviceID(xPL_MessagePtr theMessage, const char* theDeviceID) {
  if (theMessage != nullptr) setSourcePart(theMessage, theMessage->sourceDeviceID, theDeviceID);
}

void xPL_setSourceInstanceID(xPL_MessagePtr theMessage, const char* theInstanceID) {
  if (theMessage != nullptr)
    setSourcePart(theMessage, theMessage->sourceInstanceID, theInstanceID);
}

void xPL_setSource(xPL_MessagePtr theMessage, const char* theVendor, const char* theDeviceID,
                   const char* theInstanceID) {
  if (theMessage == nullptr || !theMessage->receivedMessage) return;
  xPL_setSourceVendor(theMessage, theVendor);
  xPL_setSourceDeviceID(theMessage, theDeviceID);
  xPL_setSourceInstanceID(theMessage, theInstanceID);
}

void xPL_setSchemaClass(xPL_MessagePtr theMessage, const char* theSchemaClass) {
  if (theMessage != nullptr) setSchemaPart(theMessage, theMessage->schemaClass, theSchemaClass);
}

void xPL_setSchemaType(xPL_MessagePtr theMessage, const char* theSchemaType) {
  if (theMessage != nullptr) setSchemaPart(theMessage, theMessage->schemaType, theSchemaType);
}

void xPL_setSchema(xPL_MessagePtr theMessage, const char* theSchemaClass,
                   const char* theSchemaType) {
  xPL_setSchemaClass(theMessage, theSchemaClass);
  xPL_setSchemaType(theMessage, theSchemaType);
}

// ---------------------------------------------------------------------------
// Body
// ---------------------------------------------------------------------------

void xPL_addMessageNamedValue(xPL_MessagePtr theMessage, const char* theName,
                              const char* theValue) {
  if (theMessage == nullptr || theName == nullptr) return;
  if (theMessage->messageBody == nullptr) theMessage->messageBody = xPL_newNamedValueList();
  if (theMessage->messageBody == nullptr) return;
  xPL_addNamedValue(theMessage->messageBody, theName, theValue);
}

void xPL_setMessageNamedValue(xPL_MessagePtr theMessage, const char* theName,
                              const char* theValue) {
  if (theMessage == nullptr || theName == nullptr) return;
  if (theMessage->messageBody == nullptr) {
    xPL_addMessageNamedValue(theMessage, theName, theValue);
    return;
  }
  xPL_setNamedValue(theMessage->messageBody, theName, theValue);
}

void xPL_setMessageNamedValues(xPL_MessagePtr theMessage, ...) {
  va_list arguments;
  va_start(arguments, theMessage);
  for (;;) {
    const char* theName = va_arg(arguments, const char*);
    if (theName == nullptr) break;
    const char* theValue = va_arg(arguments, const char*);
    xPL_setMessageNamedValue(theMessage, theName, theValue);
  }
  va_end(arguments);
}

String xPL_getMessageNamedValue(xPL_MessagePtr theMessage, const char* theName) {
  if (theMessage == nullptr || theName == nullptr || theMessage->messageBody == nullptr) return nullptr;
  // xPL_getNamedValue without its two calls.
  const xPL_NameValueList& body = *theMessage->messageBody;
  const int index = findNamedValue(body, theName);
  if (index < 0 || body.namedValues[index]->isBinary) return nullptr;
  return body.namedValues[index]->itemValue;
}

Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr theMessage, const char* theName) {
  if (theMessage == nullptr || theName == nullptr) return FALSE;
  return xPL_doesNamedValueExist(theMessage->messageBody, theName);
}

void xPL_clearMessageNamedValues(xPL_MessagePtr theMessage) {
  if (theMessage != nullptr) xPL_clearAllNamedValues(theMessage->messageBody);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

String xPL_formatMessage(xPL_MessagePtr theMessage) { return formatMessage(theMessage); }

const char* xPL_getMessageTypeWord(xPL_MessageType theType) {
  const std::string_view word = messageTypeWord(enumNumber(theType));
  return word.empty() ? nullptr : word.data();
}

int xPL_getFormattedLength(xPL_MessagePtr theMessage) {
  CountingSink counter;
  if (!writeMessage(theMessage, counter)) return -1;
  return counter.bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(counter.bytes);
}

Bool xPL_sendMessage(xPL_MessagePtr theMessage) {
  if (formatMessage(theMessage) == nullptr) return FALSE;
  xPL_Debug("About to broadcast %d bytes as [%s]", messageBytesWritten, messageBuff);
  return xPL_sendRawMessage(messageBuff, messageBytesWritten) ? TRUE : FALSE;
}
Bool xPL_isHubConfirmed(void) { return hubConfirmed; }
