// xPL-utils -- log lines, case-insensitive comparison, number/text
// conversions, the library's command-line switches, and name/value lists.
//
// Everything in the first half works in static buffers and never touches the
// heap; the name/value lists get all their records and texts from the store.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>

#include "xPL_priv.h"

static_assert(std::is_standard_layout_v<xPL_NameValuePair> && std::is_trivially_copyable_v<xPL_NameValuePair>);
static_assert(std::is_standard_layout_v<xPL_NameValueList> && std::is_trivially_copyable_v<xPL_NameValueList>);

namespace {

// One line: 18-character timestamp, tag, message, newline, NUL.
constexpr std::size_t kLogBufferSize = 512;
// Room handed to strftime for the timestamp (it needs 19 with its NUL).
constexpr std::size_t kTimestampRoom = 40;
constexpr std::size_t kConvertBufferSize = 32;

constexpr char kDebugTag[] = "xPL_DEBUG: ";
constexpr char kErrorTag[] = "ERROR: ";
constexpr char kNoticeTag[] = "NOTICE: ";

char logMessageBuffer[kLogBufferSize];
// The text handed to the log handler: apart from logMessageBuffer, so that a
// line the handler causes cannot overwrite the text it is reading.
char handlerText[kLogBufferSize];
xPL_LogHandler logHandler = nullptr;
xPL_ObjectPtr logHandlerValue = nullptr;
// Set while the handler runs: a line it causes goes to stderr instead.
bool inLogHandler = false;
// Shared by xPL_intToHex and xPL_intToStr: each call overwrites the last result.
char convertBuffer[kConvertBufferSize];
constexpr xPL_ConnectType xPL_ParsedConnectionType = xcViaHub;

// Assembles one log line in logMessageBuffer and writes it to stderr as is.
// A message too long for the buffer is cut so that the line still ends in
// its newline and nothing is written past the buffer.
[[gnu::format(printf, 2, 0)]] void writeLogLine(const char* theTag, const char* theFormat,
                                                std::va_list theArgs) {
  // Keep one byte for the newline and one for the terminator.
  constexpr std::size_t kLastTextIndex = kLogBufferSize - 2;
  std::size_t used = 0;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    // The two-digit year is the line format readers expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    used = std::strftime(logMessageBuffer, std::min(kTimestampRoom, kLogBufferSize), "%y/%m/%d %H:%M:%S ",
                         &local);
#pragma GCC diagnostic pop
  }

  const std::size_t tagLength = std::strlen(theTag);
  std::memcpy(logMessageBuffer + used, theTag, tagLength);
  used += tagLength;

  const int expanded = std::vsnprintf(logMessageBuffer + used, kLastTextIndex + 1 - used, theFormat, theArgs);
  if (expanded > 0) used += std::min(static_cast<std::size_t>(expanded), kLastTextIndex - used);

  logMessageBuffer[used++] = '\n';
  logMessageBuffer[used] = '\0';
  // Written with fwrite so a '%' in the expanded message is never expanded again.
  std::fwrite(logMessageBuffer, 1, used, stderr);
}

// One line at `level`: to the handler when one is installed, else written
// to stderr with `theTag`.
[[gnu::format(printf, 3, 0)]] void emitLine(int level, const char* theTag, const char* theFormat,
                                            std::va_list theArgs) {
  if (logHandler == nullptr || inLogHandler) {
    writeLogLine(theTag, theFormat, theArgs);
    return;
  }
  if (std::vsnprintf(handlerText, sizeof handlerText, theFormat, theArgs) < 0) handlerText[0] = '\0';
  inLogHandler = true;
  logHandler(level, handlerText, logHandlerValue);
  inLogHandler = false;
}

// Length first, then the folded bytes as signed 8-bit values.  A null text
// equals only another null text and comes before every text.
int compareIgnoreCase(const char* textA, const char* textB, std::size_t maxChars) noexcept {
  if (textA == nullptr || textB == nullptr) {
    if (textA == textB) return 0;
    return textA == nullptr ? -1 : 1;
  }
  // Identical bytes first: they decide neither order nor length.
  std::size_t i = 0;
  for (; i < maxChars && textA[i] == textB[i]; ++i) {
    if (textA[i] == '\0') return 0;
  }
  // Then one walk: the first folded difference is kept until the walk has
  // shown the (cut) lengths equal; a text that ends first is the shorter one.
  int firstDifference = 0;
  for (; i < maxChars; ++i) {
    const char rawA = textA[i];
    const char rawB = textB[i];
    if (rawA == '\0' || rawB == '\0') {
      if (rawA != rawB) return rawA == '\0' ? -1 : 1;
      return firstDifference;
    }
    if (firstDifference == 0 && rawA != rawB) {
      const auto a = static_cast<signed char>(xpl::foldUpper(rawA));
      const auto b = static_cast<signed char>(xpl::foldUpper(rawB));
      if (a != b) firstDifference = a < b ? -1 : 1;
    }
  }
  return firstDifference;
}

}  // namespace

Bool xpl::debugMode = FALSE;

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

void xPL_Debug(const char* theFormat, ...) {
  if (!xpl::debugging()) return;
  std::va_list theArgs;
  va_start(theArgs, theFormat);
  emitLine(XPL_LOG_DEBUG, kDebugTag, theFormat, theArgs);
  va_end(theArgs);
}

void xPL_Error(const char* theFormat, ...) {
  std::va_list theArgs;
  va_start(theArgs, theFormat);
  emitLine(XPL_LOG_ERROR, kErrorTag, theFormat, theArgs);
  va_end(theArgs);
}

void xpl::notice(const char* theFormat, ...) {
  std::va_list theArgs;
  va_start(theArgs, theFormat);
  emitLine(XPL_LOG_NOTICE, kNoticeTag, theFormat, theArgs);
  va_end(theArgs);
}

void xpl::debugNotice(const char* theFormat, ...) {
  if (!xpl::debugging()) return;
  std::va_list theArgs;
  va_start(theArgs, theFormat);
  emitLine(XPL_LOG_NOTICE, kDebugTag, theFormat, theArgs);
  va_end(theArgs);
}

void xPL_setLogHandler(xPL_LogHandler handler, xPL_ObjectPtr userValue) {
  logHandler = handler;
  logHandlerValue = handler != nullptr ? userValue : nullptr;
}

Bool xPL_isDebugging(void) { return xpl::debugMode; }

void xPL_setDebugging(Bool isDebugging) { xpl::debugMode = isDebugging; }

// ---------------------------------------------------------------------------
// Case and comparison
// ---------------------------------------------------------------------------

void xPL_Upcase(String target) {
  if (target == nullptr) return;
  for (char* at = target; *at != '\0'; ++at) *at = xpl::foldUpper(*at);
}

int xPL_strcmpIgnoreCase(const char* textA, const char* textB) {
  return compareIgnoreCase(textA, textB, std::numeric_limits<std::size_t>::max());
}

int xPL_strncmpIgnoreCase(const char* textA, const char* textB, int maxChars) {
  // A negative limit cuts both texts to nothing: they compare equal.
  return compareIgnoreCase(textA, textB, maxChars < 0 ? 0 : static_cast<std::size_t>(maxChars));
}

// ---------------------------------------------------------------------------
// Numbers and text
// ---------------------------------------------------------------------------

namespace xpl {

char nibbleToHex(int theValue) {
  if (theValue >= 0 && theValue <= 9) return static_cast<char>('0' + theValue);
  if (theValue >= 10 && theValue <= 15) return static_cast<char>('A' + theValue - 10);
  return '*';
}

int hexToNibble(char theValue) {
  if (theValue >= '0' && theValue <= '9') return theValue - '0';
  if (theValue >= 'A' && theValue <= 'F') return theValue - 'A' + 10;
  return -1;
}

}  // namespace xpl

String xPL_intToHex(int theValue) {
  // Truncating division: a negative value shows "*" where its remainder is not 0.
  convertBuffer[0] = xpl::nibbleToHex((theValue / 16) % 16);
  convertBuffer[1] = xpl::nibbleToHex(theValue % 16);
  convertBuffer[2] = '\0';
  return convertBuffer;
}

String xPL_intToStr(int theValue) {
  std::snprintf(convertBuffer, sizeof convertBuffer, "%d", theValue);
  return convertBuffer;
}

Bool xPL_hexToInt(const char* theHexValue, int* theValue) {
  if (theHexValue == nullptr || theValue == nullptr) return FALSE;
  const int high = xpl::hexToNibble(theHexValue[0]);
  if (high < 0) return FALSE;
  // theHexValue[0] is a digit, so theHexValue[1] is at worst the terminator.
  const int low = xpl::hexToNibble(theHexValue[1]);
  if (low < 0) return FALSE;
  *theValue = high * 16 + low;
  return TRUE;
}

Bool xPL_strToInt(const char* theValue, int* theResult) {
  if (theValue == nullptr || theResult == nullptr) return FALSE;
  char* stoppedAt = nullptr;
  // Out-of-range texts saturate at LONG_MIN/LONG_MAX; the clamp below brings
  // them (and anything beyond int) to the int limits, so errno is not needed.
  const long converted = std::strtol(theValue, &stoppedAt, 10);
  if (stoppedAt == nullptr || *stoppedAt != '\0') return FALSE;
  if (converted > std::numeric_limits<int>::max())
    *theResult = std::numeric_limits<int>::max();
  else if (converted < std::numeric_limits<int>::min())
    *theResult = std::numeric_limits<int>::min();
  else
    *theResult = static_cast<int>(converted);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Command-line switches
// ---------------------------------------------------------------------------

xPL_ConnectType xPL_getParsedConnectionType(void) { return xPL_ParsedConnectionType; }

Bool xPL_parseCommonArgs(int* argc, String argv[], Bool silentErrors) {
  // An empty list has no program name to keep: leave it as it is rather than
  // report one element that is not there.
  if (argc == nullptr || argv == nullptr || *argc <= 0) return TRUE;

  // Each switch in two spellings: the single-dash one it always had, and the
  // double-dash one the programs use for every other long option (which
  // also takes its value after "=").
  constexpr std::string_view kInterfaceSwitch = "-interface";
  constexpr std::string_view kLongInterfaceSwitch = "--interface";
  constexpr std::string_view kLongInterfaceWithValue = "--interface=";
  constexpr std::string_view kDebugSwitch = "-xpldebug";
  constexpr std::string_view kLongDebugSwitch = "--xpldebug";

  const int count = *argc;
  int kept = 0;  // index of the last kept element; position 0 is always kept
  for (int i = 0; i < count; ++i) {
    const std::string_view element = argv[i] != nullptr ? std::string_view(argv[i]) : std::string_view();
    if (argv[i] != nullptr && (element == kInterfaceSwitch || element == kLongInterfaceSwitch)) {
      // A trailing switch has no name after it: it is dropped and does nothing.
      if (i + 1 < count) xPL_setBroadcastInterface(argv[++i]);
      continue;
    }
    if (argv[i] != nullptr && element.starts_with(kLongInterfaceWithValue)) {
      xPL_setBroadcastInterface(argv[i] + kLongInterfaceWithValue.size());
      continue;
    }
    if (argv[i] != nullptr && (element == kDebugSwitch || element == kLongDebugSwitch)) {
      xPL_setDebugging(TRUE);
      if (!silentErrors) xPL_Debug("Ostrale debugging enabled");
      continue;
    }
    if (i != kept) argv[++kept] = argv[i];
  }
  *argc = kept + 1;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Name/value lists
//
// Invariants: 0 <= namedValueCount <= namedValueAlloc; slots below the count
// hold distinct pairs owned by the list, in the order they were added; each
// slot from the count to namedValueAlloc is null or a spare: an empty pair
// record (all fields zero) the list keeps for its next append (releasing a
// received message leaves its pairs there).  The pointer array grows by
// kNameValueGrowBy and is kept, spares included, when the list is emptied or
// given back to the store.
// ---------------------------------------------------------------------------

namespace {

// Gives back a pair's value: heap bytes for a binary pair (never through the
// string store, which would file them by a meaningless C length), a store
// text otherwise.
void releasePairValue(xPL_NameValuePairPtr thePair) {
  if (thePair->isBinary) {
    std::free(thePair->itemValue);
    thePair->isBinary = FALSE;
    thePair->binaryLength = 0;
  } else if (thePair->itemValue != nullptr) {
    xPL_FreeStr(thePair->itemValue);
  }
  thePair->itemValue = nullptr;
}

// True when theText lies inside the pair's held value, which is given back
// before a new value is copied.
bool pointsIntoValue(const xPL_NameValuePair& thePair, const char* theText) {
  if (thePair.itemValue == nullptr || theText == nullptr) return false;
  const std::size_t held = thePair.isBinary ? static_cast<std::size_t>(std::max(thePair.binaryLength, 0))
                                            : std::strlen(thePair.itemValue) + 1;
  const std::less<const char*> before;
  return !before(theText, thePair.itemValue) && before(theText, thePair.itemValue + held);
}

}  // namespace

xPL_NameValueListPtr xPL_newNamedValueList(void) { return xPL_AllocNVList(); }

void xPL_freeNamedValueList(xPL_NameValueListPtr theList) {
  if (theList == nullptr) return;
  if (theList->namedValues != nullptr) xPL_clearAllNamedValues(theList);
  xPL_FreeNVList(theList);
}

xPL_NameValuePairPtr xpl::appendFreshNamedValuePair(xPL_NameValueListPtr nameValueList) {
  // A list whose array cannot grow keeps its pairs and gains none.
  if (!xpl::ensureRoom(nameValueList->namedValues, nameValueList->namedValueCount,
                       nameValueList->namedValueAlloc, xpl::kNameValueGrowBy))
    return nullptr;
  xPL_NameValuePairPtr thePair = xPL_AllocNVPair();
  if (thePair == nullptr) return nullptr;
  nameValueList->namedValues[nameValueList->namedValueCount++] = thePair;
  return thePair;
}

xPL_NameValuePairPtr xPL_newNamedValuePair(xPL_NameValueListPtr nameValueList, const char* theName) {
  if (nameValueList == nullptr || theName == nullptr) return nullptr;
  xPL_NameValuePairPtr thePair = xpl::appendNamedValuePair(nameValueList);
  if (thePair != nullptr) thePair->itemName = xPL_StrDup(theName);
  return thePair;
}

void xPL_freeNamedValuePair(xPL_NameValuePairPtr thePair) {
  if (thePair == nullptr) return;
  if (thePair->itemName != nullptr) {
    xPL_FreeStr(thePair->itemName);
    thePair->itemName = nullptr;
  }
  releasePairValue(thePair);
  xPL_FreeNVPair(thePair);
}

void xPL_addNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue) {
  xPL_NameValuePairPtr thePair = xPL_newNamedValuePair(theList, theName);
  if (thePair != nullptr && theValue != nullptr) thePair->itemValue = xPL_StrDup(theValue);
}

void xPL_setNamedValue(xPL_NameValueListPtr theList, const char* theName, const char* theValue) {
  const int nameIndex = xPL_getNamedValueIndex(theList, theName);
  if (nameIndex < 0) {
    xPL_addNamedValue(theList, theName, theValue);
    return;
  }
  xPL_NameValuePairPtr thePair = theList->namedValues[nameIndex];
  if (pointsIntoValue(*thePair, theValue)) {
    // The new value comes from the held one: copy it before giving that back.
    String theCopy = xPL_StrDup(theValue);
    releasePairValue(thePair);
    thePair->itemValue = theCopy;
    return;
  }
  releasePairValue(thePair);
  if (theValue != nullptr) thePair->itemValue = xPL_StrDup(theValue);
}

void xPL_setNamedValues(xPL_NameValueListPtr theList, ...) {
  std::va_list theArgs;
  va_start(theArgs, theList);
  for (;;) {
    const char* theName = va_arg(theArgs, const char*);
    if (theName == nullptr) break;
    const char* theValue = va_arg(theArgs, const char*);
    xPL_setNamedValue(theList, theName, theValue);
  }
  va_end(theArgs);
}

int xPL_getNamedValueIndex(xPL_NameValueListPtr theList, const char* theName) {
  if (theList == nullptr || theName == nullptr) return -1;
  return xpl::findNamedValue(*theList, theName);
}

xPL_NameValuePairPtr xPL_getNamedValuePair(xPL_NameValueListPtr theList, const char* theName) {
  const int nameIndex = xPL_getNamedValueIndex(theList, theName);
  return nameIndex < 0 ? nullptr : theList->namedValues[nameIndex];
}

String xPL_getNamedValue(xPL_NameValueListPtr theList, const char* theName) {
  const xPL_NameValuePairPtr thePair = xPL_getNamedValuePair(theList, theName);
  if (thePair == nullptr || thePair->isBinary) return nullptr;
  return thePair->itemValue;
}

Bool xPL_doesNamedValueExist(xPL_NameValueListPtr theList, const char* theName) {
  return xPL_getNamedValueIndex(theList, theName) >= 0 ? TRUE : FALSE;
}

int xPL_getNamedValueCount(xPL_NameValueListPtr theList) {
  return theList == nullptr ? 0 : theList->namedValueCount;
}

xPL_NameValuePairPtr xPL_getNamedValuePairAt(xPL_NameValueListPtr theList, int listIndex) {
  if (theList == nullptr || listIndex < 0 || listIndex >= theList->namedValueCount) return nullptr;
  return theList->namedValues[listIndex];
}

void xPL_clearNamedValueAt(xPL_NameValueListPtr theList, int nameIndex) {
  if (theList == nullptr || theList->namedValues == nullptr) return;
  if (nameIndex < 0 || nameIndex >= theList->namedValueCount) return;
  xPL_freeNamedValuePair(theList->namedValues[nameIndex]);
  xpl::removeAt(theList->namedValues, theList->namedValueCount, nameIndex);
}

// Every comparison is made before any pair is released, since `theName` may
// be one of the pairs' own names.  Matching pairs are moved behind the kept
// ones (both keep their order), then released in list order.
void xPL_clearNamedValue(xPL_NameValueListPtr theList, const char* theName) {
  if (theList == nullptr || theList->namedValues == nullptr || theName == nullptr) return;
  xPL_NameValuePairPtr* pairs = theList->namedValues;
  const int count = theList->namedValueCount;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (xPL_strcmpIgnoreCase(pairs[i]->itemName, theName) == 0) continue;
    std::rotate(pairs + kept, pairs + i, pairs + i + 1);
    ++kept;
  }
  for (int i = kept; i < count; ++i) {
    xPL_freeNamedValuePair(pairs[i]);
    pairs[i] = nullptr;
  }
  theList->namedValueCount = kept;
}

void xPL_clearAllNamedValues(xPL_NameValueListPtr theList) {
  if (theList == nullptr || theList->namedValueCount == 0) return;
  for (int i = 0; i < theList->namedValueCount; ++i) {
    xPL_freeNamedValuePair(theList->namedValues[i]);
    theList->namedValues[i] = nullptr;
  }
  theList->namedValueCount = 0;
}
