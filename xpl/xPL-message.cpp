// xPL-message: the message record and its accessors, the wire-format
// writer, and the reader that turns datagrams into messages.
//
// The writer formats into one 2048-byte buffer (messageBuff); the receiver
// reads a batch of up to 64 datagrams with one recvmmsg call into slots of
// its own.  The reader
// parses into three fixed block buffers; only the message record, its pairs
// and their texts come from the object store, so once the store's pools are
// warm the receive path makes no heap allocation (binary values excepted:
// their decoded bytes are heap blocks by contract).
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "xPL_priv.h"

static_assert(std::is_standard_layout_v<xPL_Message>, "xPL_Message is a C record");
static_assert(std::is_trivially_copyable_v<xPL_Message>, "xPL_Message is a C record");

namespace xpl {
namespace {

// Reader buffers: each holds at most its size - 1 characters and a NUL.
constexpr int kBlockHeaderBuffSize = 128;
constexpr int kBlockNameBuffSize = 256;
constexpr int kBlockValueBuffSize = kMaxMessageSize;
// A received group target keeps at most this many characters of its group part.
constexpr std::size_t kMaxGroupPartLength = 16;
constexpr std::string_view kGroupPrefix = "XPL-GROUP.";

// The writer's buffer.  Invariant while formatting:
// messageBuff[messageBytesWritten] == '\0' and messageBytesWritten < kMaxMessageSize.
char messageBuff[kMessageBuffSize];
int messageBytesWritten = 0;

// The receiver's buffers: one batch of datagrams read by one recvmmsg call,
// each slot holding at most kMessageBuffSize - 1 bytes and a NUL.  Apart from
// the writer's buffer, so a listener that formats a message while a datagram
// is handled leaves that datagram (and the rest of the batch) intact.
struct ReceiveSlots {
  char data[kMaxDatagramsPerReceive][kMessageBuffSize];
  iovec vectors[kMaxDatagramsPerReceive];
  mmsghdr headers[kMaxDatagramsPerReceive];
};
ReceiveSlots receiveSlots;

char blockHeaderBuff[kBlockHeaderBuffSize];
char blockNameBuff[kBlockNameBuffSize];
char blockValueBuff[kBlockValueBuffSize];

Bool hubConfirmed = FALSE;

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

// REQUIRES: prefix is NUL-terminated (a literal).
bool startsWithIgnoreCase(const char* text, std::string_view prefix) {
  const int length = static_cast<int>(prefix.size());
  // The comparison cuts both texts to `length` before its length-first test.
  return std::strlen(text) >= prefix.size() &&
         xPL_strncmpIgnoreCase(text, prefix.data(), length) == 0;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Appends one piece, or refuses it (nothing appended) when the text would
// reach kMaxMessageSize bytes.
bool appendText(std::string_view theText) {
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
bool writeBinaryValue(const unsigned char* theData, int dataLen) {
  for (int i = 0; i < dataLen; ++i) {
    if (!appendText(xPL_intToHex(theData[i]))) return false;
  }
  return true;
}

// The type as the int a C program may have stored in the field: reading a
// value outside the enumeration through the enum type is undefined in C++.
int rawMessageType(const xPL_Message* theMessage) {
  int raw = 0;
  static_assert(sizeof(raw) == sizeof(theMessage->messageType), "the C enum is an int");
  std::memcpy(&raw, &theMessage->messageType, sizeof(raw));
  return raw;
}

const char* headerKeyword(int messageType) {
  switch (messageType) {
    case xPL_MESSAGE_COMMAND: return "xpl-cmnd";
    case xPL_MESSAGE_STATUS: return "xpl-stat";
    case xPL_MESSAGE_TRIGGER: return "xpl-trig";
    default: return nullptr;
  }
}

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

bool appendTargetLine(xPL_MessagePtr theMessage) {
  if (theMessage->isBroadcastMessage) return appendText("*");
  if (theMessage->isGroupMessage) {
    // A received message holds the whole group address already; writing the
    // prefix again would send it to a different group.
    const bool holdsAddress =
        theMessage->receivedMessage && startsWithIgnoreCase(theMessage->groupName, kGroupPrefix);
    return (holdsAddress || appendText(kGroupPrefix)) && appendText(theMessage->groupName);
  }
  return appendText(theMessage->targetVendor) && appendText("-") &&
         appendText(theMessage->targetDeviceID) && appendText(".") &&
         appendText(theMessage->targetInstanceID);
}

bool appendBody(xPL_NameValueListPtr theBody) {
  const int count = xPL_getNamedValueCount(theBody);
  for (int i = 0; i < count; ++i) {
    const xPL_NameValuePairPtr pair = theBody->namedValues[i];
    if (!appendText(pair->itemName) || !appendText("=")) return false;
    if (pair->itemValue != nullptr) {
      const bool written =
          pair->isBinary
              ? writeBinaryValue(reinterpret_cast<const unsigned char*>(pair->itemValue),
                                 pair->binaryLength)
              : appendText(pair->itemValue);
      if (!written) return false;
    }
    if (!appendText("\n")) return false;
  }
  return true;
}

String formatMessage(xPL_MessagePtr theMessage) {
  messageBytesWritten = 0;
  messageBuff[0] = '\0';
  if (theMessage == nullptr) {
    xPL_Debug("Unable to format message -- no message");
    return nullptr;
  }
  const int messageType = rawMessageType(theMessage);
  const char* keyword = headerKeyword(messageType);
  if (keyword == nullptr) {
    xPL_Debug("Unable to format message -- invalid/unknown message type %d", messageType);
    return nullptr;
  }
  if (const char* missing = missingPart(theMessage); missing != nullptr) {
    xPL_Debug("Unable to format message -- %s missing", missing);
    return nullptr;
  }
  const bool complete =
      appendText(keyword) && appendText("\n{\nhop=1\nsource=") &&
      appendText(theMessage->sourceVendor) && appendText("-") &&
      appendText(theMessage->sourceDeviceID) && appendText(".") &&
      appendText(theMessage->sourceInstanceID) && appendText("\ntarget=") &&
      appendTargetLine(theMessage) && appendText("\n}\n") && appendText(theMessage->schemaClass) &&
      appendText(".") && appendText(theMessage->schemaType) && appendText("\n{\n") &&
      appendBody(theMessage->messageBody) && appendText("}\n");
  return complete ? messageBuff : nullptr;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Bytes 0x80..0xFF are negative here, so they count as controls.
char mapCharacter(signed char c) { return (c < 32 || c > 122) ? '|' : static_cast<char>(c); }

// A fixed reader buffer being filled.  Invariant: length < capacity.
struct BlockText {
  char* buffer;
  int capacity;
  int length;

  void start() {
    length = 0;
    buffer[0] = '\0';
  }
  // Answers false, storing nothing, when the buffer is full.
  bool add(char c) {
    if (length + 1 >= capacity) return false;
    buffer[length++] = c;
    buffer[length] = '\0';
    return true;
  }
};

enum class BlockState { kHeader, kOpenBrace, kOpenLineEnd, kName, kValue, kCloseLineEnd };

// Splits `text` in place at its first `separator`: answers the rest, or null
// (text unchanged) when there is none.  The caller puts the separator back.
char* splitAt(char* text, char separator) {
  char* found = std::strchr(text, separator);
  if (found == nullptr) return nullptr;
  *found = '\0';
  return found + 1;
}

// Splits an address value "vendor-device.instance" in place and hands the
// three parts to `store`; logs with `label` ("SOURCE"/"TARGET") when a part
// is missing.  The value is left as it was found.
template <typename Store>
bool withAddressParts(char* value, const char* label, Store store) {
  char* rest = splitAt(value, '-');
  if (rest == nullptr) {
    xPL_Debug("%s Missing Device ID - %s", label, value);
    return false;
  }
  char* instance = splitAt(rest, '.');
  if (instance == nullptr) {
    xPL_Debug("%s Missing Instance ID - %s.%s", label, value, rest);
    rest[-1] = '-';
    return false;
  }
  store(value, rest, instance);
  instance[-1] = '.';
  rest[-1] = '-';
  return true;
}

// Reads up to kMaxDatagramsPerReceive datagrams from `socketFd` without
// waiting; answers how many, or -1 with errno set.
int receiveBatch(int socketFd) {
  for (int i = 0; i < kMaxDatagramsPerReceive; ++i) {
    receiveSlots.vectors[i] = iovec{receiveSlots.data[i], kMessageBuffSize - 1};
    receiveSlots.headers[i] = mmsghdr{};
    receiveSlots.headers[i].msg_hdr.msg_iov = &receiveSlots.vectors[i];
    receiveSlots.headers[i].msg_hdr.msg_iovlen = 1;
  }
  return ::recvmmsg(socketFd, receiveSlots.headers, kMaxDatagramsPerReceive, MSG_DONTWAIT, nullptr);
}

// Raw listeners, parse, hub echo, dispatch, release: all of one datagram.
void handleDatagram(int slot) {
  char* const text = receiveSlots.data[slot];
  const int dataLength = static_cast<int>(receiveSlots.headers[slot].msg_len);
  text[dataLength] = '\0';
  xPL_Debug("Just read %d bytes as packet [%s]", dataLength, text);
  xPL_dispatchRawEvent(text, dataLength);

  xPL_MessagePtr theMessage = parseMessage(text);
  if (theMessage == nullptr) {
    xPL_Debug("Error parsing network message - ignored");
    return;
  }
  if (!hubConfirmed && isHubEcho(theMessage)) {
    xPL_Debug("Hub detected and confirmed existing");
    hubConfirmed = TRUE;
  }
  xPL_Debug("Now dispatching valid message");
  xPL_dispatchMessageEvent(theMessage);
  xPL_releaseMessage(theMessage);
}

}  // namespace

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

int parseBlock(const char* theText, String* blockHeader, xPL_NameValueListPtr nameList,
               Bool forceUpperCase) {
  if (blockHeader != nullptr) *blockHeader = nullptr;
  if (theText == nullptr || nameList == nullptr) return 0;

  BlockText header{blockHeaderBuff, kBlockHeaderBuffSize, 0};
  BlockText name{blockNameBuff, kBlockNameBuffSize, 0};
  BlockText value{blockValueBuff, kBlockValueBuffSize, 0};
  header.start();
  name.start();
  value.start();
  bool headerBegun = false;
  bool binaryValue = false;
  BlockState state = BlockState::kHeader;

  int position = 0;
  for (; theText[position] != '\0'; ++position) {
    signed char c = static_cast<signed char>(theText[position]);
    if (forceUpperCase && c >= 'a' && c <= 'z') c = static_cast<signed char>(c - 'a' + 'A');

    switch (state) {
      case BlockState::kHeader:
        if (c == '\n' && headerBegun) {
          state = BlockState::kOpenBrace;
        } else if (c <= 32 && !headerBegun) {
          // blank lines and white space before the keyword
        } else {
          if (!header.add(mapCharacter(c))) {
            xPL_Debug("Block header longer than %d characters at position %d - bad message",
                      kBlockHeaderBuffSize - 1, position);
            return -position;
          }
          headerBegun = true;
        }
        break;

      case BlockState::kOpenBrace:
        if (c != '{') {
          xPL_Debug("Got invalid character parsing start of block - %c at position %d (wanted a {)",
                    c, position);
          return -position;
        }
        state = BlockState::kOpenLineEnd;
        break;

      case BlockState::kOpenLineEnd:
        if (c != '\n') {
          xPL_Debug("Got invalid character parsing start of block -  %c at position %d (wanted a LF)",
                    c, position);
          return -position;
        }
        name.start();
        state = BlockState::kName;
        break;

      case BlockState::kName:
        if (c == '=' || c == '!') {
          binaryValue = (c == '!');
          value.start();
          state = BlockState::kValue;
        } else if (c == '}') {
          state = BlockState::kCloseLineEnd;
        } else if (!name.add(mapCharacter(c))) {
          xPL_Debug("Name longer than %d characters at position %d - bad message",
                    kBlockNameBuffSize - 1, position);
          return -position;
        }
        break;

      case BlockState::kValue:
        if (c == '\n') {
          xPL_NameValuePairPtr pair = xPL_newNamedValuePair(nameList, name.buffer);
          if (pair == nullptr) {
            xPL_Debug("Unable to store value for name %s", name.buffer);
            return -position;
          }
          if (binaryValue) {
            int binaryLength = 0;
            unsigned char* bytes = textToBinary(value.buffer, &binaryLength);
            if (bytes == nullptr) {
              xPL_Debug("Unable to xlate binary value for name %s", name.buffer);
              return -position;
            }
            pair->isBinary = TRUE;
            pair->itemValue = reinterpret_cast<String>(bytes);
            pair->binaryLength = binaryLength;
          } else {
            pair->itemValue = xPL_StrDup(value.buffer);
          }
          name.start();
          state = BlockState::kName;
        } else if (!value.add(mapCharacter(c))) {
          xPL_Debug("Value for name %s longer than %d characters at position %d - bad message",
                    name.buffer, kBlockValueBuffSize - 1, position);
          return -position;
        }
        break;

      case BlockState::kCloseLineEnd:
        if (c != '\n') {
          xPL_Debug(
              "Got invalid character parsing end of name/value -  %c at position %d (wanted a LF)",
              c, position);
          return -position;
        }
        if (blockHeader != nullptr) *blockHeader = xPL_StrDup(header.buffer);
        return position + 1;
    }
  }

  if (!headerBegun) return 0;
  xPL_Debug("Ran out of characters parsing block");
  return -position;
}

Bool parseMessageHeader(xPL_MessagePtr theMessage, xPL_NameValueListPtr nameValueList) {
  if (theMessage == nullptr) return FALSE;

  const char* hopText = xPL_getNamedValue(nameValueList, "HOP");
  if (hopText == nullptr) {
    xPL_Debug("Message missing HOP count");
    return FALSE;
  }
  int hopCount = 0;
  if (!xPL_strToInt(hopText, &hopCount) || hopCount <= 0) {
    xPL_Debug("Message HOP Count invalid");
    return FALSE;
  }
  theMessage->hopCount = hopCount;

  // The address values are the list's own store texts: they are split in
  // place and restored, so nothing is copied on the receive path.
  char* sourceText = xPL_getNamedValue(nameValueList, "SOURCE");
  if (sourceText == nullptr) {
    xPL_Debug("Message missing SOURCE");
    return FALSE;
  }
  const bool sourceOk = withAddressParts(
      sourceText, "SOURCE", [theMessage](const char* vendor, const char* device, const char* instance) {
        xPL_setSource(theMessage, vendor, device, instance);
      });
  if (!sourceOk) return FALSE;

  char* targetText = xPL_getNamedValue(nameValueList, "TARGET");
  if (targetText == nullptr) {
    xPL_Debug("Message missing TARGET");
    return FALSE;
  }
  if (std::strcmp(targetText, "*") == 0) {
    xPL_setBroadcastMessage(theMessage, TRUE);
    return TRUE;
  }
  const bool targetOk = withAddressParts(
      targetText, "TARGET", [theMessage](const char* vendor, const char* device, const char* instance) {
        if (xPL_strcmpIgnoreCase(vendor, "XPL") == 0 && xPL_strcmpIgnoreCase(device, "GROUP") == 0) {
          char groupAddress[kGroupPrefix.size() + kMaxGroupPartLength + 1];
          const std::size_t partLength = ::strnlen(instance, kMaxGroupPartLength);
          std::memcpy(groupAddress, kGroupPrefix.data(), kGroupPrefix.size());
          std::memcpy(groupAddress + kGroupPrefix.size(), instance, partLength);
          groupAddress[kGroupPrefix.size() + partLength] = '\0';
          xPL_setTargetGroup(theMessage, groupAddress);
        } else {
          xPL_setTarget(theMessage, vendor, device, instance);
        }
      });
  return targetOk ? TRUE : FALSE;
}

unsigned char* textToBinary(const char* theText, int* binaryLength) {
  if (theText == nullptr || binaryLength == nullptr) return nullptr;
  const std::size_t textLength = std::strlen(theText);
  const std::size_t byteCount = textLength / 2;
  // At least one byte, so an empty value is a real (0-byte) block, not null.
  auto* bytes = static_cast<unsigned char*>(std::malloc(byteCount > 0 ? byteCount : 1));
  if (bytes == nullptr) return nullptr;
  // An odd length fails at its last digit, whose partner is the NUL.
  for (std::size_t i = 0; i < textLength; i += 2) {
    int byteValue = 0;
    if (!xPL_hexToInt(theText + i, &byteValue)) {
      std::free(bytes);
      return nullptr;
    }
    bytes[i / 2] = static_cast<unsigned char>(byteValue);
  }
  *binaryLength = static_cast<int>(byteCount);
  return bytes;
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

xPL_MessagePtr parseMessage(const char* theText) {
  if (theText == nullptr) return nullptr;
  xPL_MessagePtr theMessage = createReceivedMessage(xPL_MESSAGE_ANY);
  if (theMessage == nullptr) return nullptr;
  xPL_NameValueListPtr body = theMessage->messageBody;

  String keyword = nullptr;
  const int headerLength = parseBlock(theText, &keyword, body, FALSE);
  if (headerLength <= 0) {
    xPL_Debug("Error parsing message header");
    xPL_releaseMessage(theMessage);
    return nullptr;
  }

  xPL_MessageType messageType = xPL_MESSAGE_ANY;
  if (xPL_strcmpIgnoreCase(keyword, "XPL-CMND") == 0) {
    messageType = xPL_MESSAGE_COMMAND;
  } else if (xPL_strcmpIgnoreCase(keyword, "XPL-STAT") == 0) {
    messageType = xPL_MESSAGE_STATUS;
  } else if (xPL_strcmpIgnoreCase(keyword, "XPL-TRIG") == 0) {
    messageType = xPL_MESSAGE_TRIGGER;
  } else {
    xPL_Debug("Unknown message header of %s - bad message", keyword);
    xPL_FreeStr(keyword);
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  xPL_FreeStr(keyword);
  theMessage->messageType = messageType;

  if (!parseMessageHeader(theMessage, body)) {
    xPL_Debug("Unable to parse message header");
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  // The header block's lines are not part of the body.
  xPL_clearAllNamedValues(body);

  const char* rest = theText + headerLength;
  if (*rest == '\0') return theMessage;

  keyword = nullptr;
  const int blockLength = parseBlock(rest, &keyword, body, FALSE);
  if (blockLength < 0) {
    xPL_Debug("Error parsing message block");
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  if (blockLength == 0) return theMessage;

  char* schemaType = splitAt(keyword, '.');
  if (schemaType == nullptr) {
    xPL_Debug("Malformed message block header - %s", keyword);
    xPL_FreeStr(keyword);
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  xPL_setSchema(theMessage, keyword, schemaType);
  // Restored so the text goes back to the pool of its real length.
  schemaType[-1] = '.';
  xPL_FreeStr(keyword);
  return theMessage;
}

int formattedLength() { return messageBytesWritten; }

void setHubConfirmed(Bool confirmed) { hubConfirmed = confirmed ? TRUE : FALSE; }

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
    xPL_Debug("Releasing message, TYPE=%d, RECEIVED=%d", rawMessageType(theMessage),
              theMessage->receivedMessage);

  if (theMessage->receivedMessage) {
    freeText(theMessage->sourceVendor);
    freeText(theMessage->sourceDeviceID);
    freeText(theMessage->sourceInstanceID);
    if (debug) xPL_Debug("Releasing received messages SOURCE parameters");
  } else {
    // The service's identity texts: they stay with the service.
    theMessage->sourceVendor = nullptr;
    theMessage->sourceDeviceID = nullptr;
    theMessage->sourceInstanceID = nullptr;
    if (debug) xPL_Debug("NULLing out transmitted messages SOURCE parameters");
  }

  theMessage->isBroadcastMessage = FALSE;
  freeText(theMessage->targetVendor);
  freeText(theMessage->targetDeviceID);
  freeText(theMessage->targetInstanceID);
  clearGroup(theMessage);
  freeText(theMessage->schemaClass);
  freeText(theMessage->schemaType);
  // The emptied list stays attached for the record's next use.
  xPL_clearAllNamedValues(theMessage->messageBody);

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
  if (theMessage == nullptr || theName == nullptr) return nullptr;
  return xPL_getNamedValue(theMessage->messageBody, theName);
}

Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr theMessage, const char* theName) {
  if (theMessage == nullptr || theName == nullptr) return FALSE;
  return xPL_doesNamedValueExist(theMessage->messageBody, theName);
}

void xPL_clearMessageNamedValues(xPL_MessagePtr theMessage) {
  if (theMessage != nullptr) xPL_clearAllNamedValues(theMessage->messageBody);
}

// ---------------------------------------------------------------------------
// Writer and receiver
// ---------------------------------------------------------------------------

String xPL_formatMessage(xPL_MessagePtr theMessage) { return formatMessage(theMessage); }

Bool xPL_sendMessage(xPL_MessagePtr theMessage) {
  if (formatMessage(theMessage) == nullptr) return FALSE;
  xPL_Debug("About to broadcast %d bytes as [%s]", messageBytesWritten, messageBuff);
  return xPL_sendRawMessage(messageBuff, messageBytesWritten) ? TRUE : FALSE;
}

void xPL_receiveMessage(int theFD, int thePollInfo, int userValue) {
  // Always the xPL socket: the handler is registered for it alone.
  (void)theFD;
  (void)thePollInfo;
  (void)userValue;
  const int socketFd = xPLFD;
  // One call, at most kMaxDatagramsPerReceive datagrams: a flood cannot keep
  // the loop from its other devices (the stop pipe) and its tick; what is
  // left is read on the next pass.
  const int count = receiveBatch(socketFd);
  if (count < 0) {
    const int readError = errno;
    if (readError == EAGAIN || readError == EWOULDBLOCK) return;
    xPL_Debug("Error reading xPL message from network - %s (%d)", std::strerror(readError), readError);
    return;
  }
  // Each datagram is handled completely, in order, before the next; a
  // listener that shut the runtime down ends the batch.
  for (int i = 0; i < count && xPLFD == socketFd; ++i) handleDatagram(i);
}

Bool xPL_isHubConfirmed(void) { return hubConfirmed; }
