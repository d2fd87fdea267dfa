// library_log.h -- the library's lines through a program's own logger, so
// that a program writes every line with one voice: its name, and its
// priority when standard error is the journal.
#ifndef XPL_SUPPORT_LIBRARY_LOG_H
#define XPL_SUPPORT_LIBRARY_LOG_H

#include <cstdarg>
#include <string_view>

#include "log.h"
#include "xPL.h"

namespace support {

// The level of a library line (xPL_LogLevel); an unknown value is a notice.
constexpr LogLevel libraryLevel(int level) noexcept {
  switch (level) {
    case XPL_LOG_ERROR:
      return LogLevel::error;
    case XPL_LOG_WARNING:
      return LogLevel::warning;
    case XPL_LOG_DEBUG:
      return LogLevel::debug;
    default:
      return LogLevel::notice;
  }
}

// Hands every line of the library to `log` from now on.  `log` is one of the
// programs' constants (kLog): it outlives the runtime.
inline void routeLibraryLines(const Logger& log) noexcept {
  xPL_setLogHandler(
      [](int level, const char* text, xPL_ObjectPtr userValue) {
        static_cast<const Logger*>(userValue)->write(libraryLevel(level), std::string_view(text));
      },
      const_cast<Logger*>(&log));
}

// A debug line of the program's own: written only while debugging is on
// (-xpldebug), like the library's.
[[gnu::format(printf, 2, 3)]] inline void debugLine(const Logger& log, const char* format, ...) noexcept {
  if (!xPL_isDebugging()) return;
  LogText matter;
  std::va_list args;
  va_start(args, format);
  const std::string_view text = formatMatter(matter, format, args);
  va_end(args);
  log.write(LogLevel::debug, text);
}

}  // namespace support

#endif  // XPL_SUPPORT_LIBRARY_LOG_H
