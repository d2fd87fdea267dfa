// log.h -- the one way the daemon and the tools write a line: the program's
// name, ": ", the matter, on standard error (led by its syslog priority when
// standard error is the journal); and the gate that holds back a line
// written about the same matter a moment ago.
#ifndef XPL_SUPPORT_LOG_H
#define XPL_SUPPORT_LOG_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace support {

// A line's level; the values are its syslog priority.
enum class LogLevel : int { error = 3, warning = 4, notice = 5, debug = 7 };

// Whether `journalStream` ("DEV:INO", as the service manager sets
// JOURNAL_STREAM) names the file open on `fd`.  A stream handed on to a
// child whose standard error went elsewhere names another file: no match.
inline bool streamIsJournal(int fd, const char* journalStream) noexcept {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const char* const end = text.data() + text.size();
  const auto dev = std::from_chars(text.data(), text.data() + colon, device);
  if (dev.ec != std::errc{} || dev.ptr != text.data() + colon) return false;
  const auto ino = std::from_chars(text.data() + colon + 1, end, inode);
  if (ino.ec != std::errc{} || ino.ptr != end || colon + 1 == text.size()) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

namespace detail {
// -1 until the first line decides it; then whether standard error is the
// journal.  A test sets it back to -1 to have it decided again.
inline int stderrJournal = -1;
}  // namespace detail

// Whether lines start with their syslog priority: decided once, at the
// first line, from JOURNAL_STREAM and standard error.
inline bool stderrIsJournal() noexcept {
  if (detail::stderrJournal < 0)
    detail::stderrJournal = streamIsJournal(STDERR_FILENO, std::getenv("JOURNAL_STREAM")) ? 1 : 0;
  return detail::stderrJournal == 1;
}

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
// lines of processes sharing the descriptor do not interleave; when standard
// error is the journal, the line starts with its priority ("<3>" ... "<7>")
// so that the journal files it at its level.  A constant of each program
// (kLog), so that code run without the program's main (a test) still writes
// its lines under the program's name.  Debug lines are written when asked
// for: the caller decides whether debugging is on.
struct Logger {
  const char* program;

  // One line about one matter, printf-checked; the format holds neither the
  // program's name nor the line end.  line() is a notice.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    writeFormatted(LogLevel::notice, format, args);
    va_end(args);
  }
  [[gnu::format(printf, 2, 3)]] void error(const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    writeFormatted(LogLevel::error, format, args);
    va_end(args);
  }
  [[gnu::format(printf, 2, 3)]] void warning(const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    writeFormatted(LogLevel::warning, format, args);
    va_end(args);
  }
  [[gnu::format(printf, 2, 3)]] void debug(const char* format, ...) const noexcept {
    std::va_list args;
    va_start(args, format);
    writeFormatted(LogLevel::debug, format, args);
    va_end(args);
  }

  // A matter formatted beforehand (formatMatter), as a notice.
  void write(std::string_view matter) const noexcept { write(LogLevel::notice, matter); }

  void write(LogLevel level, std::string_view matter) const noexcept {
    LogText out;
    const char priority[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>', '\0'};
    const int length = std::snprintf(out.data(), out.size(), "%s%s: %.*s\n", stderrIsJournal() ? priority : "",
                                     program, static_cast<int>(matter.size()), matter.data());
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= out.size()) out[out.size() - 2] = '\n';
    std::fputs(out.data(), stderr);
  }

 private:
  [[gnu::format(printf, 3, 0)]] void writeFormatted(LogLevel level, const char* format,
                                                    std::va_list args) const noexcept {
    LogText matter;
    write(level, formatMatter(matter, format, args));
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

// Writes `matter` at `level` unless `gate` wrote a line about `key` less
// than `gapSeconds` before `nowMs`; `always` writes it regardless (still
// restarting the gap).  Answers whether it was written.
inline bool logGated(const Logger& log, ReportGate& gate, std::string_view key, long long nowMs, int gapSeconds,
                     bool always, std::string_view matter, LogLevel level = LogLevel::notice) noexcept {
  if (!gate.allows(key, nowMs, gapSeconds) && !always) return false;
  log.write(level, matter);
  return true;
}

}  // namespace support

#endif  // XPL_SUPPORT_LOG_H
