// xPL-scan.h -- the reader's and routing's byte scans, sixteen bytes (or
// thirty-two, where the processor has AVX2) at a time.  Internal to the
// library, like xPL_priv.h.
//
// Invariants: the padding every scan here relies on.
//  - A received message's copy of its datagram is followed by its NUL and
//    kReaderPadding more NULs (the reader writes them; xPL-reader).  So any
//    load of up to 64 bytes from a position at or before the copy's NUL
//    stays inside the buffer, and the NUL, a mapped byte, stops every scan
//    at the datagram's end at the latest.
//  - The store rounds its text blocks up to whole kPaddedTextStep steps,
//    zeroed when made (xPL-store).
//  Both kinds are *padded texts*: readable in whole 16-byte steps from their
//  start up to and including the step that holds their NUL.  A text the
//  application owns (a lookup name, a literal) is not one and is never read
//  by a step.
#ifndef XPL_SCAN_H
#define XPL_SCAN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "xPL_priv.h"

namespace xpl {

// Sixteen bytes searched at once, in a vector register where the target has
// them (the compiler's vector types lower to plain code where it has none).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
// A comparison of Bytes16: 0 or -1 (all bits set) in each lane.
using Matches16 = signed char __attribute__((vector_size(16)));

// One bit per lane of a step's comparison (lanes 0x00 or 0xFF), lane 0 the
// lowest bit.
inline unsigned laneBits(Matches16 matches) noexcept {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(matches)));
#else
  unsigned bits = 0;
  for (std::size_t i = 0; i < sizeof(Matches16); ++i) bits |= (matches[i] != 0 ? 1U : 0U) << i;
  return bits;
#endif
}

inline Bytes16 loadStep(const char* from) noexcept {
  Bytes16 bytes;
  std::memcpy(&bytes, from, sizeof bytes);
  return bytes;
}

// Bytes the reader asks for after a datagram's NUL in its copy, and sets to
// NUL: its scans then load 64 bytes from any position of the datagram.
inline constexpr std::size_t kReaderPadding = 64;
// The step padded texts are readable in (see Invariants above).
inline constexpr std::size_t kPaddedTextStep = sizeof(Bytes16);

// sameTextIgnoringCase for two padded texts, a whole step at a time: routing
// compares a message's target and schema with a service's identity and its
// listeners' match texts, all padded texts.  A step of one text is read only
// when all bytes before it are equal (folded) to the other's and not its
// terminator, so neither text is read past the step of its terminator.
// REQUIRES: textA and textB are padded texts (never an application's own).
inline bool samePaddedTextIgnoringCase(const char* textA, const char* textB) noexcept {
  // Names that differ mostly do so at their first byte, in more than the
  // bit that folding clears: tell those apart without a step.
  if (((textA[0] ^ textB[0]) & ~0x20) != 0) return false;
  constexpr unsigned kWholeStep = (1U << kPaddedTextStep) - 1;
  // 'a'..'z' less 0x20: adding 128 - 'a' moves them to -128..-103 as signed
  // bytes, so one signed comparison finds them.
  const auto fold = [](Bytes16 bytes) {
    const auto lower = reinterpret_cast<Matches16>(bytes + static_cast<unsigned char>(128 - 'a')) <
                       static_cast<signed char>(-128 + 26);
    return bytes - (reinterpret_cast<Bytes16>(lower) & static_cast<unsigned char>(0x20));
  };
  for (std::size_t at = 0;; at += kPaddedTextStep) {
    const Bytes16 bytesA = loadStep(textA + at);
    const Bytes16 bytesB = loadStep(textB + at);
    const unsigned ends = laneBits(reinterpret_cast<Matches16>(bytesA == 0));
    // The lanes that decide: up to and including textA's terminator (only
    // a NUL folds to a NUL, so textB must end there too), else all.
    const unsigned deciding = ends != 0 ? (2U << std::countr_zero(ends)) - 1 : kWholeStep;
    // Identical bytes, the common case, need no folding.
    unsigned equal = laneBits(reinterpret_cast<Matches16>(bytesA == bytesB));
    if ((equal & deciding) != deciding) {
      equal = laneBits(reinterpret_cast<Matches16>(fold(bytesA) == fold(bytesB)));
      if ((equal & deciding) != deciding) return false;
    }
    if (ends != 0) return true;
  }
}

// ---------------------------------------------------------------------------
// The byte mapping
// ---------------------------------------------------------------------------

// Text bytes outside kFirstUnmappedByte..kLastUnmappedByte (controls, '{', '|', '}',
// '~', DEL and 0x80..0xFF) are read as kMappedByte.
inline constexpr unsigned char kFirstUnmappedByte = 32;
inline constexpr unsigned char kLastUnmappedByte = 122;
inline constexpr char kMappedByte = '|';

constexpr char mapByte(char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) - kFirstUnmappedByte) >
                 kLastUnmappedByte - kFirstUnmappedByte
             ? kMappedByte
             : c;
}

// Eight or four bytes mapped at once (Bytes16, sixteen, is in xPL_priv.h).
using Bytes8 = unsigned char __attribute__((vector_size(8)));
using Bytes4 = unsigned char __attribute__((vector_size(4)));

// Maps sizeof(Bytes) bytes from `from` to `to`.
template <typename Bytes>
inline void mapStep(char* to, const char* from) {
  Bytes bytes;
  std::memcpy(&bytes, from, sizeof bytes);
  const auto outside = reinterpret_cast<Bytes>(bytes - kFirstUnmappedByte > kLastUnmappedByte - kFirstUnmappedByte);
  bytes = (bytes & ~outside) | (outside & static_cast<unsigned char>(kMappedByte));
  std::memcpy(to, &bytes, sizeof bytes);
}

// Copies `source` to `target` (no terminator) with the byte mapping, and
// with letters folded to capitals when `upper`.
inline void copyMapped(char* target, std::string_view source, bool upper) {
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

// ---------------------------------------------------------------------------
// Line and name scans
// ---------------------------------------------------------------------------

// Bytes that end a name: '=' (text value), '!' (binary value), '}' (end of
// block).  Anything else, line ends included, belongs to the name.
constexpr bool endsName(char c) { return c == '=' || c == '!' || c == '}'; }

// Index of the first byte at or after `from` that does not pass: by steps,
// `passLanes` marks the lanes that pass; past the last whole step,
// `passes` tells for one byte.  `length` when every byte passes.  Most
// pieces end within the first step; a long one is crossed four steps at a
// time, then the step holding its end is found again one step at a time.
template <typename PassLanes, typename Passes>
inline std::size_t firstStop(const char* base, std::size_t from, std::size_t length, PassLanes passLanes,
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

// A byte the mapping changes: outside kFirstUnmappedByte..kLastUnmappedByte.  Line
// ends and braces are among them.
constexpr bool isMapped(char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) - kFirstUnmappedByte) > kLastUnmappedByte - kFirstUnmappedByte;
}
static_assert(isMapped('\n') && isMapped('{') && isMapped('|') && isMapped('}') && isMapped('\x80') &&
              !isMapped(' ') && !isMapped('z') && !isMapped('='));

// The lanes of a step holding a byte the mapping keeps.  Adding 96 moves
// kFirstUnmappedByte..kLastUnmappedByte to -128..-38 as signed bytes, so one signed
// comparison finds them.
inline Matches16 unmappedLanes(const Bytes16& bytes) {
  using SignedBytes16 = signed char __attribute__((vector_size(16)));
  constexpr unsigned char kShift = 128 - kFirstUnmappedByte;
  constexpr signed char kAboveLastShifted = kLastUnmappedByte - kFirstUnmappedByte - 128 + 1;
  const auto shifted = reinterpret_cast<SignedBytes16>(bytes + kShift);
  return shifted < kAboveLastShifted;
}

// Index of the first line end at or after `from`; `length` when none.
inline std::size_t lineEndIn(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length, [](const char* at) { return reinterpret_cast<Matches16>(loadStep(at) != '\n'); },
      [](char c) { return c != '\n'; });
}

// Index of the first byte at or after `from` that ends a name; `length`
// when none.
inline std::size_t nameEndFrom(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length,
      [](const char* at) {
        const Bytes16 bytes = loadStep(at);
        return reinterpret_cast<Matches16>((bytes != '=') & (bytes != '!') & (bytes != '}'));
      },
      [](char c) { return !endsName(c); });
}

// Whether the mapping keeps all 64 bytes from `at`: subtracting
// kFirstUnmappedByte moves the unmapped bytes to 0..kLastUnmappedByte - kFirstUnmappedByte
// and every other byte above, so one test of the four steps' largest byte
// answers for all of them.
inline bool allUnmapped64(const char* at) {
  constexpr unsigned char kLastShifted = kLastUnmappedByte - kFirstUnmappedByte;
  auto shifted = [at](std::size_t step) { return loadStep(at + step * sizeof(Bytes16)) - kFirstUnmappedByte; };
  auto larger = [](Bytes16 a, Bytes16 b) { return a > b ? a : b; };
  const Bytes16 largest = larger(larger(shifted(0), shifted(1)), larger(shifted(2), shifted(3)));
  return laneBits(reinterpret_cast<Matches16>(largest > kLastShifted)) == 0;
}

#if defined(__x86_64__)
// Whether the processor runs AVX2 code: asked once, at start-up (false
// until then, which only means the plain steps).
inline bool detectAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
inline const bool hasAvx2 = detectAvx2();

// Bytes unmappedRunAvx2 tests at once: four of AVX2's 32-byte steps.
inline constexpr std::size_t kAvx2Block = 4 * 32;

// The 32 bytes from `from` less kFirstUnmappedByte (allUnmapped64's shift).  No
// lambdas in the AVX2 code: they would not be compiled for AVX2.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i shiftedStep32(const char* from) {
  return _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)),
                         _mm256_set1_epi8(static_cast<char>(kFirstUnmappedByte)));
}

// The start of the first kAvx2Block bytes from `at` (up to `length`)
// holding a byte the mapping changes: allUnmapped64's test on twice the bytes
// for about the same instructions.
[[gnu::target("avx2")]] inline std::size_t unmappedRunAvx2(const char* base, std::size_t at, std::size_t length) {
  constexpr std::size_t kStep = sizeof(__m256i);
  static_assert(kAvx2Block == 4 * kStep);
  const __m256i lastShifted = _mm256_set1_epi8(static_cast<char>(kLastUnmappedByte - kFirstUnmappedByte));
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
inline std::size_t firstMappedFrom(const char* base, std::size_t from, std::size_t length) {
  constexpr std::size_t kBlock = 4 * sizeof(Bytes16);
  std::size_t at = from;
#if defined(__x86_64__)
  if (hasAvx2 && at + kAvx2Block <= length) at = unmappedRunAvx2(base, at, length);
#endif
  while (at + kBlock <= length && allUnmapped64(base + at)) at += kBlock;
  return firstStop(
      base, at, length, [](const char* step) { return unmappedLanes(loadStep(step)); },
      [](char c) { return !isMapped(c); });
}

// Index of the first byte at or after `from` that ends a name or that the
// mapping changes ('}' is both); `length` when none.
inline std::size_t firstNameStopFrom(const char* base, std::size_t from, std::size_t length) {
  return firstStop(
      base, from, length,
      [](const char* at) {
        const Bytes16 bytes = loadStep(at);
        return unmappedLanes(bytes) & reinterpret_cast<Matches16>((bytes != '=') & (bytes != '!'));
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
    std::uint64_t unmapped = 0;
#pragma GCC unroll 4
    for (std::size_t step = 0; step < kWindow / sizeof(Bytes16); ++step)
      unmapped |= static_cast<std::uint64_t>(laneBits(unmappedLanes(loadStep(base_ + from + step * sizeof(Bytes16)))))
              << (step * sizeof(Bytes16));
    mapped_ = ~unmapped;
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
      mapped_ = ~(laneBits(unmappedLanes(low)) | (laneBits(unmappedLanes(high)) << kWindow / 2));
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
      mapped_ = ~(laneBits(unmappedLanes(loadStep(base_ + from))) |
                  (laneBits(unmappedLanes(loadStep(base_ + from + kWindow / 2))) << kWindow / 2));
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

}  // namespace xpl

#endif  // XPL_SCAN_H
