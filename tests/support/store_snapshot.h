// Test support: a snapshot of the object store's pools and counters, to
// show that an operation gave back everything it took.
//
// On a warm store, an operation that returns every record and text it takes
// leaves each pool holding exactly as many blocks as before, and the heap
// counters unchanged.  A leaked text shows as one block missing from the
// pool of its length; a text given back that was never the operation's
// (a service's identity text, say) shows as one block too many.
#ifndef XPL_TEST_STORE_SNAPSHOT_H
#define XPL_TEST_STORE_SNAPSHOT_H

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "xPL_priv.h"

namespace xpltest {

struct StoreSnapshot {
  xpl::StoreCounters counters{};
  int messages = 0;
  int pairs = 0;
  int lists = 0;
  int services = 0;
  // Blocks in the string pool of each length; -1 while that pool does not exist.
  std::array<int, xpl::kMaxCachedStringLength + 1> strings{};

  static StoreSnapshot take() {
    StoreSnapshot s;
    s.counters = xpl::storeCounters();
    s.messages = xpl::messagePoolCount();
    s.pairs = xpl::nameValuePoolCount();
    s.lists = xpl::nameValueListPoolCount();
    s.services = xpl::servicePoolCount();
    for (int length = 0; length <= xpl::kMaxCachedStringLength; ++length)
      s.strings[static_cast<std::size_t>(length)] = xpl::stringPoolCount(length);
    return s;
  }

  // Blocks in the pool of `length`, a pool not yet created counting as empty.
  int stringsOfLength(int length) const {
    const int held = strings[static_cast<std::size_t>(length)];
    return held < 0 ? 0 : held;
  }
};

// Puts at least `perLength` blocks in the string pool of every length.  An
// empty pool hides a leak (each request then goes to the heap and the pool
// stays at 0); a primed pool shows it as a block missing.
inline void primeStringPools(int perLength) {
  std::vector<String> texts;
  for (int length = 0; length <= xpl::kMaxCachedStringLength; ++length) {
    for (int i = 0; i < perLength; ++i) {
      String text = xPL_StrAlloc(length);
      std::memset(text, 'p', static_cast<std::size_t>(length));
      text[length] = '\0';
      texts.push_back(text);
    }
  }
  for (String text : texts) xPL_FreeStr(text);
}

// Every difference between two snapshots, one per line; empty when equal.
inline std::string storeDifferences(const StoreSnapshot& before, const StoreSnapshot& after) {
  std::string out;
  auto note = [&out](const char* what, int was, int now) {
    if (was != now)
      out += std::string(what) + ": " + std::to_string(was) + " -> " + std::to_string(now) + "\n";
  };
  note("totalNameValueAlloc", before.counters.totalNameValueAlloc, after.counters.totalNameValueAlloc);
  note("totalNameValueListAlloc", before.counters.totalNameValueListAlloc,
       after.counters.totalNameValueListAlloc);
  note("totalMessageAlloc", before.counters.totalMessageAlloc, after.counters.totalMessageAlloc);
  note("totalServiceAlloc", before.counters.totalServiceAlloc, after.counters.totalServiceAlloc);
  note("largeStringsOutstanding", before.counters.largeStringsOutstanding,
       after.counters.largeStringsOutstanding);
  note("message pool", before.messages, after.messages);
  note("pair pool", before.pairs, after.pairs);
  note("list pool", before.lists, after.lists);
  note("service pool", before.services, after.services);
  for (int length = 0; length <= xpl::kMaxCachedStringLength; ++length) {
    const std::string what = "string pool " + std::to_string(length);
    note(what.c_str(), before.stringsOfLength(length), after.stringsOfLength(length));
  }
  return out;
}

}  // namespace xpltest

#endif  // XPL_TEST_STORE_SNAPSHOT_H
