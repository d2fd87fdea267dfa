// Object store: LIFO record pools, per-length text pools, LARGE texts, log lines.
//
// The store is process-wide: tests use text lengths of their own and compare
// counts before and after rather than assume an empty store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "capture.h"
#include "xPL.h"
#include "xPL_priv.h"

namespace {

// Formats an address with %p so expected store lines can be built with the pointers they should
// name.
std::string ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Debugging on for the test's duration, so the store's lines are written.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { xPL_setDebugging(TRUE); }
  void TearDown() override { xPL_setDebugging(FALSE); }
};

// A length whose text pool does not exist yet, so a test that needs a fresh
// pool can run in any order and repeatedly.  233 is kept pool-less for the
// exhausted-heap test.
int unusedLength() {
  // Searches down from kMaxCachedStringLength to 100 for a length whose pool answers -1, meaning
  // no pool exists yet; -1 comes back if every length in that range already has a pool, which
  // callers reject with ASSERT_GT.
  for (int n = xpl::kMaxCachedStringLength; n >= 100; --n)
    if (n != 233 && xpl::stringPoolCount(n) == -1) return n;
  return -1;
}

// A text of `length` characters in a store block.
String storeText(int length, char fill = 'x') {
  // The block has room for length characters plus the terminator written below; filling it makes
  // the text really length characters long, which matters because the store files a text by its
  // length when it is given back.
  String s = xPL_StrAlloc(length);
  std::memset(s, fill, static_cast<std::size_t>(length));
  s[length] = '\0';
  return s;
}

TEST_F(StoreTest, EmptyTextLivesInThePoolForLengthZero) {
  String s = xPL_StrAlloc(0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  // std::max turns the -1 of a missing pool into 0, so the check holds whether or not the pool
  // existed before.
  const int before = std::max(xpl::stringPoolCount(0), 0);
  xPL_FreeStr(s);
  EXPECT_EQ(xpl::stringPoolCount(0), before + 1);
  // The block just given back is on top of the pool and is handed out again.
  EXPECT_EQ(xPL_StrAlloc(0), s);
  xPL_FreeStr(s);
}

TEST_F(StoreTest, LengthsUpTo256AreCachedLongerOnesAreLarge) {
  const struct {
    int length;
    bool large;
  } cases[] = {{255, false}, {256, false}, {257, true}, {400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto largeBefore = xpl::storeCounters().largeStringsOutstanding;
    xpltest::StderrCapture capture;
    String s = storeText(c.length);
    if (c.large) {
      EXPECT_TRUE(capture.hasMessage("STORE:: Allocating entirely new LARGE string @ " + ptr(s) +
                                     " (LEN=" + std::to_string(c.length) + ")"));
      EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, largeBefore + 1);
    }
    xPL_FreeStr(s);
    if (c.large) {
      // Never the text itself: it may be a password.
      EXPECT_TRUE(capture.hasMessage("STORE:: Permanently releasing large string @ " + ptr(s)));
      EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, largeBefore);
      // A LARGE text goes straight back to the heap, so releasing it creates no pool for its
      // length.
      EXPECT_EQ(xpl::stringPoolCount(c.length), -1);  // no pool for this length
    } else {
      EXPECT_GE(xpl::stringPoolCount(c.length), 1);
      // A cached length hands the block just released back out again.
      EXPECT_EQ(xPL_StrAlloc(c.length), s);  // handed out again
      xPL_FreeStr(s);
    }
  }
  // A LARGE allocation is logged as LARGE every time.
  xpltest::StderrCapture capture;
  // Each LARGE text returns to the heap on release, so three rounds log three fresh LARGE
  // allocations rather than one allocation and two reuses.
  for (int i = 0; i < 3; ++i) xPL_FreeStr(storeText(257));
  EXPECT_EQ(capture.countContaining("Allocating entirely new LARGE string"), 3);
}

TEST_F(StoreTest, TextIsFiledByItsLengthWhenGivenBack) {
  String s = xPL_StrAlloc(100);
  std::strcpy(s, "abc");
  // "abc" is three characters, so the 100-character block is filed in the pool for length 3, not
  // 100.
  xPL_FreeStr(s);
  EXPECT_EQ(xPL_StrAlloc(3), s);  // the roomy block serves a 3-character text
  xPL_FreeStr(s);
}

TEST_F(StoreTest, TextPoolsAreLastInFirstOut) {
  String a = storeText(44, 'a');
  String b = storeText(44, 'b');
  xPL_FreeStr(a);
  xPL_FreeStr(b);
  xpltest::StderrCapture capture;
  String first = xPL_StrAlloc(44);
  String second = xPL_StrAlloc(44);
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, a);
  // The block held 'b' characters when released, yet it comes back as an empty text.
  EXPECT_STREQ(first, "");  // handed out as the empty text
  EXPECT_TRUE(capture.hasMessage("STORE:: Reusing cache entry for String @ " + ptr(b) + " (LEN=44)"));
  xPL_FreeStr(first);
  xPL_FreeStr(second);
}

TEST_F(StoreTest, TextPoolLifecycleLines) {
  // A length with no pool yet, so the first two allocations must come from the heap and the first
  // release must create the pool.
  const int kLength = unusedLength();
  ASSERT_GT(kLength, 0);
  xpltest::StderrCapture capture;
  String a = storeText(kLength, 'p');  // no pool yet
  String b = storeText(kLength, 'q');
  xPL_FreeStr(a);                       // creates the pool
  String c = storeText(kLength, 'r');  // pops a
  String d = storeText(kLength, 's');  // pool exists but empty
  xPL_FreeStr(b);
  xPL_FreeStr(c);
  xPL_FreeStr(d);
  const std::string n = std::to_string(kLength);
  // Traced: a and b find no pool; releasing a creates it and files a with CNT=0; c pops a; d finds
  // the pool existing but empty; b, then c (which is a), then d are filed with CNT 0, 1 and 2. CNT
  // is therefore the pool's count before the push, and three blocks remain.
  const std::vector<std::string> expected = {
      "STORE:: Cache Empty, Allocating entirely new string @ " + ptr(a) + " (LEN=" + n + ")",
      "STORE:: Cache Empty, Allocating entirely new string @ " + ptr(b) + " (LEN=" + n + ")",
      "STORE:: Allocating new cache for strings " + n + " characters long",
      "STORE:: Releasing string @ " + ptr(a) + " to cache (LEN=" + n + ", CNT=0)",
      "STORE:: Reusing cache entry for String @ " + ptr(a) + " (LEN=" + n + ")",
      "STORE:: No Cache Entry found, Allocating entirely new string @ " + ptr(d) + " (LEN=" + n + ")",
      "STORE:: Releasing string @ " + ptr(b) + " to cache (LEN=" + n + ", CNT=0)",
      "STORE:: Releasing string @ " + ptr(a) + " to cache (LEN=" + n + ", CNT=1)",
      "STORE:: Releasing string @ " + ptr(d) + " to cache (LEN=" + n + ", CNT=2)",
  };
  capture.stop();
  EXPECT_EQ(capture.messages(), expected);
  EXPECT_EQ(c, a);
  EXPECT_EQ(xpl::stringPoolCount(kLength), 3);
}

TEST_F(StoreTest, DuplicatesCopyAndLog) {
  const struct {
    const char* source;
    int maxChars;
    const char* expected;
    const char* line;
  } cases[] = {
      {"abcdef", 3, "abc", "STORE:: Duped string (3 bytes copied, 3 bytes max)"},
      {"abcdef", 10, "abcdef", "STORE:: Duped string (6 bytes copied, 10 bytes max)"},
      {"abcdef", 6, "abcdef", "STORE:: Duped string (6 bytes copied, 6 bytes max)"},
      {"abcdef", 0, "", "STORE:: Duped string (0 bytes copied, 0 bytes max)"},
      // A negative limit copies nothing.
      {"abcdef", -4, "", "STORE:: Duped string (0 bytes copied, -4 bytes max)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxChars));
    xpltest::StderrCapture capture;
    // At most maxChars characters are copied: 3 of "abcdef" gives "abc", while 10 stops at the
    // source's 6; the line reports both the copied count and the limit as given.
    String copy = xPL_StrNDup(c.source, c.maxChars);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.expected);
    EXPECT_TRUE(capture.hasMessage(c.line));
    xPL_FreeStr(copy);
  }
  xpltest::StderrCapture capture;
  String copy = xPL_StrDup("hello");
  EXPECT_STREQ(copy, "hello");
  // The line from xPL_StrDup reports only the copied length.
  EXPECT_TRUE(capture.hasMessage("STORE:: Duped string (5 bytes)"));
  xPL_FreeStr(copy);
  // A text (it may be a password) is never in a store line.
  EXPECT_EQ(capture.stop().find("hello"), std::string::npos);
}

TEST_F(StoreTest, NullAndNegativeInputsAnswerNullQuietly) {
  // Every null or negative input is answered with null or nothing done, and even with debugging on
  // no line is written.
  xpltest::StderrCapture capture;
  EXPECT_EQ(xPL_StrAlloc(-1), nullptr);
  EXPECT_EQ(xPL_StrDup(nullptr), nullptr);
  EXPECT_EQ(xPL_StrNDup(nullptr, 5), nullptr);
  xPL_FreeStr(nullptr);
  xPL_FreeNVPair(nullptr);
  xPL_FreeNVList(nullptr);
  xPL_FreeMessage(nullptr);
  xPL_FreeService(nullptr);
  EXPECT_EQ(capture.stop(), "");
}

TEST_F(StoreTest, PoolArrayGrowsBySixteen) {
  const int kLength = unusedLength();
  ASSERT_GT(kLength, 0);
  std::vector<String> texts;
  // Seventeen blocks are taken so that sixteen releases fill the pool array exactly and the
  // seventeenth forces it to grow.
  for (int i = 0; i < 17; ++i) texts.push_back(storeText(kLength));
  xPL_setDebugging(FALSE);
  for (int i = 0; i < 16; ++i) xPL_FreeStr(texts[static_cast<std::size_t>(i)]);
  EXPECT_EQ(xpl::stringPoolCount(kLength), 16);
  EXPECT_EQ(xpl::stringPoolAlloc(kLength), 16);
  xPL_FreeStr(texts[16]);
  EXPECT_EQ(xpl::stringPoolCount(kLength), 17);
  // The seventeenth release grows the array by one step of sixteen, from 16 to 32 slots.
  EXPECT_EQ(xpl::stringPoolAlloc(kLength), 32);
  // Drained, the array keeps its size.
  for (int i = 0; i < 17; ++i) texts[static_cast<std::size_t>(i)] = xPL_StrAlloc(kLength);
  EXPECT_EQ(xpl::stringPoolCount(kLength), 0);
  EXPECT_EQ(xpl::stringPoolAlloc(kLength), 32);
  for (String s : texts) xPL_FreeStr(s);
}

// Takes every record of one kind out of its pool, so the next allocation is fresh.
template <typename Alloc>
std::vector<void*> drain(int (*count)(), Alloc alloc) {
  // Pulls records until the pool is empty so the next allocation must reach the heap; the caller
  // must give the held records back to restore the pool.
  std::vector<void*> held;
  while (count() > 0) held.push_back(alloc());
  return held;
}

TEST_F(StoreTest, RecordLinesAndCounters) {
  struct Kind {
    const char* name;
    int (*poolCount)();
    void* (*alloc)();
    void (*release)(void*);
    int (*total)();
    std::string (*fresh)(void*, int);
    std::string (*reuse)(void*);
    std::string (*released)(void*);
  };
  // One row per record kind: its pool count, allocation and release wrapped to void*, its
  // heap-allocation total, and builders for the fresh, reuse and release lines. Message and
  // service fresh lines carry no address, only the new total.
  const Kind kinds[] = {
      {"pair", xpl::nameValuePoolCount, [] { return static_cast<void*>(xPL_AllocNVPair()); },
       [](void* p) { xPL_FreeNVPair(static_cast<xPL_NameValuePairPtr>(p)); },
       [] { return xpl::storeCounters().totalNameValueAlloc; },
       [](void* p, int n) {
         return "STORE:: Allocating new xPL_NameValuePair @ " + ptr(p) + ", now " + std::to_string(n) +
                " pairs allocated";
       },
       [](void* p) { return "STORE:: Reused NameValuePair @ " + ptr(p) + " from cache"; },
       [](void* p) { return "STORE:: Releasing NameValuePair @ " + ptr(p) + " back to cache pool"; }},
      {"list", xpl::nameValueListPoolCount, [] { return static_cast<void*>(xPL_AllocNVList()); },
       [](void* p) { xPL_FreeNVList(static_cast<xPL_NameValueListPtr>(p)); },
       [] { return xpl::storeCounters().totalNameValueListAlloc; },
       [](void* p, int n) {
         return "STORE:: Allocating new xPL_NameValueList @ " + ptr(p) + ", now " + std::to_string(n) +
                " lists allocted";
       },
       [](void* p) { return "STORE:: Reused NameValueList @ " + ptr(p) + " from cache"; },
       [](void* p) { return "STORE:: Releasing NameValueList @ " + ptr(p) + " back to cache pool"; }},
      {"message", xpl::messagePoolCount, [] { return static_cast<void*>(xPL_AllocMessage()); },
       [](void* p) { xPL_FreeMessage(static_cast<xPL_MessagePtr>(p)); },
       [] { return xpl::storeCounters().totalMessageAlloc; },
       [](void*, int n) {
         return "STORE:: Allocated new xPL_Message, now " + std::to_string(n) + " messages allocated";
       },
       [](void* p) { return "STORE:: Reused xPL_Message @ " + ptr(p) + " from cache"; },
       [](void* p) { return "STORE:: Relesing xPL_Message @ " + ptr(p) + " back to cache pool"; }},
      {"service", xpl::servicePoolCount, [] { return static_cast<void*>(xPL_AllocService()); },
       [](void* p) { xPL_FreeService(static_cast<xPL_ServicePtr>(p)); },
       [] { return xpl::storeCounters().totalServiceAlloc; },
       [](void*, int n) {
         return "STORE:: Allocated new xPL_Service, now " + std::to_string(n) + " services allocated";
       },
       [](void* p) { return "STORE:: Reused xPL_Service @ " + ptr(p) + " from cache"; },
       [](void* p) { return "STORE:: Releasing xPL_Service @ " + ptr(p) + " back to cache pool"; }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Debugging is off while draining so the reuse lines of the drained records are not written.
    xPL_setDebugging(FALSE);
    const std::vector<void*> held = drain(k.poolCount, k.alloc);
    xPL_setDebugging(TRUE);
    const int totalBefore = k.total();

    xpltest::StderrCapture capture;
    void* record = k.alloc();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(k.total(), totalBefore + 1);
    k.release(record);
    void* again = k.alloc();
    EXPECT_EQ(again, record);
    EXPECT_EQ(k.total(), totalBefore + 1);  // counts heap allocations, not uses
    capture.stop();
    // The expected order is fresh allocation, release to the pool, then reuse of the same record.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{k.fresh(record, totalBefore + 1), k.released(record), k.reuse(record)}));

    k.release(again);
    xPL_setDebugging(FALSE);
    // The drained records go back so the pool ends as it began.
    for (void* p : held) k.release(p);
  }
}

TEST_F(StoreTest, RecordPoolsAreLastInFirstOut) {
  xPL_MessagePtr a = xPL_AllocMessage();
  xPL_MessagePtr b = xPL_AllocMessage();
  xPL_FreeMessage(a);
  xPL_FreeMessage(b);
  // b was released last, so it comes out first.
  EXPECT_EQ(xPL_AllocMessage(), b);
  EXPECT_EQ(xPL_AllocMessage(), a);
  xPL_FreeMessage(a);
  xPL_FreeMessage(b);
}

TEST_F(StoreTest, WhatIsClearedOnReuse) {
  // Pair and service come back cleared.
  xPL_NameValuePairPtr pair = xPL_AllocNVPair();
  // Fields set before release must read as cleared on the next allocation of a pair.
  pair->isBinary = TRUE;
  pair->binaryLength = 7;
  xPL_FreeNVPair(pair);
  pair = xPL_AllocNVPair();
  EXPECT_EQ(pair->isBinary, FALSE);
  EXPECT_EQ(pair->binaryLength, 0);
  EXPECT_EQ(pair->itemName, nullptr);
  xPL_FreeNVPair(pair);

  xPL_ServicePtr service = xPL_AllocService();
  service->heartbeatInterval = 300;
  service->serviceEnabled = TRUE;
  xPL_FreeService(service);
  service = xPL_AllocService();
  EXPECT_EQ(service->heartbeatInterval, 0);
  EXPECT_EQ(service->serviceEnabled, FALSE);
  xPL_FreeService(service);

  // A list keeps its pointer array; only the count is reset.
  xPL_NameValueListPtr list = xPL_AllocNVList();
  // Gives the empty list its first pointer array; the test expects that step to provide 8 slots.
  ASSERT_TRUE(xpl::ensureRoom(list->namedValues, 0, list->namedValueAlloc, xpl::kNameValueGrowBy));
  xPL_NameValuePairPtr* array = list->namedValues;
  list->namedValueCount = 0;
  xPL_FreeNVList(list);
  list = xPL_AllocNVList();
  EXPECT_EQ(list->namedValueCount, 0);
  EXPECT_EQ(list->namedValueAlloc, 8);
  EXPECT_EQ(list->namedValues, array);
  xPL_FreeNVList(list);

  // A message is handed out as it was given back.
  xPL_MessagePtr message = xPL_AllocMessage();
  message->hopCount = 5;
  xPL_FreeMessage(message);
  message = xPL_AllocMessage();
  EXPECT_EQ(message->hopCount, 5);
  // Messages come back exactly as released, so hopCount is reset before release to keep 5 from
  // reaching a later allocation.
  message->hopCount = 0;
  xPL_FreeMessage(message);
}

// Giving back the block already on top of its pool would make the pool hand
// it out twice; the second release is refused with an error line.
TEST_F(StoreTest, ImmediateDoubleReleaseIsRefused) {
  xPL_setDebugging(FALSE);
  String s = storeText(77);
  // std::max turns the -1 of a missing pool into 0.
  const int poolBefore = std::max(xpl::stringPoolCount(77), 0);
  xPL_FreeStr(s);
  {
    xpltest::StderrCapture capture;
    xPL_FreeStr(s);
    EXPECT_TRUE(capture.hasMessage("STORE:: Ignoring second release of string @ " + ptr(s)));
  }
  // Only the first release was filed, so the pool grew by one.
  EXPECT_EQ(xpl::stringPoolCount(77), poolBefore + 1);
  String first = xPL_StrAlloc(77);
  String second = xPL_StrAlloc(77);
  // Two allocations give two different blocks, showing the refused release did not put the block
  // in the pool twice.
  EXPECT_NE(first, second);
  xPL_FreeStr(first);
  xPL_FreeStr(second);

  xPL_MessagePtr m = xPL_AllocMessage();
  const int messagesBefore = xpl::messagePoolCount();
  xPL_FreeMessage(m);
  {
    xpltest::StderrCapture capture;
    xPL_FreeMessage(m);
    EXPECT_TRUE(capture.hasMessage("STORE:: Ignoring second release of xPL_Message @ " + ptr(m)));
  }
  EXPECT_EQ(xpl::messagePoolCount(), messagesBefore + 1);
}

// ---------------------------------------------------------------------------
// Exhausted heap (needs the allocation interposer; skipped under ASan)
// ---------------------------------------------------------------------------

class ExhaustedHeapTest : public StoreTest {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so a skipped test never turns debugging on.
    if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
    StoreTest::SetUp();
    // Debugging goes back off so the captured output holds the error lines under test rather than
    // debug lines.
    xPL_setDebugging(FALSE);
    xPL_Error("%s", "warm-up");  // the first log line may load time-zone data
  }
};

TEST_F(ExhaustedHeapTest, AllocationsAnswerNullWithAnErrorLine) {
  // unusedLength never picks 233, so this length stays without a pool and its allocation goes to
  // the heap.
  constexpr int kLength = 233;  // no pool: the allocation must reach the heap
  ASSERT_EQ(xpl::stringPoolCount(kLength), -1);
  const struct {
    const char* name;
    bool (*call)();
    const char* line;
  } cases[] = {
      {"text", [] { return xPL_StrAlloc(kLength) == nullptr; },
       "STORE:: Out of memory allocating a string of 233 characters"},
      {"large text", [] { return xPL_StrAlloc(5000) == nullptr; },
       "STORE:: Out of memory allocating a string of 5000 characters"},
      {"duplicate", [] { return xPL_StrDup(std::string(kLength, 'd').c_str()) == nullptr; },
       "STORE:: Out of memory allocating a string of 233 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto countersBefore = xpl::storeCounters();
    xpltest::StderrCapture capture;
    bool answeredNull = false;
    {
      // The "duplicate" case allocates its source text before the store allocates.
      const long allowed = std::string(c.name) == "duplicate" ? 1 : 0;
      // The argument is how many heap calls may pass before the refusal starts.
      xpltest::RefuseAllocation refuse(allowed);
      answeredNull = c.call();
    }
    capture.stop();
    EXPECT_TRUE(answeredNull);
    EXPECT_TRUE(capture.hasMessage(c.line)) << capture.text();
    // A refused LARGE allocation leaves the outstanding count unchanged.
    EXPECT_EQ(xpl::storeCounters().largeStringsOutstanding, countersBefore.largeStringsOutstanding);
  }
}

TEST_F(ExhaustedHeapTest, RecordAllocationAnswersNullWithAnErrorLine) {
  // With the message pool drained, the allocation below cannot be served from the cache.
  const std::vector<void*> held = drain(xpl::messagePoolCount, xPL_AllocMessage);
  const int totalBefore = xpl::storeCounters().totalMessageAlloc;
  xpltest::StderrCapture capture;
  xPL_MessagePtr message = nullptr;
  {
    xpltest::RefuseAllocation refuse;
    message = xPL_AllocMessage();
  }
  capture.stop();
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(capture.hasMessage("STORE:: Out of memory allocating an xPL_Message"));
  EXPECT_EQ(xpl::storeCounters().totalMessageAlloc, totalBefore);  // nothing taken from the heap
  for (void* p : held) xPL_FreeMessage(static_cast<xPL_MessagePtr>(p));
}

// A pool whose array cannot grow gives the block to the heap and stays usable.
TEST_F(ExhaustedHeapTest, PoolThatCannotGrowFreesTheBlock) {
  const int kLength = unusedLength();
  ASSERT_GT(kLength, 0);
  std::vector<String> texts;
  for (int i = 0; i < 17; ++i) texts.push_back(storeText(kLength));
  // Sixteen releases fill the pool array's sixteen slots, so the next release needs the array to
  // grow.
  for (int i = 0; i < 16; ++i) xPL_FreeStr(texts[static_cast<std::size_t>(i)]);
  ASSERT_EQ(xpl::stringPoolAlloc(kLength), 16);
  bool refused = false;
  xpltest::AllocCounts counts{};
  {
    xpltest::AllocCounter counter;
    xpltest::RefuseAllocation refuse;  // the pool array's realloc
    xPL_FreeStr(texts[16]);
    refused = refuse.happened();
    counts = counter.counts();
  }
  EXPECT_TRUE(refused);
  // The single heap call is the block's own free, made because the array could not take it.
  EXPECT_EQ(counts.frees, 1);  // the block went to the heap
  EXPECT_EQ(xpl::stringPoolCount(kLength), 16);
  EXPECT_EQ(xpl::stringPoolAlloc(kLength), 16);
  // Still a working pool: LIFO as before.
  String top = xPL_StrAlloc(kLength);
  // texts[15] was the last block filed, so it is still on top after the refused growth.
  EXPECT_EQ(top, texts[15]);
  xPL_FreeStr(top);
}

}  // namespace
