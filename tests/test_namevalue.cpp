// Name/value lists: order, first-match lookups ignoring case, growth, binary values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "xPL.h"
#include "xPL_priv.h"

namespace {

// A list that is given back to the store when the test ends.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = xPL_newNamedValueList();
    ASSERT_NE(list, nullptr);
  }
  void TearDown() override { xPL_freeNamedValueList(list); }

  // "name=value" for each pair in order ("name" alone for a pair without value).
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (int i = 0; i < xPL_getNamedValueCount(list); ++i) {
      const xPL_NameValuePairPtr p = xPL_getNamedValuePairAt(list, i);
      std::string line = p->itemName;
      if (p->itemValue != nullptr && !p->isBinary) line += "=" + std::string(p->itemValue);
      out.push_back(line);
    }
    return out;
  }

  // Attaches decoded bytes to a new pair the way the message reader does.
  xPL_NameValuePairPtr addBinary(const char* name, const std::string& bytes) {
    xPL_NameValuePairPtr p = xPL_newNamedValuePair(list, name);
    auto* block = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    p->itemValue = block;
    p->isBinary = TRUE;
    p->binaryLength = static_cast<int>(bytes.size());
    return p;
  }

  xPL_NameValueListPtr list = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(ListTest, LookupsFindTheFirstPairIgnoringCase) {
  xPL_addNamedValue(list, "text", "first");
  xPL_addNamedValue(list, "TEXT", "second");
  xPL_addNamedValue(list, "other", "x");
  EXPECT_EQ(xPL_getNamedValueCount(list), 3);
  for (const char* form : {"text", "TEXT", "Text"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(xPL_getNamedValueIndex(list, form), 0);
    EXPECT_STREQ(xPL_getNamedValue(list, form), "first");
    EXPECT_EQ(xPL_getNamedValuePair(list, form), xPL_getNamedValuePairAt(list, 0));
    EXPECT_EQ(xPL_doesNamedValueExist(list, form), TRUE);
  }
  EXPECT_EQ(xPL_getNamedValueIndex(list, "OTHER"), 2);
  EXPECT_EQ(xPL_getNamedValueIndex(list, "tex"), -1);
  EXPECT_EQ(xPL_getNamedValue(list, "missing"), nullptr);
  EXPECT_EQ(xPL_doesNamedValueExist(list, "missing"), FALSE);
}

TEST_F(ListTest, SetChangesOnlyTheFirstAndKeepsPositionAndNameCase) {
  xPL_addNamedValue(list, "a", "1");
  xPL_addNamedValue(list, "Dup", "x");
  xPL_addNamedValue(list, "b", "2");
  xPL_addNamedValue(list, "DUP", "y");
  xPL_addNamedValue(list, "dup", "z");
  xPL_setNamedValue(list, "dUP", "new");
  EXPECT_EQ(contents(), (Lines{"a=1", "Dup=new", "b=2", "DUP=y", "dup=z"}));

  xPL_setNamedValue(list, "c", "3");  // absent: appended
  EXPECT_EQ(contents().back(), "c=3");

  xPL_clearNamedValue(list, "DUP");  // all three go, the rest keep their order
  EXPECT_EQ(contents(), (Lines{"a=1", "b=2", "c=3"}));
}

TEST_F(ListTest, PairsWithoutValue) {
  xPL_addNamedValue(list, "empty", nullptr);
  xPL_addNamedValue(list, "set", "v");
  xPL_setNamedValue(list, "set", nullptr);
  for (const char* name : {"empty", "set"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(xPL_doesNamedValueExist(list, name), TRUE);
    EXPECT_EQ(xPL_getNamedValue(list, name), nullptr);
  }
  EXPECT_EQ(xPL_getNamedValueCount(list), 2);
  xPL_setNamedValue(list, "empty", "now");
  EXPECT_STREQ(xPL_getNamedValue(list, "empty"), "now");
}

TEST_F(ListTest, SetNamedValuesAppliesCouplesInOrder) {
  xPL_addNamedValue(list, "k", "old1");
  xPL_addNamedValue(list, "K", "old2");
  xPL_setNamedValues(list, "k", "new", "n", "1", "N", "2", static_cast<const char*>(nullptr));
  // "N" after "n" finds the pair the first couple appended.
  EXPECT_EQ(contents(), (Lines{"k=new", "K=old2", "n=2"}));
}

TEST_F(ListTest, GrowsByEightAndKeepsItsArray) {
  // A list record never used before: the pooled ones may have grown already.
  std::vector<xPL_NameValueListPtr> pooled;
  while (xpl::nameValueListPoolCount() > 0) pooled.push_back(xPL_AllocNVList());
  xPL_NameValueListPtr fresh = xPL_newNamedValueList();
  xPL_freeNamedValueList(list);
  list = fresh;
  for (xPL_NameValueListPtr p : pooled) xPL_FreeNVList(p);
  EXPECT_EQ(list->namedValueAlloc, 0);
  for (int i = 0; i < 8; ++i) xPL_addNamedValue(list, ("n" + std::to_string(i)).c_str(), "v");
  EXPECT_EQ(list->namedValueAlloc, 8);
  xPL_addNamedValue(list, "ninth", "v");
  EXPECT_EQ(list->namedValueAlloc, 16);
  EXPECT_EQ(xPL_getNamedValueCount(list), 9);
  xPL_clearAllNamedValues(list);
  EXPECT_EQ(xPL_getNamedValueCount(list), 0);
  EXPECT_EQ(list->namedValueAlloc, 16);
  EXPECT_NE(list->namedValues, nullptr);
}

TEST_F(ListTest, IndexOutsideTheListIsIgnored) {
  xPL_addNamedValue(list, "a", "1");
  xPL_addNamedValue(list, "b", "2");
  for (int index : {-1, 2, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(xPL_getNamedValuePairAt(list, index), nullptr);
    xPL_clearNamedValueAt(list, index);
    EXPECT_EQ(contents(), (Lines{"a=1", "b=2"}));
  }
}

TEST_F(ListTest, RemovingAtAPositionKeepsTheOthersInOrder) {
  const struct {
    int index;
    Lines expected;
  } cases[] = {{0, {"b=2", "c=3"}}, {1, {"a=1", "c=3"}}, {2, {"a=1", "b=2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    xPL_clearAllNamedValues(list);
    xPL_setNamedValues(list, "a", "1", "b", "2", "c", "3", static_cast<const char*>(nullptr));
    xPL_clearNamedValueAt(list, c.index);
    EXPECT_EQ(contents(), c.expected);
    EXPECT_EQ(list->namedValues[2], nullptr);  // the vacated slot is cleared
  }
}

TEST_F(ListTest, BinaryPairIsNotATextAndFreesItsBytesWithTheHeap) {
  // Bytes with an embedded NUL: as a C text they would look 2 characters long.
  const std::string bytes("\x01\x02\x00\xff\x10", 5);
  xPL_NameValuePairPtr p = addBinary("blob", bytes);
  EXPECT_EQ(xPL_getNamedValue(list, "blob"), nullptr);
  EXPECT_EQ(xPL_getNamedValuePair(list, "BLOB"), p);
  EXPECT_EQ(xPL_doesNamedValueExist(list, "blob"), TRUE);

  // Turning it into a text pair gives the bytes back to the heap, not to the store.
  const int poolBefore = xpl::stringPoolCount(2);
  xPL_setNamedValue(list, "blob", "text");
  EXPECT_EQ(p->isBinary, FALSE);
  EXPECT_STREQ(xPL_getNamedValue(list, "blob"), "text");
  EXPECT_EQ(xpl::stringPoolCount(2), poolBefore);

  // Releasing a binary pair: same rule (a leak or a store entry would show).
  addBinary("blob2", bytes);
  const int poolAfter = xpl::stringPoolCount(2);
  xPL_clearNamedValue(list, "blob2");
  EXPECT_EQ(xpl::stringPoolCount(2), poolAfter);
}

// The new value may be the pair's own text (or a part of it), as in
// xPL_setNamedValue(list, n, xPL_getNamedValue(list, n)): the old text is
// given back only after the new one has been copied from it.  A short text
// returns to a pool whose next allocation hands the same block out again; a
// LARGE one goes straight back to the heap.
TEST_F(ListTest, NewValueTakenFromThePairsOwnTextIsKept) {
  struct Case {
    const char* name;
    std::string held;
    int offset;  // where in the held text the new value starts
  };
  const Case cases[] = {
      {"short, whole", "on", 0},
      {"short, tail", "level=on", 6},
      {"LARGE, whole", std::string(300, 'v'), 0},
      {"LARGE, tail", std::string(5, 'a') + std::string(295, 'b'), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xPL_addNamedValue(list, "before", "x");
    xPL_setNamedValue(list, "value", c.held.c_str());
    xPL_setNamedValue(list, "VALUE", xPL_getNamedValue(list, "value") + c.offset);
    ASSERT_NE(xPL_getNamedValue(list, "value"), nullptr);
    EXPECT_EQ(std::string(xPL_getNamedValue(list, "value")), c.held.substr(static_cast<std::size_t>(c.offset)));
    EXPECT_EQ(xPL_getNamedValueIndex(list, "value"), 1) << "the pair keeps its place";
    xPL_clearAllNamedValues(list);
  }
}

// Clearing by a name held by one of the pairs themselves: that text goes
// back with its pair, so no comparison may read it afterwards (a LARGE name
// goes straight back to the heap).
TEST_F(ListTest, ClearingByAPairsOwnNameRemovesEveryMatch) {
  for (const std::string& name : {std::string("dup"), std::string(300, 'n')}) {
    SCOPED_TRACE(name.size());
    xPL_addNamedValue(list, name.c_str(), "1");
    xPL_addNamedValue(list, "keep", "a");
    xPL_addNamedValue(list, name.c_str(), "2");
    xPL_addNamedValue(list, "other", "b");
    xPL_addNamedValue(list, name.c_str(), "3");
    xPL_clearNamedValue(list, xPL_getNamedValuePairAt(list, 0)->itemName);
    ASSERT_EQ(xPL_getNamedValueCount(list), 2);
    EXPECT_STREQ(xPL_getNamedValuePairAt(list, 0)->itemName, "keep");
    EXPECT_STREQ(xPL_getNamedValuePairAt(list, 1)->itemName, "other");
    EXPECT_EQ(xPL_getNamedValueIndex(list, name.c_str()), -1);
    xPL_clearAllNamedValues(list);
  }
}

TEST_F(ListTest, ReleasedListComesBackEmptyWithItsArray) {
  xPL_addNamedValue(list, "a", "1");
  xPL_NameValueListPtr released = list;
  const int slots = list->namedValueAlloc;
  xPL_NameValuePairPtr* array = list->namedValues;
  ASSERT_GE(slots, 8);
  xPL_freeNamedValueList(list);
  list = xPL_newNamedValueList();  // the pool is LIFO: the same record
  EXPECT_EQ(list, released);
  EXPECT_EQ(xPL_getNamedValueCount(list), 0);
  EXPECT_EQ(list->namedValueAlloc, slots);
  EXPECT_EQ(list->namedValues, array);
}

TEST(NullList, AcceptedByLookupsAndRemovals) {
  EXPECT_EQ(xPL_getNamedValueIndex(nullptr, "a"), -1);
  EXPECT_EQ(xPL_getNamedValuePair(nullptr, "a"), nullptr);
  EXPECT_EQ(xPL_getNamedValue(nullptr, "a"), nullptr);
  EXPECT_EQ(xPL_doesNamedValueExist(nullptr, "a"), FALSE);
  EXPECT_EQ(xPL_getNamedValueCount(nullptr), 0);
  EXPECT_EQ(xPL_getNamedValuePairAt(nullptr, 0), nullptr);
  xPL_clearNamedValueAt(nullptr, 0);
  xPL_clearNamedValue(nullptr, "a");
  xPL_clearAllNamedValues(nullptr);
  xPL_freeNamedValueList(nullptr);
  EXPECT_EQ(xPL_newNamedValuePair(nullptr, "a"), nullptr);
  xPL_addNamedValue(nullptr, "a", "b");
  xPL_setNamedValue(nullptr, "a", "b");
}

TEST_F(ListTest, NullNameIsNotAdded) {
  EXPECT_EQ(xPL_newNamedValuePair(list, nullptr), nullptr);
  xPL_addNamedValue(list, nullptr, "v");
  EXPECT_EQ(xPL_getNamedValueCount(list), 0);
}

// A list whose array cannot grow keeps its pairs and takes nothing more.
TEST_F(ListTest, ListThatCannotGrowStaysUsable) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
  // The list may come from the store with slots to spare: fill them all.
  xPL_addNamedValue(list, "n", "v");
  while (xPL_getNamedValueCount(list) < list->namedValueAlloc) xPL_addNamedValue(list, "n", "v");
  const int slots = list->namedValueAlloc;
  const auto pairsBefore = xpl::nameValuePoolCount();
  bool refused = false;
  {
    xpltest::RefuseAllocation refuse;  // the array's realloc
    xPL_addNamedValue(list, "extra", "v");
    refused = refuse.happened();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(xPL_getNamedValueCount(list), slots);
  EXPECT_EQ(list->namedValueAlloc, slots);
  EXPECT_EQ(xPL_doesNamedValueExist(list, "extra"), FALSE);
  EXPECT_EQ(xpl::nameValuePoolCount(), pairsBefore);  // no pair taken and dropped
  xPL_addNamedValue(list, "extra", "v");             // the heap is back: it grows
  EXPECT_EQ(list->namedValueAlloc, slots + 8);
  EXPECT_STREQ(xPL_getNamedValue(list, "EXTRA"), "v");
}

}  // namespace
