// xPL-reader: the reader that turns datagrams into messages, and the block
// reader behind parseBlock.
//
// The reader copies a datagram once into the text buffer of the message
// record it fills and reads the copy a line at a time: each text of the
// message is a piece of the copy, ended by a NUL written over its separator
// and mapped in place where a byte needs it (the header block's lines are
// read in place, only source and target parts made texts).  The shapes
// nearly every datagram has, the usual header block and the usual pair
// line, are read in one look each; anything else goes through the general
// steps, which decide every case the same way.  Only the message record
// and its pairs come from the object store, so once the store's pools are
// warm the receive path makes no heap allocation (binary values excepted:
// their decoded bytes are heap blocks by contract).  The scans themselves
// are in xPL-scan.h.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "xPL-scan.h"
#include "xPL_priv.h"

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

char blockNameBuff[kBlockNameBuffSize];
char blockValueBuff[kBlockValueBuffSize];

// Longest keyword, name and value a block may hold (one less than the
// buffer that receives it, which keeps a terminator).
constexpr std::size_t kMaxKeywordLength = kBlockHeaderBuffSize - 1;
constexpr std::size_t kMaxNameLength = kBlockNameBuffSize - 1;
constexpr std::size_t kMaxValueLength = kBlockValueBuffSize - 1;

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

// Makes each text of a block a store text of its own (mapped, folded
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
  [[gnu::always_inline]] String makeText(Piece piece) const noexcept {
    char* text = at(piece.text);
    if (!piece.clean) {
      copyMapped(text, piece.text, false);
      madeMapped_ = true;
    }
    text[piece.text.size()] = '\0';
    return text;
  }
  // Whether a piece made a text held a byte the mapping changes (a NUL among
  // them).
  [[nodiscard]] bool madeMapped() const noexcept { return madeMapped_; }

 private:
  char* data_;
  std::size_t size_;  // the datagram's length; data_[size_] is its NUL
  mutable bool madeMapped_ = false;
};

// Makes each text of a block a piece of the message's copy of the datagram.
auto copyTexts(const TextCopy& copy) {
  return [&copy](Piece piece) __attribute__((always_inline)) { return copy.makeText(piece); };
}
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

// Appends each pair of a block to `nameList`, its texts as `makeText` makes
// them (binary values as heap bytes), as xPL_newNamedValuePair would.
// The block readers (readBlock) call these `take` callbacks at two places
// a line, one of them per pair of every datagram: always inlined, so that
// each place compiles to the few stores the pair needs.
template <typename MakeText>
auto pairsInto(xPL_NameValueListPtr nameList, bool upper, MakeText makeText) {
  return [nameList, upper, makeText](Piece name, Piece value, bool binary) __attribute__((always_inline)) {
    xPL_NameValuePairPtr pair = appendNamedValuePair(nameList);
    if (pair == nullptr) {
      if (debugging())
        xPL_Debug("Unable to store value for name %s", mappedInto(blockNameBuff, name.text, upper));
      return false;
    }
    pair->itemName = makeText(name);
    if (!binary) {
      pair->itemValue = makeText(value);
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
        case 'H': wanted = sameIgnoringCase<"HOP">(name.text) ? &lines.hop : nullptr; break;
        case 'S': wanted = sameIgnoringCase<"SOURCE">(name.text) ? &lines.source : nullptr; break;
        case 'T': wanted = sameIgnoringCase<"TARGET">(name.text) ? &lines.target : nullptr; break;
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
  theMessage->sourceVendor = copy.makeText(source->vendor);
  theMessage->sourceDeviceID = copy.makeText(source->device);
  theMessage->sourceInstanceID = copy.makeText(source->instance);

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
  if (sameIgnoringCase<"XPL">(target->vendor.text) && sameIgnoringCase<"GROUP">(target->device.text)) {
    // Held as the whole address, prefix in capitals: "xpl-group." in any
    // case is exactly as long as the prefix, and the group part follows it.
    String group = copy.at(target->vendor.text);
    std::memcpy(group, kGroupPrefix.data(), kGroupPrefix.size());
    copy.makeText(Piece{target->instance.text.substr(0, kMaxGroupPartLength), target->instance.clean});
    theMessage->groupName = group;
    theMessage->isGroupMessage = TRUE;
    return true;
  }
  theMessage->targetVendor = copy.makeText(target->vendor);
  theMessage->targetDeviceID = copy.makeText(target->device);
  theMessage->targetInstanceID = copy.makeText(target->instance);
  return true;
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

  const String keywordText = copy.makeText(keywordPiece);
  const xPL_MessageType messageType = messageTypeOfWord(std::string_view(keywordText, keywordPiece.text.size()));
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
  const unsigned mapped = ~(laneBits(unmappedLanes(low)) | (laneBits(unmappedLanes(high)) << kHalf));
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
  constexpr std::size_t kKeywordLength = kMessageTypeWordLength;
  const xPL_MessageType messageType = messageTypeOfWord(std::string_view(base, kKeywordLength));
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
    if (sameIgnoringCase<"XPL">(vendor) && sameIgnoringCase<"GROUP">(device)) return 0;
    targetEnd = targetAt + target->end;
  }
  if (base[targetEnd + 1] != '}' || base[targetEnd + 2] != '\n') return 0;

  // The usual shape: make the parts texts, each ended in place.
  auto makeAddressTexts = [&copy, base](std::size_t at, const UsualAddress& address, String& vendor, String& device,
                                   String& instance) {
    vendor = copy.makeText(Piece{std::string_view(base + at, address.dash), true});
    device = copy.makeText(Piece{std::string_view(base + at + address.dash + 1, address.dot - address.dash - 1), true});
    instance = copy.makeText(Piece{std::string_view(base + at + address.dot + 1, address.end - address.dot - 1), true});
  };
  theMessage->messageType = messageType;
  theMessage->hopCount = 1;
  makeAddressTexts(kSourceAt, *source, theMessage->sourceVendor, theMessage->sourceDeviceID,
              theMessage->sourceInstanceID);
  if (target) {
    makeAddressTexts(targetAt, *target, theMessage->targetVendor, theMessage->targetDeviceID,
                theMessage->targetInstanceID);
  } else {
    theMessage->isBroadcastMessage = TRUE;
  }
  return targetEnd + 3;
}

// Reads the `size` bytes of `theText` (theText[size] is a NUL) as one
// datagram, which may hold NULs.  A message read with `unsure` left false
// took the usual header, a block with no white space before it and no
// mapped piece (made a text or dropped): every byte the reading depended on was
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
  // parts are made texts.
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

  const String schemaText = copy.makeText(schemaPiece);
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
  if (copy.madeMapped()) unsure = true;
  return theMessage;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal operations shared with other units and tests
// ---------------------------------------------------------------------------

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

}  // namespace xpl
