// command_line.h -- what the daemon and the tools share on their command
// lines: exit statuses, usage errors, numbers, and the library's switches
// (-interface, -xpldebug) checked before the library takes them.
#ifndef XPL_SUPPORT_COMMAND_LINE_H
#define XPL_SUPPORT_COMMAND_LINE_H

#include <getopt.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"
#include "program_version.h"
#include "xPL.h"

namespace support {

// Exit statuses shared by the programs: the usage status is the same for
// all of them, the daemon's start-up failures are its own (1, as ever).
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;    // bad command line; nothing was sent
inline constexpr int kExitFailure = 2;  // the runtime or a send failed

// Longest interface name the system accepts (IFNAMSIZ without its NUL).
inline constexpr std::size_t kMaxInterfaceName = IFNAMSIZ - 1;

// What --version prints, the same for every program: "<tool> <version>".
inline void printVersion(const char* tool) { std::printf("%s %s\n", tool, kProgramVersion); }

// Writes "<tool>: <reason> (see <tool> --help)" as one line on standard
// error, the one form of every program's command-line errors; the caller
// decides how to end (usageError exits with kExitUsage).
inline void printUsageError(const char* tool, const std::string& reason) {
  Logger{tool}.error("%s (see %s --help)", reason.c_str(), tool);
}

// printUsageError, then exit with kExitUsage.  Called before the runtime
// starts, so nothing has been sent.
[[noreturn]] inline void usageError(const char* tool, const std::string& reason) {
  printUsageError(tool, reason);
  std::exit(kExitUsage);
}

// Text of the two library switches, for every xPL program's --help.  The
// single-dash spellings are the ones scripts and units have always used.
inline constexpr const char* kCommonSwitchesHelp =
    "      --interface NAME  use this network interface (default: the first one\n"
    "                    that is up and not the loopback; lo: this host only)\n"
    "      --xpldebug    write the xPL library's debug lines on standard error\n"
    "                    (-interface and -xpldebug, one dash, work as well)\n";

// The two lines every --help has, ahead of its exit statuses.
inline constexpr const char* kHelpVersionHelp =
    "  -h, --help        show this text\n"
    "      --version     show the version\n";

// Shows an argument in a reason line without letting control bytes break the
// one-line rule.
inline std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return "'" + out + "'";
}

// Reports what getopt_long (run with a leading ':' and opterr = 0) could not
// take: ':' is an option whose value is missing, anything else an unknown
// option -- a short one by its letter, since optind need not have moved past
// a group of letters yet -- or, given the program's long options, a long one
// that takes no value given one ("--help=x": getopt_long then reports the
// option's own code, which must not be shown as an unknown letter).
inline std::string optionProblem(int option, char** argv, const ::option* longOptions = nullptr) {
  if (option == ':') return "option " + shown(argv[optind - 1]) + " needs a value";
  const std::string_view element = optind > 0 ? argv[optind - 1] : "";
  if (optopt != 0 && longOptions != nullptr && element.starts_with("--")) {
    const std::size_t equals = element.find('=');
    const std::string_view name = element.substr(2, equals == std::string_view::npos ? equals : equals - 2);
    for (const ::option* known = longOptions; known->name != nullptr; ++known) {
      if (equals != std::string_view::npos && known->has_arg == no_argument && known->val == optopt &&
          std::string_view(known->name).starts_with(name) && !name.empty())
        return "option " + shown(std::string("--") + known->name) + " takes no value";
    }
  }
  if (optopt != 0) return "unknown option " + shown(std::string("-") + static_cast<char>(optopt));
  return "unknown option " + shown(element);
}

[[noreturn]] inline void optionError(const char* tool, int option, char** argv,
                                     const ::option* longOptions = nullptr) {
  usageError(tool, optionProblem(option, argv, longOptions));
}

// Whole decimal number in [low, high]; digits only (no sign, no blanks).
inline bool parseNumber(std::string_view text, long low, long high, long* result) {
  if (text.empty() || text.size() > 18) return false;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return false;
  *result = value;
  return true;
}

// Decimal seconds with an optional fraction ("2", "0.5"), in (0, high].
inline bool parseSeconds(std::string_view text, double high, double* result) {
  if (text.empty() || text.size() > 32) return false;
  double value = 0;
  double scale = 0;  // 0 while reading the whole part
  bool sawDigit = false;
  for (const char c : text) {
    if (c == '.' && scale == 0) {
      scale = 0.1;
    } else if (c >= '0' && c <= '9') {
      sawDigit = true;
      if (scale == 0) {
        value = value * 10 + (c - '0');
      } else {
        value += scale * (c - '0');
        scale /= 10;
      }
    } else {
      return false;
    }
  }
  if (!sawDigit || value <= 0 || value > high) return false;
  *result = value;
  return true;
}

// Checks every "-interface NAME" on the command line before the library's
// switches are stripped, so that a missing, over-long or unknown name is a
// usage error: left to the library, a name it cannot take would be dropped
// and the runtime would start on an interface of its own choosing -- the
// very traffic the user meant to keep elsewhere.  Answers an empty text when
// the switches are usable, else the reason.
// Whether a named interface must exist now: a one-shot tool has nothing to
// wait for, a service (the daemon, the hub) waits until it appears.
enum class InterfaceAbsence { kRefused, kWaitedFor };

// One interface switch on a command line, in any of the spellings the
// library takes: "-interface NAME", "--interface NAME", "--interface=NAME".
struct InterfaceSwitch {
  std::string_view spelling;  // "-interface" or "--interface"; empty: not a switch
  const char* name = nullptr;  // null when the name is missing
  int width = 1;               // elements taken: 1, or 2 with the name apart
};

inline InterfaceSwitch interfaceSwitchAt(int argc, char** argv, int i) {
  constexpr std::string_view kWithValue = "--interface=";
  const std::string_view element = argv[i];
  if (element == "-interface" || element == "--interface") {
    if (i + 1 >= argc) return {element, nullptr, 1};
    return {element, argv[i + 1], 2};
  }
  if (element.starts_with(kWithValue)) return {"--interface", argv[i] + kWithValue.size(), 1};
  return {};
}

inline std::string checkInterfaceSwitches(int argc, char** argv,
                                          InterfaceAbsence absence = InterfaceAbsence::kRefused) {
  for (int i = 1; i < argc; ++i) {
    const InterfaceSwitch found = interfaceSwitchAt(argc, argv, i);
    if (found.spelling.empty()) continue;
    i += found.width - 1;
    const char* name = found.name;
    if (name == nullptr || name[0] == '\0') return std::string(found.spelling) + " needs an interface name";
    if (std::strlen(name) > kMaxInterfaceName) {
      return "interface name " + shown(name) + " is longer than " + std::to_string(kMaxInterfaceName) +
             " characters";
    }
    // A one-shot tool fails at once, naming what it could not find and
    // where to look.
    if (absence == InterfaceAbsence::kRefused && if_nametoindex(name) == 0)
      return "no network interface named " + shown(name) + "; `ip link` lists those there are (lo: this host only)";
  }
  return {};
}

// Takes the library's switches (-interface, -xpldebug) off the command line,
// after checking the interface names: a bad one is a usage error.
inline void takeCommonSwitches(const char* tool, int* argc, char** argv,
                               InterfaceAbsence absence = InterfaceAbsence::kRefused) {
  if (const std::string reason = checkInterfaceSwitches(*argc, argv, absence); !reason.empty())
    usageError(tool, reason);
  xPL_parseCommonArgs(argc, argv, FALSE);
}

}  // namespace support

#endif  // XPL_SUPPORT_COMMAND_LINE_H
