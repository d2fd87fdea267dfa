// xPL-store -- the object store: recycled records and texts.
//
// Records given back are kept in last-in, first-out pools and handed out
// again; texts are kept in one pool per exact length 0..256 and longer
// ("LARGE") texts go straight to and from the heap.  Once the pools are warm
// the receive path costs no heap traffic.
//
// Invariants:
//   - 0 <= cacheCount <= cacheAllocCount for every pool; the pool arrays
//     grow by kPoolGrowBy and never shrink.
//   - A block in the string pool for length N has room for at least N
//     characters and the terminator (texts are filed by their length when
//     given back, which never exceeds the length they were allocated for).
//   - Cached blocks stay reachable from this unit's static state and are
//     never given back to the heap, with one exception: a block arriving at a
//     pool whose array cannot grow is freed rather than lost or written past
//     the array's end.
//   - Every message record carries a text buffer of its own (null until the
//     reader first asks for one), grow-only, listed in textBuffers while it
//     exists.  The reader keeps a received message's texts in it, so a
//     pointer into any listed buffer is never filed in a string pool.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "xPL-scan.h"
#include "xPL_priv.h"

static_assert(std::is_standard_layout_v<xPL_Message> && std::is_trivially_copyable_v<xPL_Message>);
static_assert(std::is_standard_layout_v<xPL_Service> && std::is_trivially_copyable_v<xPL_Service>);

namespace {

// A last-in, first-out pool of untyped blocks.  All pools start empty by
// zero-initialisation, so no call has to set the store up first.
struct ItemCache {
  void** cachedItems;  // the top is cachedItems[cacheCount - 1]
  int cacheAllocCount;
  int cacheCount;
  bool created;  // string pools only: come into being on the first release of their length
};
using itemCachePtr = ItemCache*;

enum class PushResult { kPushed, kAlreadyOnTop, kNoRoom };

ItemCache NameValueCache;
ItemCache NameValueListCache;
ItemCache MessageCache;
ItemCache ServiceCache;
int totalNameValueAlloc = 0;
int totalNameValueListAlloc = 0;
int totalMessageAlloc = 0;
int totalServiceAlloc = 0;
// LARGE texts handed out minus LARGE texts given back (a LARGE block given
// back holding a short text is filed in a small pool and is not counted back).
int largeStringsOutstanding = 0;
ItemCache StringCache[xpl::kMaxCachedStringLength + 1];

// A message record as the store allocates it: the public record first (so
// the two addresses are the same), then the reader's text buffer.
struct MessageBlock {
  xPL_Message message;
  char* text;             // null until first asked for
  std::size_t textSize;   // bytes at text
};
static_assert(std::is_standard_layout_v<MessageBlock> && offsetof(MessageBlock, message) == 0);

MessageBlock* blockOf(xPL_MessagePtr theMessage) {
  // The record is the block's first member: the two are pointer-interconvertible.
  return reinterpret_cast<MessageBlock*>(theMessage);
}

// Every text buffer that exists, and the span of addresses they cover
// (from the lowest start to the highest end): xPL_FreeStr asks whether a
// text lies in one with a test of the span first.
struct TextBufferSpan {
  const char* begin;
  const char* end;
};
TextBufferSpan* textBuffers = nullptr;
int textBufferCount = 0;
int textBufferAlloc = 0;
std::uintptr_t textSpanLow = std::numeric_limits<std::uintptr_t>::max();
std::uintptr_t textSpanHigh = 0;

void recomputeTextSpan() {
  textSpanLow = std::numeric_limits<std::uintptr_t>::max();
  textSpanHigh = 0;
  for (int i = 0; i < textBufferCount; ++i) {
    textSpanLow = std::min(textSpanLow, reinterpret_cast<std::uintptr_t>(textBuffers[i].begin));
    textSpanHigh = std::max(textSpanHigh, reinterpret_cast<std::uintptr_t>(textBuffers[i].end));
  }
}

int findTextBuffer(const char* begin) {
  for (int i = 0; i < textBufferCount; ++i)
    if (textBuffers[i].begin == begin) return i;
  return -1;
}

// Gives a record's text buffer back to the heap (the record is going there).
void dropTextBuffer(MessageBlock* block) {
  if (block->text == nullptr) return;
  const int index = findTextBuffer(block->text);
  if (index >= 0) xpl::removeAt(textBuffers, textBufferCount, index);
  std::free(block->text);
  block->text = nullptr;
  block->textSize = 0;
  recomputeTextSpan();
}

// Out of line: the pools reach their working size once and stay there.
[[gnu::noinline]] bool growPool(itemCachePtr theCache) {
  return xpl::ensureRoom(theCache->cachedItems, theCache->cacheCount, theCache->cacheAllocCount,
                         xpl::kPoolGrowBy);
}

// Pushes theItem.  Giving back the block already on top (the common shape
// of a double release) is refused so the pool never hands one block out
// twice in a row; deeper duplicates are not searched for.  Inlined: it is
// on every release of the receive path.
[[gnu::always_inline]] inline PushResult releaseItem(void* theItem, itemCachePtr theCache) {
  const int count = theCache->cacheCount;
  if (count > 0 && theCache->cachedItems[count - 1] == theItem) return PushResult::kAlreadyOnTop;
  if (count == theCache->cacheAllocCount && !growPool(theCache)) return PushResult::kNoRoom;
  theCache->cachedItems[count] = theItem;
  theCache->cacheCount = count + 1;
  return PushResult::kPushed;
}

[[gnu::always_inline]] inline void* allocItem(itemCachePtr theCache) {
  if (theCache->cacheCount == 0) return nullptr;
  void* theItem = theCache->cachedItems[--theCache->cacheCount];
  theCache->cachedItems[theCache->cacheCount] = nullptr;
  return theItem;
}

// Files a record block; what cannot be filed goes back to the heap, after
// `dropOwned` has given back what the record keeps for its next use.
template <typename DropOwned>
void releaseRecord(void* theRecord, itemCachePtr theCache, const char* theKind, DropOwned dropOwned) {
  switch (releaseItem(theRecord, theCache)) {
    case PushResult::kPushed:
      break;
    case PushResult::kAlreadyOnTop:
      xPL_Error("STORE:: Ignoring second release of %s @ %p", theKind, theRecord);
      break;
    case PushResult::kNoRoom:
      dropOwned();
      std::free(theRecord);
      break;
  }
}

void releaseRecord(void* theRecord, itemCachePtr theCache, const char* theKind) {
  releaseRecord(theRecord, theCache, theKind, [] {});
}

template <typename Record>
Record* freshRecord(int& theTotal, const char* theKind) {
  void* theBlock = std::calloc(1, sizeof(Record));
  if (theBlock == nullptr) {
    xPL_Error("STORE:: Out of memory allocating %s", theKind);
    return nullptr;
  }
  ++theTotal;
  return static_cast<Record*>(theBlock);
}

// A heap block for a text of theLength characters, holding the empty text.
// Its size is rounded up to whole kPaddedTextStep steps, all zero, so that
// routing may compare store texts a step at a time (the heap rounds blocks
// to 16 bytes anyway).
String freshString(int theLength) {
  const std::size_t size = (static_cast<std::size_t>(theLength) + xpl::kPaddedTextStep) & ~(xpl::kPaddedTextStep - 1);
  char* theBlock = static_cast<char*>(std::calloc(1, size));
  if (theBlock == nullptr) {
    xPL_Error("STORE:: Out of memory allocating a string of %d characters", theLength);
    return nullptr;
  }
  theBlock[0] = '\0';
  return theBlock;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

xPL_NameValuePairPtr xPL_AllocNVPair(void) {
  auto* thePair = static_cast<xPL_NameValuePairPtr>(allocItem(&NameValueCache));
  if (thePair != nullptr) {
    if (xpl::debugging())
      xPL_Debug("STORE:: Reused NameValuePair @ %p from cache", static_cast<void*>(thePair));
    *thePair = xPL_NameValuePair{};
    return thePair;
  }
  thePair = freshRecord<xPL_NameValuePair>(totalNameValueAlloc, "a NameValuePair");
  if (thePair != nullptr && xpl::debugging())
    xPL_Debug("STORE:: Allocating new xPL_NameValuePair @ %p, now %d pairs allocated",
              static_cast<void*>(thePair), totalNameValueAlloc);
  return thePair;
}

void xPL_FreeNVPair(xPL_NameValuePairPtr thePair) {
  if (thePair == nullptr) return;
  if (xpl::debugging())
    xPL_Debug("STORE:: Releasing NameValuePair @ %p back to cache pool", static_cast<void*>(thePair));
  releaseRecord(thePair, &NameValueCache, "NameValuePair");
}

xPL_NameValueListPtr xPL_AllocNVList(void) {
  auto* theList = static_cast<xPL_NameValueListPtr>(allocItem(&NameValueListCache));
  if (theList != nullptr) {
    if (xpl::debugging())
      xPL_Debug("STORE:: Reused NameValueList @ %p from cache", static_cast<void*>(theList));
    // The pair pointer array stays with the record for its next use.
    theList->namedValueCount = 0;
    return theList;
  }
  theList = freshRecord<xPL_NameValueList>(totalNameValueListAlloc, "a NameValueList");
  if (theList != nullptr && xpl::debugging())
    xPL_Debug("STORE:: Allocating new xPL_NameValueList @ %p, now %d lists allocted",
              static_cast<void*>(theList), totalNameValueListAlloc);
  return theList;
}

void xPL_FreeNVList(xPL_NameValueListPtr theList) {
  if (theList == nullptr) return;
  if (xpl::debugging())
    xPL_Debug("STORE:: Releasing NameValueList @ %p back to cache pool", static_cast<void*>(theList));
  // A record that goes to the heap takes its kept pointer array along; its
  // spare pairs go to their pool.
  releaseRecord(theList, &NameValueListCache, "NameValueList", [theList] {
    for (int i = theList->namedValueCount; i < theList->namedValueAlloc; ++i) xPL_FreeNVPair(theList->namedValues[i]);
    std::free(theList->namedValues);
  });
}

xPL_MessagePtr xPL_AllocMessage(void) {
  // A reused record is handed out as it came back: the message unit clears
  // every field but the attached body list before giving it back.
  auto* theMessage = static_cast<xPL_MessagePtr>(allocItem(&MessageCache));
  if (theMessage != nullptr) {
    if (xpl::debugging())
      xPL_Debug("STORE:: Reused xPL_Message @ %p from cache", static_cast<void*>(theMessage));
    return theMessage;
  }
  MessageBlock* block = freshRecord<MessageBlock>(totalMessageAlloc, "an xPL_Message");
  theMessage = block == nullptr ? nullptr : &block->message;
  if (theMessage != nullptr && xpl::debugging())
    xPL_Debug("STORE:: Allocated new xPL_Message, now %d messages allocated", totalMessageAlloc);
  return theMessage;
}

void xPL_FreeMessage(xPL_MessagePtr theMessage) {
  if (theMessage == nullptr) return;
  if (xpl::debugging())
    xPL_Debug("STORE:: Relesing xPL_Message @ %p back to cache pool", static_cast<void*>(theMessage));
  // A record that goes to the heap takes its text buffer along and gives its
  // attached body list (with the list's spare pairs) back to the store.
  releaseRecord(theMessage, &MessageCache, "xPL_Message", [theMessage] {
    dropTextBuffer(blockOf(theMessage));
    xPL_FreeNVList(theMessage->messageBody);
    theMessage->messageBody = nullptr;
  });
}

xPL_ServicePtr xPL_AllocService(void) {
  auto* theService = static_cast<xPL_ServicePtr>(allocItem(&ServiceCache));
  if (theService != nullptr) {
    if (xpl::debugging())
      xPL_Debug("STORE:: Reused xPL_Service @ %p from cache", static_cast<void*>(theService));
    *theService = xPL_Service{};
    return theService;
  }
  theService = freshRecord<xPL_Service>(totalServiceAlloc, "an xPL_Service");
  if (theService != nullptr && xpl::debugging())
    xPL_Debug("STORE:: Allocated new xPL_Service, now %d services allocated", totalServiceAlloc);
  return theService;
}

void xPL_FreeService(xPL_ServicePtr theService) {
  if (theService == nullptr) return;
  if (xpl::debugging())
    xPL_Debug("STORE:: Releasing xPL_Service @ %p back to cache pool", static_cast<void*>(theService));
  releaseRecord(theService, &ServiceCache, "xPL_Service");
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

namespace {

// xPL_StrAlloc for every case but the common one (see there).
[[gnu::noinline]] String allocateString(int theLength) {
  if (theLength < 0) return nullptr;

  if (theLength > xpl::kMaxCachedStringLength) {
    String theString = freshString(theLength);
    if (theString == nullptr) return nullptr;
    ++largeStringsOutstanding;
    if (xpl::debugging())
      xPL_Debug("STORE:: Allocating entirely new LARGE string @ %p (LEN=%d)", static_cast<void*>(theString),
                theLength);
    return theString;
  }

  ItemCache& thePool = StringCache[theLength];
  // Pools are created only by xPL_FreeStr.
  if (!thePool.created) {
    String theString = freshString(theLength);
    if (theString != nullptr && xpl::debugging())
      xPL_Debug("STORE:: Cache Empty, Allocating entirely new string @ %p (LEN=%d)",
                static_cast<void*>(theString), theLength);
    return theString;
  }
  auto* theString = static_cast<String>(allocItem(&thePool));
  if (theString == nullptr) {
    theString = freshString(theLength);
    if (theString != nullptr && xpl::debugging())
      xPL_Debug("STORE:: No Cache Entry found, Allocating entirely new string @ %p (LEN=%d)",
                static_cast<void*>(theString), theLength);
    return theString;
  }
  if (xpl::debugging())
    xPL_Debug("STORE:: Reusing cache entry for String @ %p (LEN=%d)", static_cast<void*>(theString), theLength);
  theString[0] = '\0';
  return theString;
}

// True when theText lies in a message record's text buffer.
inline bool inTextBuffer(const char* theText) {
  const auto at = reinterpret_cast<std::uintptr_t>(theText);
  if (at < textSpanLow || at >= textSpanHigh) return false;
  for (int i = 0; i < textBufferCount; ++i) {
    if (at >= reinterpret_cast<std::uintptr_t>(textBuffers[i].begin) &&
        at < reinterpret_cast<std::uintptr_t>(textBuffers[i].end))
      return true;
  }
  return false;
}

// xPL_FreeStr for every case but the common one (see there).  The store's
// debug lines never show a text: it may be a password (a secret item).
[[gnu::noinline]] void releaseString(String theString, std::size_t theLength) {
  if (theLength > static_cast<std::size_t>(xpl::kMaxCachedStringLength)) {
    if (xpl::debugging())
      xPL_Debug("STORE:: Permanently releasing large string @ %p", static_cast<void*>(theString));
    --largeStringsOutstanding;
    std::free(theString);
    return;
  }

  const int length = static_cast<int>(theLength);
  ItemCache& thePool = StringCache[length];
  if (!thePool.created) {
    if (xpl::debugging()) xPL_Debug("STORE:: Allocating new cache for strings %d characters long", length);
    thePool.created = true;
  }
  if (xpl::debugging())
    xPL_Debug("STORE:: Releasing string @ %p to cache (LEN=%d, CNT=%d)", static_cast<void*>(theString), length,
              thePool.cacheCount);
  switch (releaseItem(theString, &thePool)) {
    case PushResult::kPushed:
      break;
    case PushResult::kAlreadyOnTop:
      xPL_Error("STORE:: Ignoring second release of %s @ %p", "string", static_cast<void*>(theString));
      break;
    case PushResult::kNoRoom:
      std::free(theString);
      break;
  }
}

}  // namespace

// The common case inline: a short text from a pool that holds one, debug
// lines off.  Everything else, with the same effects, in allocateString.
String xPL_StrAlloc(int theLength) {
  if (theLength >= 0 && theLength <= xpl::kMaxCachedStringLength && !xpl::debugging()) {
    ItemCache& thePool = StringCache[theLength];
    // A pool that holds a block was created by xPL_FreeStr.
    if (thePool.cacheCount > 0) {
      auto* theString = static_cast<String>(allocItem(&thePool));
      theString[0] = '\0';
      return theString;
    }
  }
  return allocateString(theLength);
}

String xPL_StrDup(const char* theOrigString) {
  if (theOrigString == nullptr) return nullptr;
  const std::size_t theLength = std::strlen(theOrigString);
  if (theLength > static_cast<std::size_t>(std::numeric_limits<int>::max() - 1)) return nullptr;
  String theCopy = xPL_StrAlloc(static_cast<int>(theLength));
  if (theCopy == nullptr) return nullptr;
  std::memcpy(theCopy, theOrigString, theLength + 1);
  if (xpl::debugging())
    xPL_Debug("STORE:: Duped string (%d bytes)", static_cast<int>(theLength));
  return theCopy;
}

String xPL_StrNDup(const char* theOrigString, int maxChars) {
  if (theOrigString == nullptr) return nullptr;
  // A negative limit copies nothing: the answer is the empty text.
  const std::size_t theLimit = maxChars < 0 ? 0 : static_cast<std::size_t>(maxChars);
  const int copied = static_cast<int>(strnlen(theOrigString, theLimit));
  String theCopy = xPL_StrAlloc(copied);
  if (theCopy == nullptr) return nullptr;
  std::memcpy(theCopy, theOrigString, static_cast<std::size_t>(copied));
  theCopy[copied] = '\0';
  if (xpl::debugging())
    xPL_Debug("STORE:: Duped string (%d bytes copied, %d bytes max)", copied, maxChars);
  return theCopy;
}

// The common case inline: a short text to a pool that exists, has room and
// does not hold it on top, debug lines off.  Everything else, with the same
// effects, in releaseString.
void xPL_FreeStr(String theString) {
  if (theString == nullptr) return;
  // A received message's text lives in its record's buffer and goes with it.
  if (inTextBuffer(theString)) return;
  const std::size_t theLength = std::strlen(theString);
  if (theLength <= static_cast<std::size_t>(xpl::kMaxCachedStringLength) && !xpl::debugging()) {
    ItemCache& thePool = StringCache[theLength];
    const int count = thePool.cacheCount;
    if (thePool.created && count < thePool.cacheAllocCount &&
        (count == 0 || thePool.cachedItems[count - 1] != theString)) {
      thePool.cachedItems[count] = theString;
      thePool.cacheCount = count + 1;
      return;
    }
  }
  releaseString(theString, theLength);
}

// ---------------------------------------------------------------------------
// Test accessors
// ---------------------------------------------------------------------------

namespace xpl {

char* messageTextBuffer(xPL_MessagePtr theMessage, std::size_t size) {
  MessageBlock* block = blockOf(theMessage);
  if (block->textSize >= size) return block->text;
  // The first buffer takes a whole receive slot and the reader's padding, so
  // datagrams off the wire never make it grow again.
  const std::size_t newSize = std::max(size, static_cast<std::size_t>(kMessageBuffSize) + kReaderPadding);
  if (block->text == nullptr && !ensureRoom(textBuffers, textBufferCount, textBufferAlloc, kPoolGrowBy)) {
    xPL_Error("STORE:: Out of memory allocating a message text buffer of %zu bytes", newSize);
    return nullptr;
  }
  auto* grown = static_cast<char*>(std::realloc(block->text, newSize));
  if (grown == nullptr) {
    xPL_Error("STORE:: Out of memory allocating a message text buffer of %zu bytes", newSize);
    return nullptr;
  }
  const int index = block->text == nullptr ? textBufferCount++ : findTextBuffer(block->text);
  textBuffers[index] = TextBufferSpan{grown, grown + newSize};
  block->text = grown;
  block->textSize = newSize;
  recomputeTextSpan();
  return grown;
}

TextRange messageTextRange(xPL_MessagePtr theMessage) {
  const MessageBlock* block = blockOf(theMessage);
  return TextRange{block->text, block->textSize};
}

StoreCounters storeCounters() {
  return StoreCounters{totalNameValueAlloc, totalNameValueListAlloc, totalMessageAlloc, totalServiceAlloc,
                       largeStringsOutstanding};
}

int stringPoolCount(int length) {
  if (length < 0 || length > kMaxCachedStringLength || !StringCache[length].created) return -1;
  return StringCache[length].cacheCount;
}

int stringPoolAlloc(int length) {
  if (length < 0 || length > kMaxCachedStringLength || !StringCache[length].created) return -1;
  return StringCache[length].cacheAllocCount;
}

int messagePoolCount() { return MessageCache.cacheCount; }
int nameValuePoolCount() { return NameValueCache.cacheCount; }
int nameValueListPoolCount() { return NameValueListCache.cacheCount; }
int servicePoolCount() { return ServiceCache.cacheCount; }

}  // namespace xpl
