// The datagram reader as it was before the line-at-a-time rewrite (see
// reference_reader.h): a character-by-character state machine over three
// fixed block buffers.  Kept byte for byte in behaviour, debug lines
// included; only its names moved into their own namespace.
#include "reference_reader.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "xPL_priv.h"

namespace xpl_reference {
namespace {

using xpl::kMaxMessageSize;

// Reader buffers: each holds at most its size - 1 characters and a NUL.
constexpr int kBlockHeaderBuffSize = 128;
// Each buffer holds one character fewer than its size, so a name may have at most 255 characters
// and a header at most 127; one more makes parseBlock refuse the block.
constexpr int kBlockNameBuffSize = 256;
// A value buffer as large as a whole message, so one value can hold at most kMaxMessageSize - 1
// characters.
constexpr int kBlockValueBuffSize = kMaxMessageSize;
// A received group target keeps at most this many characters of its group part.
constexpr std::size_t kMaxGroupPartLength = 16;
// Written before the group part when a target's vendor and device read XPL and GROUP in any case;
// with kMaxGroupPartLength it sizes the stack buffer in parseMessageHeader.
constexpr std::string_view kGroupPrefix = "XPL-GROUP.";

// File-scope buffers that every parseBlock call restarts and reuses, so two parses running at once
// would share them.
char blockHeaderBuff[kBlockHeaderBuffSize];
char blockNameBuff[kBlockNameBuffSize];
char blockValueBuff[kBlockValueBuffSize];

// Bytes 0x80..0xFF are negative here, so they count as controls.
char mapCharacter(signed char c) { return (c < 32 || c > 122) ? '|' : static_cast<char>(c); }

// A fixed reader buffer being filled.  Invariant: length < capacity.
struct BlockText {
  // Points at one of the file-scope buffers; capacity is that buffer's size and length counts the
  // characters stored before the NUL.
  char* buffer;
  int capacity;
  int length;

  // Called before every name and value so that nothing from the previous line carries over.
  void start() {
    length = 0;
    buffer[0] = '\0';
  }
  // Answers false, storing nothing, when the buffer is full.
  bool add(char c) {
    // Example: with capacity 128 and length 127, 127 + 1 >= 128 refuses, leaving room for the NUL
    // at index 127.
    if (length + 1 >= capacity) return false;
    buffer[length++] = c;
    buffer[length] = '\0';
    return true;
  }
};

// A block runs: header text up to its LF, '{', LF, then name/value lines until a '}' at the start
// of a name, then one LF.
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
  // The first '-' ends the vendor and the first '.' after it ends the device: "a-b-c.d" gives
  // device "b-c", and "a-b.c.d" gives instance "c.d".
  char* rest = splitAt(value, '-');
  if (rest == nullptr) {
    xPL_Debug("%s Missing Device ID - %s", label, value);
    return false;
  }
  char* instance = splitAt(rest, '.');
  if (instance == nullptr) {
    xPL_Debug("%s Missing Instance ID - %s.%s", label, value, rest);
    // Puts back the '-' that splitAt overwrote, so the list's value reads as received even when
    // the address is refused.
    rest[-1] = '-';
    return false;
  }
  // `store` sees three NUL-terminated parts; the separators are restored only after it returns.
  store(value, rest, instance);
  instance[-1] = '.';
  rest[-1] = '-';
  return true;
}

// Marks the message as received and gives it a body list if the allocator did not; when no list
// can be had the message is released and null returned.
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
    // Each step takes the digit pair starting at i as byte i / 2: "0aff" gives two bytes.
    bytes[i / 2] = static_cast<unsigned char>(byteValue);
  }
  *binaryLength = static_cast<int>(byteCount);
  return bytes;
}

// Answers the characters consumed, final LF included; 0 when the text is null or holds only white
// space; minus the offending position on error. Pairs are appended to nameList as each line ends,
// and those already added stay on failure.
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
    // Case is folded before mapping, so header, names and values would all be upper case; the
    // callers in this reader pass FALSE.
    if (forceUpperCase && c >= 'a' && c <= 'z') c = static_cast<signed char>(c - 'a' + 'A');

    switch (state) {
      case BlockState::kHeader:
        // Before the header starts, any byte <= 32 is skipped, which with signed char includes
        // 0x80..0xFF; once it starts, spaces and CR are kept, so "xpl-cmnd\r\n" gives the header
        // "xpl-cmnd|".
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
        // No white space is allowed: the '{' must be the character right after the header's LF.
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
        // A name may be empty ("=x"), and an LF in a name is stored as '|', so "a\nb=c" gives the
        // name "a|b"; '!' marks a hex value.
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
          // The pair is made only at the value's LF; a '}' inside a value is stored as '|', so a
          // block can end only where a name would start.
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
        // The header is copied out only here, on success; the count lets the caller step past this
        // block to the next.
        if (blockHeader != nullptr) *blockHeader = xPL_StrDup(header.buffer);
        return position + 1;
    }
  }

  // The text ended: only white space means no block; otherwise the answer is minus the text's
  // length.
  if (!headerBegun) return 0;
  xPL_Debug("Ran out of characters parsing block");
  return -position;
}

// Reads HOP, SOURCE and TARGET from the header block's list; HOP must be an integer above 0, and a
// target of "*" makes the message broadcast without splitting it.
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
          // Room for 10 + 16 + 1 characters: an instance of 20 characters keeps its first 16, and
          // the prefix is always written upper case.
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


// Reads a header block whose keyword gives the type, takes its addresses, clears those pairs, then
// reads at most one more block, whose header gives the schema; text after it is ignored.
xPL_MessagePtr parseMessageText(const char* theText) {
  if (theText == nullptr) return nullptr;
  xPL_MessagePtr theMessage = createReceivedMessage(xPL_MESSAGE_ANY);
  if (theMessage == nullptr) return nullptr;
  xPL_NameValueListPtr body = theMessage->messageBody;

  String keyword = nullptr;
  // A text of only white space is refused here too, since 0 counts with the errors.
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
  // A message may end right after its header block, with no schema and an empty body.
  if (*rest == '\0') return theMessage;

  keyword = nullptr;
  // Here 0 is accepted: white space after the header means a message without a body.
  const int blockLength = parseBlock(rest, &keyword, body, FALSE);
  if (blockLength < 0) {
    xPL_Debug("Error parsing message block");
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  if (blockLength == 0) return theMessage;

  // The schema splits at its first '.', so "x10.basic.more" gives class "x10" and type
  // "basic.more"; a block header with no '.' refuses the whole message.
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

// Two nulls are the same; a null and a text are not.
bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// isBinary is compared as a truth value; binary values are compared byte for byte over
// binaryLength, text values with strcmp.
bool samePair(const xPL_NameValuePair& a, const xPL_NameValuePair& b) {
  if (!sameText(a.itemName, b.itemName) || (a.isBinary != FALSE) != (b.isBinary != FALSE)) return false;
  if (!a.isBinary) return sameText(a.itemValue, b.itemValue);
  if (a.binaryLength != b.binaryLength || (a.itemValue == nullptr) != (b.itemValue == nullptr)) return false;
  return a.itemValue == nullptr ||
         std::memcmp(a.itemValue, b.itemValue, static_cast<std::size_t>(a.binaryLength)) == 0;
}

}  // namespace

xPL_MessagePtr parseMessage(const char* theText) { return parseMessageText(theText); }

// Two nulls match, so both readers refusing counts as agreement. Body pairs are compared by index,
// so the same pairs in another order differ.
bool sameMessage(xPL_MessagePtr a, xPL_MessagePtr b) {
  if (a == nullptr || b == nullptr) return a == b;
  const bool sameRecord =
      a->messageType == b->messageType && a->hopCount == b->hopCount &&
      a->receivedMessage == b->receivedMessage && a->isBroadcastMessage == b->isBroadcastMessage &&
      a->isGroupMessage == b->isGroupMessage && sameText(a->sourceVendor, b->sourceVendor) &&
      sameText(a->sourceDeviceID, b->sourceDeviceID) && sameText(a->sourceInstanceID, b->sourceInstanceID) &&
      sameText(a->groupName, b->groupName) && sameText(a->targetVendor, b->targetVendor) &&
      sameText(a->targetDeviceID, b->targetDeviceID) && sameText(a->targetInstanceID, b->targetInstanceID) &&
      sameText(a->schemaClass, b->schemaClass) && sameText(a->schemaType, b->schemaType);
  if (!sameRecord) return false;
  const int count = xPL_getNamedValueCount(a->messageBody);
  if (count != xPL_getNamedValueCount(b->messageBody)) return false;
  for (int i = 0; i < count; ++i) {
    if (!samePair(*a->messageBody->namedValues[i], *b->messageBody->namedValues[i])) return false;
  }
  return true;
}

}  // namespace xpl_reference
