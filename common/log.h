// log.h -- the one way the daemon and the tools write a line: the program's
// name, ": ", the matter, on standard error; and the gate that holds back a
// line written about the same matter a moment ago.
#ifndef XPL_SUPPORT_LOG_H
#define XPL_SUPPORT_LOG_H

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace support {

// Longest line written, the name and the line end included; a longer matter
// is cut.
inline constexpr std::size_t kMaxLogLine = 1200;
using LogText = std::array<char, kMaxLogLine>;

// Formats a matter (no name, no line end) into `out`; answers it.
[[gnu::format(printf, 2, 0)]] inline std::string_view formatMatter(LogText& out, const char* format,
                                                                   std::va_list args) noexcept {
  const int length = std::vsnprintf(out.data(), out.size(), format, args);
  if (length < 0) return {};
  return {out.data(), std::min(static_cast<std::size_t>(length), out.size() - 1)};
}

// formatMatter with the arguments in line.
[[gnu::format(printf, 2, 3)]] inline std::string_view formatLine(LogText& out, const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const std::string_view text = formatMatter(out, format, args);
  va_end(args);
  return text;
}

// The logging function of one program: every line it writes is
// "<program>: <matter>\n" on standard error, written in one piece so that
// lines of processes sharing the descriptor do not interleave.  A constant
// of each program (kLog), so that code run without the program's main (a
// test) still writes its lines under the program's name.
struct Logger {
  const char* program;

  // One line about one matter, printf-checked; the format holds neither the
  // program's name nor the line end.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) const noexcept {
    LogText matter;
    std::va_list args;
    va_start(args, format);
    const std::string_view text = formatMatter(matter, format, args);
    va_end(args);
    write(text);
  }

  // A matter formatted beforehand (formatMatter).
  void write(std::string_view matter) const noexcept {
    LogText out;
    const int length = std::snprintf(out.data(), out.size(), "%s: %.*s\n", program,
                                     static_cast<int>(matter.size()), matter.data());
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= out.size()) out[out.size() - 2] = '\n';
    std::fputs(out.data(), stderr);
  }
};

// Remembers when each distinct matter was last written, so that something
// failing the same way on every request writes one line per gap, not one per
// request.  A matter is named by a short key; the line itself may carry
// details that vary.  Zero-initialized storage is a valid empty gate.
class ReportGate {
 public:
  static constexpr std::size_t kKeys = 16;     // distinct matters remembered
  static constexpr std::size_t kKeyMax = 120;  // bytes of a key compared

  // Whether a line about `key` may be written at `nowMs` (monotonic ms),
  // `gapSeconds` after the last one about it; remembers the time when so.
  bool allows(std::string_view key, long long nowMs, int gapSeconds) {
    key = key.substr(0, kKeyMax);
    Entry* oldest = &entries_[0];
    for (Entry& entry : entries_) {
      if (entry.used && std::string_view(entry.key.data(), entry.length) == key) {
        if (nowMs - entry.atMs < gapSeconds * 1000LL) return false;
        entry.atMs = nowMs;
        return true;
      }
      if (oldest->used && (!entry.used || entry.atMs < oldest->atMs)) oldest = &entry;
    }
    std::memcpy(oldest->key.data(), key.data(), key.size());
    oldest->used = true;
    oldest->length = key.size();
    oldest->atMs = nowMs;
    return true;
  }

 private:
  struct Entry {
    bool used;
    std::size_t length;
    long long atMs;
    std::array<char, kKeyMax> key;
  };
  std::array<Entry, kKeys> entries_;
};

// Writes `matter` unless `gate` wrote a line about `key` less than
// `gapSeconds` before `nowMs`; `always` writes it regardless (still
// restarting the gap).  Answers whether it was written.
inline bool logGated(const Logger& log, ReportGate& gate, std::string_view key, long long nowMs, int gapSeconds,
                     bool always, std::string_view matter) noexcept {
  if (!gate.allows(key, nowMs, gapSeconds) && !always) return false;
  log.write(matter);
  return true;
}

}  // namespace support

#endif  // XPL_SUPPORT_LOG_H
