// Test support: counts (and on request refuses) heap allocations by
// replacing malloc, calloc, realloc and free in the test binary.
//
// This header DEFINES those functions: include it from exactly one source
// file of a test binary.  Under AddressSanitizer the sanitizer owns the heap,
// so nothing is replaced and kAllocInterposed is false (tests that need the
// counts skip themselves).  The replacements forward to glibc's own entry
// points, so memory from either side may be freed by the other.
#ifndef XPL_TEST_ALLOC_INTERPOSER_H
#define XPL_TEST_ALLOC_INTERPOSER_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define XPL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPL_TEST_UNDER_ASAN 1
#endif
#endif

namespace xpltest {

struct AllocCounts {
  long allocations;  // successful malloc, calloc and realloc calls
  long frees;        // free of a non-null block
};

#if defined(XPL_TEST_UNDER_ASAN)
inline constexpr bool kAllocInterposed = false;
#else
inline constexpr bool kAllocInterposed = true;
#endif

namespace alloc_detail {
// Plain globals: the test binaries are single-threaded where they count.
inline bool counting = false;
inline AllocCounts counts{0, 0};
// Allocation calls still allowed before one is refused; negative: never refuse.
inline long refuseAfter = -1;
inline long refused = 0;

inline bool refuseThisOne() {
  if (refuseAfter < 0) return false;
  if (refuseAfter == 0) {
    refuseAfter = -1;  // one refusal per request
    ++refused;
    return true;
  }
  --refuseAfter;
  return false;
}
}  // namespace alloc_detail

// Counts allocations made between construction and counts().
class AllocCounter {
 public:
  AllocCounter() {
    alloc_detail::counts = AllocCounts{0, 0};
    alloc_detail::counting = true;
  }
  ~AllocCounter() { alloc_detail::counting = false; }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  AllocCounts counts() const { return alloc_detail::counts; }
};

// Makes the allocation call after the next `allowed` ones answer null, once.
// Destruction withdraws a refusal that has not happened yet.
class RefuseAllocation {
 public:
  explicit RefuseAllocation(long allowed = 0) {
    alloc_detail::refused = 0;
    alloc_detail::refuseAfter = allowed;
  }
  ~RefuseAllocation() { alloc_detail::refuseAfter = -1; }
  RefuseAllocation(const RefuseAllocation&) = delete;
  RefuseAllocation& operator=(const RefuseAllocation&) = delete;
  bool happened() const { return alloc_detail::refused > 0; }
};

}  // namespace xpltest

#if !defined(XPL_TEST_UNDER_ASAN)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept {
  if (xpltest::alloc_detail::refuseThisOne()) return nullptr;
  void* block = __libc_malloc(size);
  if (block != nullptr && xpltest::alloc_detail::counting) ++xpltest::alloc_detail::counts.allocations;
  return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (xpltest::alloc_detail::refuseThisOne()) return nullptr;
  void* block = __libc_calloc(count, size);
  if (block != nullptr && xpltest::alloc_detail::counting) ++xpltest::alloc_detail::counts.allocations;
  return block;
}

void* realloc(void* block, std::size_t size) noexcept {
  if (xpltest::alloc_detail::refuseThisOne()) return nullptr;
  void* grown = __libc_realloc(block, size);
  if (grown != nullptr && xpltest::alloc_detail::counting) ++xpltest::alloc_detail::counts.allocations;
  return grown;
}

void free(void* block) noexcept {
  if (block != nullptr && xpltest::alloc_detail::counting) ++xpltest::alloc_detail::counts.frees;
  __libc_free(block);
}
}  // extern "C"
#endif

#endif  // XPL_TEST_ALLOC_INTERPOSER_H
