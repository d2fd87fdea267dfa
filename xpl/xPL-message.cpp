// xPL-message: the message record and its accessors, the wire-format
// writer, and the reader that turns datagrams into messages.
//
// The writer formats into one 2048-byte buffer (messageBuff); the receiver
// reads a batch of up to 16 datagrams with one recvmmsg call into slots of
// its own.  The reader copies a datagram once into the text buffer of the
// message record it fills and reads the copy a line at a time: each text
// of the message is a piece of the copy, ended by a NUL written over its
// separator and mapped in place where a byte needs it (the header block's
// lines are read in place, only source and target parts kept).  The shapes
// nearly every datagram has, the usual header block and the usual pair
// line, are read in one look each; anything else goes through the general
// steps, which decide every case the same way.  Only the message record
// and its pairs come from the object store, so once the store's pools are
// warm the receive path makes no heap allocation (binary values excepted:
// their decoded bytes are heap blocks by contract).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "xPL_priv.h"

static_assert(std::is_standard_layout_v<xPL_Message>, "xPL_Message is a C record");
static_assert(std::is_trivially_copyable_v<xPL_Message>, "xPL_Message is a C record");

namespace xpl {
namespace {

// Reader buffers: each holds at most its size - 1 characters and a NUL.  The
// header buffer takes each block's keyword; the other two only texts shown
// in debug lines (and a hop count that is not plain digits).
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
  sockaddr_in senders[kMaxDatagramsPerReceive];
};
ReceiveSlots receiveSlots;

// The sender of the datagram whose listeners are running, or null outside
// that: what xPL_getReceivedFrom answers.
const sockaddr_in* currentSender = nullptr;

char blockNameBuff[kBlockNameBuffSize];
char blockValueBuff[kBlockValueBuffSize];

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
bool watchingForEcho = true;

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

// Text bytes outside kFirstKeptByte..kLastKeptByte (controls, '{', '|', '}',
// '~', DEL and 0x80..0xFF) are read as kMappedByte.
constexpr unsigned char kFirstKeptByte = 32;
constexpr unsigned char kLastKeptByte = 122;
constexpr char kMappedByte = '|';
// Longest keyword, name and value a block may hold (one less than the
// buffer that receives it, which keeps a terminator).
constexpr std::size_t kMaxKeywordLength = kBlockHeaderBuffSize - 1;
constexpr std::size_t kMaxNameLength = kBlockNameBuffSize - 1;
constexpr std::size_t kMaxValueLength = kBlockValueBuffSize - 1;

constexpr char foldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char mapByte(char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) - kFirstKeptByte) >
                 kLastKeptByte - kFirstKeptByte
             ? kMappedByte
             : c;
}

// Eight or four bytes mapped at once (Bytes16, sixteen, is in xPL_priv.h).
using Bytes8 = unsigned char __attribute__((vector_size(8)));
using Bytes4 = unsigned char __attribute__((vector_size(4)));

// Maps sizeof(Bytes) bytes from `from` to `to`.
template <typename Bytes>
void mapStep(char* to, const char* from) {
  Bytes bytes;
  std::memcpy(&bytes, from, sizeof bytes);
  const auto outside = reinterpret_cast<Bytes>(bytes - kFirstKeptByte > kLastKeptByte - kFirstKeptByte);
  bytes = (bytes & ~outside) | (outside & static_cast<unsigned char>(kMappedByte));
  std::memcpy(to, &bytes, sizeof bytes);
}

// Copies `source` to `target` (no terminator) with the byte mapping, and
// with letters folded to capitals when `upper`.
void copyMapped(char* target, std::string_view source, bool upper) {
  const char* from = source.data();
  const std::size_t length = source.size();
  if (upper) {
    for (std::size_t i = 0; i < length; ++i) target[i] = mapByte(foldUpper(from[i]));
    return;
  }
  // Whole steps, then one last step ending at the last byte (it maps some
  // bytes twice, with the same result).
  if (length >= sizeof(Bytes16)) {
    std::size_t at = 0;
    for (; at + sizeof(Bytes16) <= length; at += sizeof(Bytes16)) mapStep<Bytes16>(target + at, from + at);
    if (at < length) mapStep<Bytes16>(target + length - sizeof(Bytes16), from + length - sizeof(Bytes16));
  } else if (length >= sizeof(Bytes8)) {
    mapStep<Bytes8>(target, from);
    mapStep<Bytes8>(target + length - sizeof(Bytes8), from + length - sizeof(Bytes8));
  } else if (length >= sizeof(Bytes4)) {
    mapStep<Bytes4>(target, from);
    mapStep<Bytes4>(target + length - sizeof(Bytes4), from + length - sizeof(Bytes4));
  } else {
    for (std::size_t i = 0; i < length; ++i) target[i] = mapByte(from[i]);
  }
}

// The mapped text in `buffer`, NUL-terminated.
// REQUIRES: buffer holds source.size() + 1 bytes.
char* mappedInto(char* buffer, std::string_view source, bool upper) {
  copyMapped(buffer, source, upper);
  buffer[source.size()] = '\0';
  return buffer;
}

// A store text holding the mapped `source`; null when the store refuses.
String storeMapped(std::string_view source, bool upper) {
  String text = xPL_StrAlloc(static_cast<int>(source.size()));
  return text == nullptr ? nullptr : mappedInto(text, source, upper);
}

// A keyword, name or value as the reader hands it on: raw text, and
// whether the mapping leaves it as it is.
struct Piece {
  std::string_view text;
  bool clean;
};

// Keeps each text of a block as a store text of its own (mapped, folded
// when `upper`).
auto storeTexts(bool upper) {
  return [upper](Piece piece) { return storeMapped(piece.text, upper); };
}

// The reader's copy of one datagram, in the text buffer of the message
// record it fills: a text of the message is a piece of the copy, mapped
// where it lies and ended by a NUL written over the byte that ended it (a
// separator or line end that the reading has passed).
class TextCopy {
 public:
  TextCopy(char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  [[nodiscard]] std::string_view text() const noexcept { return {data_, size_}; }
  // Where `piece` lies in the copy.  REQUIRES: piece is a view of text().
  [[nodiscard]] char* at(std::string_view piece) const noexcept { return data_ + (piece.data() - data_); }
  // Bytes that may be read from where `piece` starts: to the end of the
  // padding after the copy's NUL.  REQUIRES: piece is a view of text().
  [[nodiscard]] std::size_t readableFrom(std::string_view piece) const noexcept {
    return size_ + 1 + kReaderPadding - static_cast<std::size_t>(piece.data() - data_);
  }
  // The piece as a text of the message.  REQUIRES: piece.text is a view of
  // text() that the reading has passed (its end is at most the copy's NUL).
  [[gnu::always_inline]] String keep(Piece piece) const noexcept {
    char* text = at(piece.text);
    if (!piece.clean) {
      copyMapped(text, piece.text, false);
      keptMapped_ = true;
    }
    text[piece.text.size()] = '\0';
    return text;
  }
  // Whether a kept piece held a byte the mapping changes (a NUL among them).
  [[nodiscard]] bool keptMapped() const noexcept { return keptMapped_; }

 private:
  char* data_;
  std::size_t size_;  // the datagram's length; data_[size_] is its NUL
  mutable bool keptMapped_ = false;
};

// Keeps each text of a block in the message's copy of the datagram.
auto copyTexts(const TextCopy& copy) {
  return [&copy](Piece piece) __attribute__((always_inline)) { return copy.keep(piece); };
}

// A literal as a template argument, so that what is derived from it is a
// constant.
template <std::size_t N>
struct Literal {
  char text[N];
  // Implicit: call sites name the literal itself, equalsIgnoreCase<"HOP">(text).
  consteval Literal(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  static constexpr std::size_t size() { return N - 1; }
};

// xPL_strcmpIgnoreCase's equality with a literal of capitals, digits and
// punctuation: length first, then each letter of the literal matches either
// case (the two differ only in the 0x20 bit, which no other byte pairs with
// a letter) and any other byte matches only itself.  A literal of up to
// eight bytes is compared as one word: the text's bytes with the 0x20 bit
// set where the literal has a letter, against the literal's bytes made the
// same way.
template <Literal kWanted>
constexpr bool equalsIgnoreCase(std::string_view text) {
  constexpr std::size_t kLength = kWanted.size();
  constexpr auto letterBit = [](char c) { return (c >= 'A' && c <= 'Z') ? 0x20 : 0; };
  if (text.size() != kLength) return false;
  if constexpr (kLength <= sizeof(std::uint64_t)) {
    if (!std::is_constant_evaluated()) {
      static_assert(std::endian::native == std::endian::little, "byte i is bits 8i..8i+7");
      constexpr auto wordOf = [letterBit](bool lettersOnly) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < kLength; ++i) {
          const auto byte = static_cast<unsigned char>(kWanted.text[i]);
          const auto bit = static_cast<std::uint64_t>(letterBit(kWanted.text[i]));
          word |= (lettersOnly ? bit : (byte | bit)) << (8 * i);
        }
        return word;
      };
      constexpr std::uint64_t kLetterBits = wordOf(true);
      constexpr std::uint64_t kWantedWord = wordOf(false);
      std::uint64_t word = 0;
      std::memcpy(&word, text.data(), kLength);
      return (word | kLetterBits) == kWantedWord;
    }
  }
  for (std::size_t i = 0; i < kLength; ++i) {
    const char bit = static_cast<char>(letterBit(kWanted.text[i]));
    if (static_cast<char>(text[i] | bit) != static_cast<char>(kWanted.text[i] | bit)) return false;
  }
  return true;
}
static_assert(equalsIgnoreCase<"XPL-CMND">("xPl-Cmnd") && !equalsIgnoreCase<"XPL-CMND">("XPL\rCMND") &&
              !equalsIgnoreCase<"XPL-CMND">("XPL-CMN") && !equalsIgnoreCase<"XPL">("X@L"));

// True when `text` is pairs of hexadecimal digits: capitals only, or any
// case when `upper` folds them first.  A byte the mapping would change is
// never a digit, so the raw text answers as its mapped form would.
bool isHexText(std::string_view text, bool upper) {
  if (text.size() % 2 != 0) return false;
  for (const char c : text)
    if (hexToNibble(upper ? foldUpper(c) : c) < 0) return false;
  return true;
}

// Decodes a hexadecimal value into a heap block of at least one byte, so
// that an empty value is a real (0-byte) block; null when it is not one.
unsigned char* decodeHex(std::string_view text, bool upper, int* binaryLength) {
  if (!isHexText(text, upper)) return nullptr;
  const std::size_t byteCount = text.size() / 2;
  auto* bytes = static_cast<unsigned char*>(std::malloc(byteCount > 0 ? byteCount : 1));
  if (bytes == nullptr) return nullptr;
  auto nibbleAt = [&](std::size_t at) { return hexToNibble(upper ? foldUpper(text[at]) : text[at]); };
  for (std::size_t i = 0; i < byteCount; ++i)
    bytes[i] = static_cast<unsigned char>(nibbleAt(2 * i) * 16 + nibbleAt(2 * i + 1));
  *binaryLength = static_cast<int>(byteCount);
  return bytes;
}

// Bytes that end a name: '=' (text value), '!' (binary value), '}' (end of
// block).  Anything else, line ends included, belongs to the name.
constexpr bool endsName(char c) { return c == '=' || c == '!' || c == '}'; }


// Index of the first byte at or after `from` that does not pass: by steps,
// `passLanes` marks the lanes that pass; past the last whole step,
// `passes` tells for one byte.  `length` when every byte passes.  Most
// pieces end within the first step; a long one is crossed four steps at a
// time, then the step holding its end is found again one step at a time.
template <typename PassLanes, typename Passes>
std::size_t firstStop(const char* base, std::size_t from, std::size_t length, PassLanes passLanes,
                      Passes passes) {
  constexpr std::size_t kStep = sizeof(Bytes16);
  constexpr unsigned kAllPass = (1U << kStep) - 1;
  std::size_t at = from;
  if (at + kStep <= length) {
    if (const unsigned stops = ~laneBits(passLanes(base + at)) & kAllPass; stops != 0)
      return at + static_cast<std::size_t>(std::countr_zero(stops));
    at += kStep;
    for (; at + 4 * kStep <= length; at += 4 * kStep) {
      const Matches16 all = passLanes(base + at) & passLanes(base + at + kStep) &
                            passLanes(base + at + 2 * kStep) & passLanes(base + at + 3 * kStep);
      if (laneBits(all) != kAllPass) break;
    }
    for (; at + kStep <= length; at += kStep) {
      if (const unsigned stops = ~laneBits(passLanes(base + at)) & kAllPass; stops != 0)
        return at + static_cast<std::size_t>(std::countr_zero(stops));
    }
  }
  while (at < length && passes(base[at])) ++at;
  return at;
}

// A byte the mapping changes: outside kFirstKeptByte..kLastKeptByte.  Line
// ends and braces are among them.
constexpr bool isMapped(char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) - kFirstKeptByte) > kLastKeptByte - kFirstKeptByte;
}
static_assert(isMapped('\n') && isMapped('{') && isMapped('|') && isMapped('}') && isMapped('\x80') &&
              !isMapped(' ') && !isMapped('z') && !isMapped('='));

// The lanes of a step holding a byte the mapping keeps.  Adding 96 moves
// kFirstKeptByte..kLastKeptByte to -128..-38 as signed bytes, so one signed
// comparison finds them.
Matches16 keptLanes(const Bytes16& bytes) {
  using SignedBytes16 = signed char __attribute__((vector_size(16)));
  constexpr unsigned char kShift = 128 - kFirstKeptByte;
  constexpr signed char kAboveLastShifted = kLastKeptByte - kFirstKeptByte - 128 + 1;
  const auto shifted = reinterpret_cast<SignedBytes16>(bytes + kShift);
  return shifted < kAboveLastShifted;
}

// Index of the first line end at or after `from`; `length` when none.
std::size_t lineEndIn(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length, [](const char* at) { return reinterpret_cast<Matches16>(loadStep(at) != '\n'); },
      [](char c) { return c != '\n'; });
}

// Index of the first byte at or after `from` that ends a name; `length`
// when none.
std::size_t nameEndFrom(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length,
      [](const char* at) {
        const Bytes16 bytes = loadStep(at);
        return reinterpret_cast<Matches16>((bytes != '=') & (bytes != '!') & (bytes != '}'));
      },
      [](char c) { return !endsName(c); });
}

// Whether the mapping keeps all 64 bytes from `at`: subtracting
// kFirstKeptByte moves the kept bytes to 0..kLastKeptByte - kFirstKeptByte
// and every other byte above, so one test of the four steps' largest byte
// answers for all of them.
bool allKept64(const char* at) {
  constexpr unsigned char kLastShifted = kLastKeptByte - kFirstKeptByte;
  auto shifted = [at](std::size_t step) { return loadStep(at + step * sizeof(Bytes16)) - kFirstKeptByte; };
  auto larger = [](Bytes16 a, Bytes16 b) { return a > b ? a : b; };
  const Bytes16 largest = larger(larger(shifted(0), shifted(1)), larger(shifted(2), shifted(3)));
  return laneBits(reinterpret_cast<Matches16>(largest > kLastShifted)) == 0;
}

#if defined(__x86_64__)
// Whether the processor runs AVX2 code: asked once, at start-up (false
// until then, which only means the plain steps).
bool detectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
const bool hasAvx2 = detectAvx2();

// Bytes keptRunAvx2 tests at once: four of AVX2's 32-byte steps.
constexpr std::size_t kAvx2Block = 4 * 32;

// The 32 bytes from `from` less kFirstKeptByte (allKept64's shift).  No
// lambdas in the AVX2 code: they would not be compiled for AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i shiftedStep32(const char* from) {
  return _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)),
                         _mm256_set1_epi8(static_cast<char>(kFirstKeptByte)));
}

// The start of the first kAvx2Block bytes from `at` (up to `length`)
// holding a byte the mapping changes: allKept64's test on twice the bytes
// for about the same instructions.
[[gnu::target("avx2")]] std::size_t keptRunAvx2(const char* base, std::size_t at, std::size_t length) {
  constexpr std::size_t kStep = sizeof(__m256i);
  static_assert(kAvx2Block == 4 * kStep);
  const __m256i lastShifted = _mm256_set1_epi8(static_cast<char>(kLastKeptByte - kFirstKeptByte));
  for (; at + kAvx2Block <= length; at += kAvx2Block) {
    const __m256i largest =
        _mm256_max_epu8(_mm256_max_epu8(shiftedStep32(base + at), shiftedStep32(base + at + kStep)),
                        _mm256_max_epu8(shiftedStep32(base + at + 2 * kStep), shiftedStep32(base + at + 3 * kStep)));
    // A lane above lastShifted is left non-zero by the saturating subtraction.
    const __m256i above = _mm256_subs_epu8(largest, lastShifted);
    if (!_mm256_testz_si256(above, above)) break;
  }
  return at;
}
#endif

// Index of the first byte at or after `from` that the mapping changes;
// `length` when none.  A long value is crossed 64 bytes per test first (128
// with AVX2).
std::size_t firstMappedFrom(const char* base, std::size_t from, std::size_t length) {
  constexpr std::size_t kBlock = 4 * sizeof(Bytes16);
  std::size_t at = from;
#if defined(__x86_64__)
  if (hasAvx2 && at + kAvx2Block <= length) at = keptRunAvx2(base, at, length);
#endif
  while (at + kBlock <= length && allKept64(base + at)) at += kBlock;
  return firstStop(
      base, at, length, [](const char* step) { return keptLanes(loadStep(step)); },
      [](char c) { return !isMapped(c); });
}

// Index of the first byte at or after `from` that ends a name or that the
// mapping changes ('}' is both); `length` when none.
std::size_t firstNameStopFrom(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length,
      [](const char* at) {
        const Bytes16 bytes = loadStep(at);
        return keptLanes(bytes) & reinterpret_cast<Matches16>((bytes != '=') & (bytes != '!'));
      },
      [](char c) { return !isMapped(c) && !endsName(c); });
}

// Where a piece of text (a keyword, name or value) ends, and whether the
// mapping leaves all of its bytes as they are.
struct PieceEnd {
  std::size_t at;
  bool clean;
};

// Where the name of a usual pair line ends (its '=' or '!') and where the
// line ends.
struct ShortLine {
  std::size_t nameEnd;
  std::size_t lineEnd;
};

// Finds the usual pair line of a block in the reader's padded copy:
// "name=value" or "name!value" ended by a line end within 64 bytes of its
// start, a name of at most 15 bytes, and no byte the mapping changes.  A
// look at the 64 bytes from a line's start keeps a bit map of the mapped
// bytes (line ends among them), which the lines that follow share until
// one ends past it; the name's end is found in one step at the line's
// start.  Such a line is never too long and never runs out, and the
// general steps (LineScanner) would find the same two ends with both pieces
// clean, so a line that is not usual is simply left to them.
// REQUIRES: base[length] is a NUL followed by kReaderPadding readable NULs,
// and lines are asked for at positions up to length.
class UsualLineScanner {
 public:
  explicit UsualLineScanner(const char* base) noexcept : base_(base) {}

  [[gnu::always_inline]] std::optional<ShortLine> line(std::size_t from) noexcept {
    // One unsigned comparison: below the window wraps far above it, and so
    // does any position when there is no window yet (kNoWindow).
    std::uint64_t ahead = from - windowStart_ < kWindow ? mapped_ >> (from - windowStart_) : 0;
    if (ahead == 0) {
      look(from);
      ahead = mapped_;
      // No mapped byte, and so no line end, in the 64 bytes: a long line.
      if (ahead == 0) return std::nullopt;
    }
    const std::size_t lineLength = static_cast<std::size_t>(std::countr_zero(ahead));
    if (base_[from + lineLength] != '\n') return std::nullopt;
    const Bytes16 head = loadStep(base_ + from);
    unsigned separators = laneBits(reinterpret_cast<Matches16>((head == '=') | (head == '!')));
    if (lineLength < sizeof(Bytes16)) separators &= (1U << lineLength) - 1;
    if (separators == 0) return std::nullopt;
    return ShortLine{from + static_cast<std::size_t>(std::countr_zero(separators)), from + lineLength};
  }

 private:
  static constexpr std::size_t kWindow = 4 * sizeof(Bytes16);
  static constexpr std::size_t kNoWindow = std::numeric_limits<std::size_t>::max() / 2;
  static_assert(kWindow <= 64, "mapped_ holds one bit per byte");
  static_assert(kWindow <= kReaderPadding + 1, "a window loaded at the copy's NUL stays in its padding");

  void look(std::size_t from) noexcept {
    windowStart_ = from;
    std::uint64_t kept = 0;
#pragma GCC unroll 4
    for (std::size_t step = 0; step < kWindow / sizeof(Bytes16); ++step)
      kept |= static_cast<std::uint64_t>(laneBits(keptLanes(loadStep(base_ + from + step * sizeof(Bytes16)))))
              << (step * sizeof(Bytes16));
    mapped_ = ~kept;
  }

  const char* base_;
  // Invariant: when windowStart_ != kNoWindow, bit i of mapped_ tells
  // whether the mapping changes base_[windowStart_ + i], for i < kWindow.
  std::size_t windowStart_ = kNoWindow;
  std::uint64_t mapped_ = 0;
};

// Finds where the pieces of a block's lines end.  A name's scan looks at the
// 32 bytes from the name's start at once and keeps what it saw, so that the
// value that follows on a short line ends without another look at the text.
// kPadded: base_[length_] is a NUL followed by kReaderPadding readable NULs
// (the reader's copy of a datagram), so a window may always be loaded from
// any position up to length_: the NUL, a mapped byte, stops every scan at
// length_ at the latest.  Otherwise the text ends at length_ and the scans
// near its end go a step or a byte at a time.
// Invariant: when windowStart_ != kNoWindow, bit i of mapped_ tells whether
// the mapping changes base_[windowStart_ + i], for i < kWindow.
// REQUIRES: length < kNoWindow.
template <bool kPadded>
class LineScanner {
 public:
  LineScanner(const char* base, std::size_t length) noexcept : base_(base), length_(length) {}

  // The end of the name at or after `from` ('=', '!' or '}'; `length`
  // when none).
  [[gnu::always_inline]] PieceEnd nameEnd(std::size_t from) noexcept {
    std::size_t stop = 0;
    if (kPadded || from + kWindow <= length_) {
      const Bytes16 low = loadStep(base_ + from);
      const Bytes16 high = loadStep(base_ + from + kWindow / 2);
      windowStart_ = from;
      mapped_ = ~(laneBits(keptLanes(low)) | (laneBits(keptLanes(high)) << kWindow / 2));
      const unsigned separators = laneBits(reinterpret_cast<Matches16>((low == '=') | (low == '!'))) |
                                  (laneBits(reinterpret_cast<Matches16>((high == '=') | (high == '!'))) << kWindow / 2);
      const unsigned stops = mapped_ | separators;
      stop = stops != 0 ? from + static_cast<std::size_t>(std::countr_zero(stops))
                        : firstNameStopFrom(base_, from + kWindow, length_);
    } else {
      windowStart_ = kNoWindow;
      stop = firstNameStopFrom(base_, from, length_);
    }
    if (stop == length_ || endsName(base_[stop])) return {stop, true};
    return {nameEndFrom(base_, stop, length_), false};
  }

  // The line end at or after `from` (`length` when none).
  [[gnu::always_inline]] PieceEnd lineEnd(std::size_t from) noexcept {
    std::size_t stop = 0;
    // One unsigned comparison: below the window wraps far above it, and so
    // does any position when there is no window (kNoWindow).
    if (from - windowStart_ < kWindow) {
      const unsigned ahead = mapped_ >> (from - windowStart_);
      stop = ahead != 0 ? from + static_cast<std::size_t>(std::countr_zero(ahead))
                        : firstMappedFrom(base_, windowStart_ + kWindow, length_);
    } else if constexpr (kPadded) {
      windowStart_ = from;
      mapped_ = ~(laneBits(keptLanes(loadStep(base_ + from))) |
                  (laneBits(keptLanes(loadStep(base_ + from + kWindow / 2))) << kWindow / 2));
      stop = mapped_ != 0 ? from + static_cast<std::size_t>(std::countr_zero(mapped_))
                          : firstMappedFrom(base_, from + kWindow, length_);
    } else {
      stop = firstMappedFrom(base_, from, length_);
    }
    if (stop == length_ || base_[stop] == '\n') return {stop, true};
    return {lineEndIn(base_, stop, length_), false};
  }

 private:
  static constexpr std::size_t kWindow = 2 * sizeof(Bytes16);
  // Above any datagram position, and far enough above that a position minus
  // it wraps to a number above kWindow.
  static constexpr std::size_t kNoWindow = std::numeric_limits<std::size_t>::max() / 2;
  static_assert(kWindow <= 32, "mapped_ holds one bit per byte");
  static_assert(kWindow <= kReaderPadding + 1, "a window loaded at length_ stays in the padding");
  const char* base_;
  std::size_t length_;
  std::size_t windowStart_ = kNoWindow;
  unsigned mapped_ = 0;
};

// Where a block reading ended: the bytes it took (> 0), 0 when there was no
// block (only white space), or minus the position of the offending byte.
// Positions count bytes from the start of the block.
using BlockResult = int;

BlockResult ranOut(std::size_t length) {
  xPL_Debug("Ran out of characters parsing block");
  return -static_cast<int>(length);
}

// Reads one block "keyword LF { LF (name(=|!)value LF)* } LF" a line at a
// time.  The keyword goes to `keyword`; each pair goes to
// `take(name, value, binary)` as raw pieces, which answers false (having said
// why) to fail the block at the pair's line end.  The outcome, every debug
// line and every position are those of the character-by-character reading
// this replaced (fuzz/reference_reader.cpp holds it).
// kPadded: text is followed by a NUL and kReaderPadding NULs (LineScanner).
// `droppedMapped`, when given, is set when the block ends on a line whose
// bytes before the '}' (dropped unread) include one the mapping changes.
template <bool kPadded, typename Take>
BlockResult readBlock(std::string_view text, bool upper, Piece& keyword, Take take, bool* droppedMapped = nullptr) {
  const std::size_t length = text.size();
  const char* const base = text.data();
  auto byteAt = [&](std::size_t at) {
    return static_cast<signed char>(upper ? foldUpper(base[at]) : base[at]);
  };

  // Blank lines and white space before the keyword; bytes 0x80..0xFF count
  // as white space here.
  std::size_t at = 0;
  while (at < length && static_cast<signed char>(base[at]) <= 32) ++at;
  if (at == length) return 0;

  LineScanner<kPadded> scanner(base, length);
  const PieceEnd keywordScan = scanner.lineEnd(at);
  const std::size_t keywordEnd = keywordScan.at;
  if (keywordEnd - at > kMaxKeywordLength) {
    const std::size_t position = at + kMaxKeywordLength;
    xPL_Debug("Block header longer than %d characters at position %d - bad message",
              static_cast<int>(kMaxKeywordLength), static_cast<int>(position));
    return -static_cast<int>(position);
  }
  if (keywordEnd == length) return ranOut(length);
  keyword = Piece{std::string_view(base + at, keywordEnd - at), keywordScan.clean};

  at = keywordEnd + 1;
  if (at == length) return ranOut(length);
  if (base[at] != '{') {
    xPL_Debug("Got invalid character parsing start of block - %c at position %d (wanted a {)", byteAt(at),
              static_cast<int>(at));
    return -static_cast<int>(at);
  }
  if (++at == length) return ranOut(length);
  if (base[at] != '\n') {
    xPL_Debug("Got invalid character parsing start of block -  %c at position %d (wanted a LF)", byteAt(at),
              static_cast<int>(at));
    return -static_cast<int>(at);
  }
  ++at;

  [[maybe_unused]] UsualLineScanner usualLines(base);
  for (;;) {
    if constexpr (kPadded) {
      // The usual block end and the usual pair line, read as the general
      // steps below would read them.  `at` is at most the copy's NUL, so
      // the byte after it is readable.
      if (base[at] == '}' && base[at + 1] == '\n') return static_cast<int>(at + 2);
      if (const std::optional<ShortLine> line = usualLines.line(at)) {
        const std::size_t nameEnd = line->nameEnd;
        const std::size_t lineEnd = line->lineEnd;
        if (!take(Piece{std::string_view(base + at, nameEnd - at), true},
                  Piece{std::string_view(base + nameEnd + 1, lineEnd - nameEnd - 1), true}, base[nameEnd] == '!'))
          return -static_cast<int>(lineEnd);
        at = lineEnd + 1;
        continue;
      }
    }
    const PieceEnd nameScan = scanner.nameEnd(at);
    const std::size_t nameEnd = nameScan.at;
    if (nameEnd - at > kMaxNameLength) {
      const std::size_t position = at + kMaxNameLength;
      xPL_Debug("Name longer than %d characters at position %d - bad message", static_cast<int>(kMaxNameLength),
                static_cast<int>(position));
      return -static_cast<int>(position);
    }
    if (nameEnd == length) return ranOut(length);
    const std::string_view name(base + at, nameEnd - at);

    if (base[nameEnd] == '}') {
      if (droppedMapped != nullptr && !nameScan.clean) *droppedMapped = true;
      const std::size_t lineEnd = nameEnd + 1;
      if (lineEnd == length) return ranOut(length);
      if (base[lineEnd] != '\n') {
        xPL_Debug("Got invalid character parsing end of name/value -  %c at position %d (wanted a LF)",
                  byteAt(lineEnd), static_cast<int>(lineEnd));
        return -static_cast<int>(lineEnd);
      }
      return static_cast<int>(lineEnd + 1);
    }

    const std::size_t valueStart = nameEnd + 1;
    const PieceEnd valueScan = scanner.lineEnd(valueStart);
    const std::size_t valueEnd = valueScan.at;
    if (valueEnd - valueStart > kMaxValueLength) {
      const std::size_t position = valueStart + kMaxValueLength;
      if (debugging())
        xPL_Debug("Value for name %s longer than %d characters at position %d - bad message",
                  mappedInto(blockNameBuff, name, upper), static_cast<int>(kMaxValueLength),
                  static_cast<int>(position));
      return -static_cast<int>(position);
    }
    if (valueEnd == length) return ranOut(length);
    if (!take(Piece{name, nameScan.clean}, Piece{std::string_view(base + valueStart, valueEnd - valueStart), valueScan.clean},
              base[nameEnd] == '!'))
      return -static_cast<int>(valueEnd);
    at = valueEnd + 1;
  }
}

// Appends each pair of a block to `nameList`, its texts as `keep` answers
// them (binary values as heap bytes), as xPL_newNamedValuePair would.
// The block readers (readBlock) call these `take` callbacks at two places
// a line, one of them per pair of every datagram: always inlined, so that
// each place compiles to the few stores the pair needs.
template <typename Keep>
auto pairsInto(xPL_NameValueListPtr nameList, bool upper, Keep keep) {
  return [nameList, upper, keep](Piece name, Piece value, bool binary) __attribute__((always_inline)) {
    xPL_NameValuePairPtr pair = appendNamedValuePair(nameList);
    if (pair == nullptr) {
      if (debugging())
        xPL_Debug("Unable to store value for name %s", mappedInto(blockNameBuff, name.text, upper));
      return false;
    }
    pair->itemName = keep(name);
    if (!binary) {
      pair->itemValue = keep(value);
      return true;
    }
    int binaryLength = 0;
    unsigned char* bytes = decodeHex(value.text, upper, &binaryLength);
    if (bytes == nullptr) {
      if (debugging())
        xPL_Debug("Unable to xlate binary value for name %s", mappedInto(blockNameBuff, name.text, upper));
      return false;
    }
    pair->isBinary = TRUE;
    pair->itemValue = reinterpret_cast<String>(bytes);
    pair->binaryLength = binaryLength;
    return true;
  };
}

// The lines of a message's header block that count: the first pair named
// HOP, SOURCE and TARGET (any case).  A binary one stands for "missing", as
// xPL_getNamedValue answers for it.
struct HeaderLines {
  struct Line {
    bool seen = false;
    bool binary = false;
    Piece value;  // raw, in the datagram text
  };
  Line hop;
  Line source;
  Line target;
};

auto headerLinesInto(HeaderLines& lines) {
  return [&lines](Piece name, Piece value, bool binary) __attribute__((always_inline)) {
    // Nothing is stored, but a binary value still has to decode.
    if (binary && !isHexText(value.text, false)) {
      if (debugging())
        xPL_Debug("Unable to xlate binary value for name %s", mappedInto(blockNameBuff, name.text, false));
      return false;
    }
    const HeaderLines::Line line{true, binary, value};
    // The first letter tells which of the three a name could be.
    HeaderLines::Line* wanted = nullptr;
    if (!name.text.empty()) {
      switch (foldUpper(name.text[0])) {
        case 'H': wanted = equalsIgnoreCase<"HOP">(name.text) ? &lines.hop : nullptr; break;
        case 'S': wanted = equalsIgnoreCase<"SOURCE">(name.text) ? &lines.source : nullptr; break;
        case 'T': wanted = equalsIgnoreCase<"TARGET">(name.text) ? &lines.target : nullptr; break;
        default: break;
      }
    }
    if (wanted != nullptr && !wanted->seen) *wanted = line;
    return true;
  };
}

// The hop count as xPL_strToInt reads the mapped value; plain digits (the
// usual "1") are read without the copy.
bool readHopCount(std::string_view value, int* hopCount) {
  constexpr std::size_t kMaxPlainDigits = 9;  // below INT_MAX whatever they are
  if (!value.empty() && value.size() <= kMaxPlainDigits &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int number = 0;
    for (const char c : value) number = number * 10 + (c - '0');
    *hopCount = number;
    return true;
  }
  return xPL_strToInt(mappedInto(blockValueBuff, value, false), hopCount) != FALSE;
}

// An address value "vendor-device.instance", split at its first '-' and the
// first '.' after that (mapping neither makes nor removes either).
struct AddressParts {
  Piece vendor;
  Piece device;
  Piece instance;
};

// Logs with `label` ("SOURCE"/"TARGET") when a part is missing.
// `readable`: bytes that may be read from address.text.data() on (at least
// its size).
[[gnu::always_inline]] inline std::optional<AddressParts> splitAddress(Piece address, std::size_t readable,
                                                                      const char* label) {
  const std::string_view value = address.text;
  std::size_t dash = value.size();
  std::size_t dot = value.size();
  if (value.size() < sizeof(Bytes16) && readable >= sizeof(Bytes16)) {
    // The usual short address: both found in one step.
    const Bytes16 bytes = loadStep(value.data());
    const unsigned inside = (1U << value.size()) - 1;
    const unsigned dashes = laneBits(reinterpret_cast<Matches16>(bytes == '-')) & inside;
    if (dashes != 0) {
      dash = static_cast<std::size_t>(std::countr_zero(dashes));
      const unsigned dots = laneBits(reinterpret_cast<Matches16>(bytes == '.')) & inside & ~((2U << dash) - 1);
      if (dots != 0) dot = static_cast<std::size_t>(std::countr_zero(dots));
    }
  } else {
    dash = 0;
    while (dash < value.size() && value[dash] != '-') ++dash;
    dot = dash + 1;
    while (dot < value.size() && value[dot] != '.') ++dot;
  }
  if (dash == value.size()) {
    if (debugging()) xPL_Debug("%s Missing Device ID - %s", label, mappedInto(blockValueBuff, value, false));
    return std::nullopt;
  }
  if (dot >= value.size()) {
    if (debugging()) {
      char* mapped = mappedInto(blockValueBuff, value, false);
      mapped[dash] = '\0';
      xPL_Debug("%s Missing Instance ID - %s.%s", label, mapped, mapped + dash + 1);
    }
    return std::nullopt;
  }
  const bool clean = address.clean;
  const char* const data = value.data();
  return AddressParts{Piece{std::string_view(data, dash), clean},
                      Piece{std::string_view(data + dash + 1, dot - dash - 1), clean},
                      Piece{std::string_view(data + dot + 1, value.size() - dot - 1), clean}};
}

// Hop count, source and target of a received message from its header lines
// (whose values are pieces of `copy`).
bool readHeaderLines(xPL_MessagePtr theMessage, const HeaderLines& lines, const TextCopy& copy) {
  if (!lines.hop.seen || lines.hop.binary) {
    xPL_Debug("Message missing HOP count");
    return false;
  }
  int hopCount = 0;
  if (!readHopCount(lines.hop.value.text, &hopCount) || hopCount <= 0) {
    xPL_Debug("Message HOP Count invalid");
    return false;
  }
  theMessage->hopCount = hopCount;

  if (!lines.source.seen || lines.source.binary) {
    xPL_Debug("Message missing SOURCE");
    return false;
  }
  const std::optional<AddressParts> source =
      splitAddress(lines.source.value, copy.readableFrom(lines.source.value.text), "SOURCE");
  if (!source) return false;
  theMessage->sourceVendor = copy.keep(source->vendor);
  theMessage->sourceDeviceID = copy.keep(source->device);
  theMessage->sourceInstanceID = copy.keep(source->instance);

  if (!lines.target.seen || lines.target.binary) {
    xPL_Debug("Message missing TARGET");
    return false;
  }
  if (lines.target.value.text == "*") {
    theMessage->isBroadcastMessage = TRUE;
    return true;
  }
  const std::optional<AddressParts> target =
      splitAddress(lines.target.value, copy.readableFrom(lines.target.value.text), "TARGET");
  if (!target) return false;
  if (equalsIgnoreCase<"XPL">(target->vendor.text) && equalsIgnoreCase<"GROUP">(target->device.text)) {
    // Held as the whole address, prefix in capitals: "xpl-group." in any
    // case is exactly as long as the prefix, and the group part follows it.
    String group = copy.at(target->vendor.text);
    std::memcpy(group, kGroupPrefix.data(), kGroupPrefix.size());
    copy.keep(Piece{target->instance.text.substr(0, kMaxGroupPartLength), target->instance.clean});
    theMessage->groupName = group;
    theMessage->isGroupMessage = TRUE;
    return true;
  }
  theMessage->targetVendor = copy.keep(target->vendor);
  theMessage->targetDeviceID = copy.keep(target->device);
  theMessage->targetInstanceID = copy.keep(target->instance);
  return true;
}

// The type a header keyword names (any case); xPL_MESSAGE_ANY for none.
xPL_MessageType keywordType(std::string_view keyword) {
  if (equalsIgnoreCase<"XPL-CMND">(keyword)) return xPL_MESSAGE_COMMAND;
  if (equalsIgnoreCase<"XPL-STAT">(keyword)) return xPL_MESSAGE_STATUS;
  if (equalsIgnoreCase<"XPL-TRIG">(keyword)) return xPL_MESSAGE_TRIGGER;
  return xPL_MESSAGE_ANY;
}

// The general reading of a message's header block: keyword, then the block
// read line by line (any order, any case, extra lines ignored).  Answers
// the block's length, or 0 when the datagram is dropped (having said why).
std::size_t readHeader(xPL_MessagePtr theMessage, const TextCopy& copy) {
  HeaderLines header;
  Piece keywordPiece;
  const BlockResult headerLength = readBlock<true>(copy.text(), false, keywordPiece, headerLinesInto(header));
  if (headerLength <= 0) {
    xPL_Debug("Error parsing message header");
    return 0;
  }

  const String keywordText = copy.keep(keywordPiece);
  const xPL_MessageType messageType = keywordType(std::string_view(keywordText, keywordPiece.text.size()));
  if (messageType == xPL_MESSAGE_ANY) {
    xPL_Debug("Unknown message header of %s - bad message", keywordText);
    return 0;
  }
  theMessage->messageType = messageType;

  if (!readHeaderLines(theMessage, header, copy)) {
    xPL_Debug("Unable to parse message header");
    return 0;
  }
  return static_cast<std::size_t>(headerLength);
}

// An address "vendor-device.instance" as the usual header holds it: ended
// by a line end within the 32 bytes from its start, no byte the mapping
// changes, a '-' and a '.' after it.  Offsets from the address's start.
struct UsualAddress {
  std::size_t dash;
  std::size_t dot;
  std::size_t end;  // the line end
};

// The usual address at `at`, or nothing when it is not one.
// REQUIRES: 2 * sizeof(Bytes16) bytes are readable from `at`.
[[gnu::always_inline]] inline std::optional<UsualAddress> usualAddressAt(const char* at) {
  constexpr unsigned kHalf = sizeof(Bytes16);
  static_assert(2 * kHalf <= kReaderPadding + 1, "a look from the copy's NUL stays in its padding");
  const Bytes16 low = loadStep(at);
  const Bytes16 high = loadStep(at + kHalf);
  const unsigned mapped = ~(laneBits(keptLanes(low)) | (laneBits(keptLanes(high)) << kHalf));
  if (mapped == 0) return std::nullopt;
  const unsigned end = static_cast<unsigned>(std::countr_zero(mapped));
  if (at[end] != '\n') return std::nullopt;
  // end < 32: the bits of the bytes before the line end.
  const unsigned inside = (1U << end) - 1;
  const unsigned dashes = (laneBits(reinterpret_cast<Matches16>(low == '-')) |
                           (laneBits(reinterpret_cast<Matches16>(high == '-')) << kHalf)) &
                          inside;
  if (dashes == 0) return std::nullopt;
  const unsigned dash = static_cast<unsigned>(std::countr_zero(dashes));
  // dash < end <= 31, so the shift stays inside the word.
  const unsigned dots = (laneBits(reinterpret_cast<Matches16>(low == '.')) |
                         (laneBits(reinterpret_cast<Matches16>(high == '.')) << kHalf)) &
                        inside & ~((2U << dash) - 1);
  if (dots == 0) return std::nullopt;
  return UsualAddress{dash, static_cast<std::size_t>(std::countr_zero(dots)), end};
}

// The header block as nearly every sender writes it: the keyword at the
// first byte, then exactly "\n{\nhop=1\nsource=", a usual source address,
// "target=", "*" or a usual target address, "}\n".  Read with a few word
// comparisons and one 32-byte look per address instead of line by line.
// Answers the block's length, having filled type, hop count, source and
// target; or 0, with neither the message nor the copy touched, for any
// other header (other case or order, another hop count, more lines, a group
// target, a long or mapped address...), which the general reading then
// reads from the start.  What the usual shape holds, the general reading
// reads the same way, without a debug line, so the two cannot disagree.
std::size_t readUsualHeader(xPL_MessagePtr theMessage, const TextCopy& copy) {
  // Positions up to the copy's NUL have kReaderPadding + 1 >= 32 readable
  // bytes; every look below starts at or before it, because the bytes
  // compared before it are not NULs.
  const char* const base = copy.text().data();
  constexpr std::size_t kKeywordLength = 8;
  const xPL_MessageType messageType = keywordType(std::string_view(base, kKeywordLength));
  if (messageType == xPL_MESSAGE_ANY) return 0;
  constexpr std::string_view kHopAndSource = "\n{\nhop=1\nsource=";
  constexpr std::string_view kTarget = "target=";
  constexpr std::size_t kSourceAt = kKeywordLength + kHopAndSource.size();
  if (std::memcmp(base + kKeywordLength, kHopAndSource.data(), kHopAndSource.size()) != 0) return 0;
  const std::optional<UsualAddress> source = usualAddressAt(base + kSourceAt);
  if (!source) return 0;

  const std::size_t targetLine = kSourceAt + source->end + 1;
  if (std::memcmp(base + targetLine, kTarget.data(), kTarget.size()) != 0) return 0;
  const std::size_t targetAt = targetLine + kTarget.size();
  std::optional<UsualAddress> target;
  std::size_t targetEnd = targetAt + 1;
  if (base[targetAt] == '*' && base[targetAt + 1] == '\n') {
    // Broadcast: no target parts.
  } else {
    target = usualAddressAt(base + targetAt);
    if (!target) return 0;
    const std::string_view vendor(base + targetAt, target->dash);
    const std::string_view device(base + targetAt + target->dash + 1, target->dot - target->dash - 1);
    // A group target is held differently: left to the general reading.
    if (equalsIgnoreCase<"XPL">(vendor) && equalsIgnoreCase<"GROUP">(device)) return 0;
    targetEnd = targetAt + target->end;
  }
  if (base[targetEnd + 1] != '}' || base[targetEnd + 2] != '\n') return 0;

  // The usual shape: keep the parts, each ended in place.
  auto keepAddress = [&copy, base](std::size_t at, const UsualAddress& address, String& vendor, String& device,
                                   String& instance) {
    vendor = copy.keep(Piece{std::string_view(base + at, address.dash), true});
    device = copy.keep(Piece{std::string_view(base + at + address.dash + 1, address.dot - address.dash - 1), true});
    instance = copy.keep(Piece{std::string_view(base + at + address.dot + 1, address.end - address.dot - 1), true});
  };
  theMessage->messageType = messageType;
  theMessage->hopCount = 1;
  keepAddress(kSourceAt, *source, theMessage->sourceVendor, theMessage->sourceDeviceID,
              theMessage->sourceInstanceID);
  if (target) {
    keepAddress(targetAt, *target, theMessage->targetVendor, theMessage->targetDeviceID,
                theMessage->targetInstanceID);
  } else {
    theMessage->isBroadcastMessage = TRUE;
  }
  return targetEnd + 3;
}

// Reads up to kMaxDatagramsPerReceive datagrams from `socketFd` without
// waiting; answers how many, or -1 with errno set.
int receiveBatch(int socketFd) {
  for (int i = 0; i < kMaxDatagramsPerReceive; ++i) {
    receiveSlots.vectors[i] = iovec{receiveSlots.data[i], kMessageBuffSize - 1};
    receiveSlots.headers[i] = mmsghdr{};
    receiveSlots.headers[i].msg_hdr.msg_iov = &receiveSlots.vectors[i];
    receiveSlots.headers[i].msg_hdr.msg_iovlen = 1;
    receiveSlots.headers[i].msg_hdr.msg_name = &receiveSlots.senders[i];
    receiveSlots.headers[i].msg_hdr.msg_namelen = sizeof receiveSlots.senders[i];
  }
  return ::recvmmsg(socketFd, receiveSlots.headers, kMaxDatagramsPerReceive, MSG_DONTWAIT, nullptr);
}

// Raw listeners, parse, hub echo, dispatch, release: all of one datagram.
void handleDatagram(int slot) {
  char* const text = receiveSlots.data[slot];
  const int dataLength = static_cast<int>(receiveSlots.headers[slot].msg_len);
  text[dataLength] = '\0';
  const msghdr& header = receiveSlots.headers[slot].msg_hdr;
  const sockaddr_in& sender = receiveSlots.senders[slot];
  currentSender = header.msg_namelen >= sizeof sender && sender.sin_family == AF_INET ? &sender : nullptr;
  struct SenderScope {
    ~SenderScope() { currentSender = nullptr; }
  } senderScope;
  if (debugging()) xPL_Debug("Just read %d bytes as packet [%s]", dataLength, text);
  xPL_dispatchRawEvent(text, dataLength);

  xPL_MessagePtr theMessage = parseDatagram(text, static_cast<std::size_t>(dataLength));
  if (theMessage == nullptr) {
    if (debugging()) xPL_Debug("Error parsing network message - ignored");
    return;
  }
  if (watchingForEcho && isHubEcho(theMessage)) {
    echoAwaitedSinceMs = kNoEchoAwaited;
    if (!hubConfirmed) {
      xPL_Debug("Hub detected and confirmed existing");
      hubConfirmed = TRUE;
    }
    updateEchoWatch();
  }
  if (debugging()) xPL_Debug("Now dispatching valid message");
  xPL_dispatchMessageEvent(theMessage);
  xPL_releaseMessage(theMessage);
}

// Reads the `size` bytes of `theText` (theText[size] is a NUL) as one
// datagram, which may hold NULs.  A message read with `unsure` left false
// took the usual header, a block with no white space before it and no
// mapped piece (kept or dropped): every byte the reading depended on was
// seen to be no NUL, so the answer is that for the text before the first
// NUL.  A refusal (null) tells nothing of the kind.
xPL_MessagePtr readDatagram(const char* theText, std::size_t size, bool& unsure) {
  xPL_MessagePtr theMessage = createReceivedMessage(xPL_MESSAGE_ANY);
  if (theMessage == nullptr) return nullptr;
  // One copy of the whole datagram, NUL included, holds all its texts.
  char* const buffer = messageTextBuffer(theMessage, size + 1 + kReaderPadding);
  if (buffer == nullptr) {
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  std::memcpy(buffer, theText, size + 1);
  std::memset(buffer + size + 1, 0, kReaderPadding);
  const TextCopy copy(buffer, size);
  const std::string_view text = copy.text();

  // The header block's lines are read in place; only source and target
  // parts are kept.
  std::size_t headerLength = readUsualHeader(theMessage, copy);
  if (headerLength == 0) {
    unsure = true;
    headerLength = readHeader(theMessage, copy);
  }
  if (headerLength == 0) {
    xPL_releaseMessage(theMessage);
    return nullptr;
  }

  const std::string_view rest = text.substr(headerLength);
  if (rest.empty()) return theMessage;
  // White space before the block is skipped unread (a NUL among it).
  if (static_cast<signed char>(rest[0]) <= ' ') unsure = true;

  Piece schemaPiece;
  const BlockResult blockLength = readBlock<true>(
      rest, false, schemaPiece, pairsInto(theMessage->messageBody, false, copyTexts(copy)), &unsure);
  if (blockLength < 0) {
    xPL_Debug("Error parsing message block");
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  if (blockLength == 0) return theMessage;

  const String schemaText = copy.keep(schemaPiece);
  std::size_t dot = 0;
  const std::size_t schemaSize = schemaPiece.text.size();
  if (schemaSize < sizeof(Bytes16)) {
    // The usual short schema: one step (the copy's padding makes 16 bytes
    // readable from any of its positions).
    const unsigned dots = laneBits(reinterpret_cast<Matches16>(loadStep(schemaText) == '.')) & ((1U << schemaSize) - 1);
    dot = dots != 0 ? static_cast<std::size_t>(std::countr_zero(dots)) : schemaSize;
  } else {
    while (dot < schemaSize && schemaText[dot] != '.') ++dot;
  }
  if (dot == schemaPiece.text.size()) {
    xPL_Debug("Malformed message block header - %s", schemaText);
    xPL_releaseMessage(theMessage);
    return nullptr;
  }
  // Class and type: the two sides of the first dot.
  schemaText[dot] = '\0';
  theMessage->schemaClass = schemaText;
  theMessage->schemaType = schemaText + dot + 1;
  if (copy.keptMapped()) unsure = true;
  return theMessage;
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
  const bool upper = forceUpperCase != FALSE;
  Piece keyword;
  const BlockResult result = readBlock<false>(theText, upper, keyword, pairsInto(nameList, upper, storeTexts(upper)));
  if (result > 0 && blockHeader != nullptr) *blockHeader = storeMapped(keyword.text, upper);
  return result;
}

unsigned char* textToBinary(const char* theText, int* binaryLength) {
  if (theText == nullptr || binaryLength == nullptr) return nullptr;
  return decodeHex(theText, false, binaryLength);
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
  bool unsure = false;
  return readDatagram(theText, std::strlen(theText), unsure);
}

xPL_MessagePtr parseDatagram(const char* theText, std::size_t size) {
  // The debug lines are those of one reading of the text before its first
  // NUL, so with them on that is the only reading.
  if (debugging()) return parseMessage(theText);
  bool unsure = false;
  xPL_MessagePtr theMessage = readDatagram(theText, size, unsure);
  if ((theMessage != nullptr && !unsure) || std::memchr(theText, '\0', size) == nullptr) return theMessage;
  xPL_releaseMessage(theMessage);
  return parseMessage(theText);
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
  xPL_Debug("Hub lost: a heartbeat was not echoed within %lld ms", kHubEchoTimeoutMs);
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
    xPL_Debug("Releasing message, TYPE=%d, RECEIVED=%d", rawMessageType(theMessage),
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

Bool xPL_getReceivedFrom(unsigned int* theAddress, int* thePort) {
  static_assert(sizeof(unsigned int) == sizeof(in_addr_t), "an IPv4 address fits the public type");
  if (currentSender == nullptr) return FALSE;
  if (theAddress != nullptr) *theAddress = currentSender->sin_addr.s_addr;
  if (thePort != nullptr) *thePort = ntohs(currentSender->sin_port);
  return TRUE;
}
