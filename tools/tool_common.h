// tool_common.h -- helpers shared by the companion tools (xpl-hub, xpl-send,
// xpl-logger).  Header-only: every .cpp in tools/ is a program of its own.
//
// Everything here works on the wire format's own rules: what an identity,
// a schema, a body name or a value may hold so that every peer reads back
// exactly what was sent, and how large the formatted text of a message is.
#ifndef XPL_TOOL_COMMON_H
#define XPL_TOOL_COMMON_H

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "xPL.h"

namespace xpltool {

// ---------------------------------------------------------------------------
// Exit statuses shared by the tools.
// ---------------------------------------------------------------------------

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;    // bad command line; nothing was sent
inline constexpr int kExitFailure = 2;  // the runtime or a send failed

// A formatted message holds at most this many bytes.
inline constexpr int kMaxWireBytes = 1499;
// Identity and schema limits of the xPL addressing scheme (characters).
inline constexpr std::size_t kMaxVendorLength = 8;
inline constexpr std::size_t kMaxDeviceLength = 8;
inline constexpr std::size_t kMaxInstanceLength = 16;
inline constexpr std::size_t kMaxSchemaPartLength = 8;
inline constexpr std::size_t kMaxBodyNameLength = 16;
// A group's name after "XPL-GROUP."; readers keep only this many characters.
inline constexpr std::size_t kMaxGroupNameLength = 16;
inline constexpr std::string_view kGroupPrefix = "XPL-GROUP.";
// Longest interface name the system accepts (IFNAMSIZ without its NUL).
inline constexpr std::size_t kMaxInterfaceName = IFNAMSIZ - 1;

// The protocol number of UDP: the system's protocol table where it names it,
// else the number the socket API fixes (minimal roots and container images
// often lack /etc/protocols).
inline int udpProtocolNumber() {
  const protoent* udp = ::getprotobyname("udp");
  return udp != nullptr ? udp->p_proto : IPPROTO_UDP;
}

// ---------------------------------------------------------------------------
// Command-line errors
// ---------------------------------------------------------------------------

// Writes "<tool>: <reason>" as one line on standard error and exits with
// kExitUsage.  Called before the runtime starts, so nothing has been sent.
inline void printUsageError(const char* tool, const std::string& reason) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", tool, reason.c_str(), tool);
}

[[noreturn]] inline void usageError(const char* tool, const std::string& reason) {
  printUsageError(tool, reason);
  std::exit(kExitUsage);
}

// Text of the two library switches, for every tool's --help.
inline constexpr const char* kCommonSwitchesHelp =
    "  -interface NAME   use this network interface (default: the first one that\n"
    "                    is up and not the loopback)\n"
    "  -xpldebug         write the library's debug lines on standard error\n";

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
// a group of letters yet.
inline std::string optionProblem(int option, char** argv) {
  if (option == ':') return "option " + shown(argv[optind - 1]) + " needs a value";
  if (optopt != 0) return "unknown option " + shown(std::string("-") + static_cast<char>(optopt));
  return "unknown option " + shown(argv[optind - 1]);
}

[[noreturn]] inline void optionError(const char* tool, int option, char** argv) {
  usageError(tool, optionProblem(option, argv));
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

inline std::string checkInterfaceSwitches(int argc, char** argv,
                                          InterfaceAbsence absence = InterfaceAbsence::kRefused) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-interface") != 0) continue;
    if (i + 1 >= argc) return "-interface needs an interface name";
    const char* name = argv[++i];
    if (name[0] == '\0') return "-interface needs an interface name";
    if (std::strlen(name) > kMaxInterfaceName) {
      return "interface name " + shown(name) + " is longer than " + std::to_string(kMaxInterfaceName) +
             " characters";
    }
    if (absence == InterfaceAbsence::kRefused && if_nametoindex(name) == 0)
      return "no network interface named " + shown(name);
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

// ---------------------------------------------------------------------------
// Identity, schema and body rules
// ---------------------------------------------------------------------------

inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1..maxLength characters, each a letter, a digit or (if allowed) "-".
inline bool isIdentPart(std::string_view text, std::size_t maxLength, bool allowHyphen) {
  if (text.empty() || text.size() > maxLength) return false;
  for (const char c : text) {
    if (!isAsciiAlnum(c) && !(allowHyphen && c == '-')) return false;
  }
  return true;
}

struct Identity {
  std::string vendor;
  std::string device;
  std::string instance;
};

// Splits "vendor-device.instance" the way readers do (vendor up to the first
// "-", device up to the next ".") and checks each part.  Answers an empty text
// on success, else the reason.
inline std::string parseIdentity(std::string_view text, Identity* identity) {
  const auto dash = text.find('-');
  const auto dot = dash == std::string_view::npos ? std::string_view::npos : text.find('.', dash + 1);
  if (dash == std::string_view::npos || dot == std::string_view::npos) {
    return shown(text) + " is not of the form vendor-device.instance";
  }
  const auto vendor = text.substr(0, dash);
  const auto device = text.substr(dash + 1, dot - dash - 1);
  const auto instance = text.substr(dot + 1);
  if (!isIdentPart(vendor, kMaxVendorLength, false)) {
    return "vendor " + shown(vendor) + " must be 1 to 8 letters or digits";
  }
  if (!isIdentPart(device, kMaxDeviceLength, false)) {
    return "device " + shown(device) + " must be 1 to 8 letters or digits";
  }
  if (!isIdentPart(instance, kMaxInstanceLength, true)) {
    return "instance " + shown(instance) + " must be 1 to 16 letters, digits or '-'";
  }
  identity->vendor = vendor;
  identity->device = device;
  identity->instance = instance;
  return {};
}

enum class TargetKind { kBroadcast, kGroup, kDevice };

// The host name, cut at its first "." and reduced to what an instance may
// hold, so that messages from different hosts tell apart by default;
// "default" when the host has no usable name.
inline std::string hostInstance() {
  constexpr const char* kFallbackInstance = "default";
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return kFallbackInstance;
  std::string instance;
  for (const char* c = host; *c != '\0' && *c != '.' && instance.size() < kMaxInstanceLength; ++c) {
    if (isAsciiAlnum(*c) || *c == '-') instance += *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  return instance.empty() ? kFallbackInstance : instance;
}

struct Target {
  TargetKind kind = TargetKind::kBroadcast;
  std::string group;  // kGroup: the name after "XPL-GROUP."
  Identity device;    // kDevice
};

inline bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// "*", "XPL-GROUP.name" (prefix in any case) or vendor-device.instance.
inline std::string parseTarget(std::string_view text, Target* target) {
  if (text == "*") {
    target->kind = TargetKind::kBroadcast;
    return {};
  }
  if (startsWithIgnoreCase(text, kGroupPrefix)) {
    const auto group = text.substr(kGroupPrefix.size());
    if (!isIdentPart(group, kMaxGroupNameLength, true)) {
      return "group name " + shown(group) + " must be 1 to 16 letters, digits or '-'";
    }
    target->kind = TargetKind::kGroup;
    target->group = group;
    return {};
  }
  Identity device;
  std::string reason = parseIdentity(text, &device);
  if (!reason.empty()) return "target: " + reason;
  target->kind = TargetKind::kDevice;
  target->device = std::move(device);
  return {};
}

// "class.type", each part 1..8 letters, digits or "-".
inline std::string parseSchema(std::string_view text, std::string* schemaClass, std::string* schemaType) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return "schema " + shown(text) + " is not of the form class.type";
  const auto cls = text.substr(0, dot);
  const auto type = text.substr(dot + 1);
  if (!isIdentPart(cls, kMaxSchemaPartLength, true) || !isIdentPart(type, kMaxSchemaPartLength, true)) {
    return "schema " + shown(text) + ": class and type must each be 1 to 8 letters, digits or '-'";
  }
  *schemaClass = cls;
  *schemaType = type;
  return {};
}

// "name=value": the name is what precedes the first "=" (so it never holds
// one); the value may hold "=" but no control character, since a line feed
// ends the line on the wire and readers replace the other control bytes.
inline std::string parseBodyPair(std::string_view text, std::string* name, std::string* value) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return "body pair " + shown(text) + " is not of the form name=value";
  const auto n = text.substr(0, eq);
  const auto v = text.substr(eq + 1);
  if (!isIdentPart(n, kMaxBodyNameLength, true)) {
    return "body pair " + shown(text) + ": the name must be 1 to 16 letters, digits or '-'";
  }
  for (const char c : v) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') return "body pair " + shown(n) + ": the value holds a line feed";
    if (byte < 0x20 || byte == 0x7F) {
      return "body pair " + shown(n) + ": the value holds a control character";
    }
  }
  *name = n;
  *value = v;
  return {};
}

inline const char* wireTypeName(xPL_MessageType type) {
  switch (type) {
    case xPL_MESSAGE_COMMAND: return "xpl-cmnd";
    case xPL_MESSAGE_STATUS: return "xpl-stat";
    case xPL_MESSAGE_TRIGGER: return "xpl-trig";
    default: return nullptr;
  }
}

// Bytes of the formatted message: the writer's exact layout, line by line.
// REQUIRES: `type` is command, status or trigger.
template <typename Pairs>
std::size_t wireLength(xPL_MessageType type, const Identity& source, const Target& target,
                       std::string_view schemaClass, std::string_view schemaType, const Pairs& body) {
  std::size_t n = std::strlen(wireTypeName(type)) + 1;            // "xpl-cmnd\n"
  n += 2 + 6;                                                     // "{\n" "hop=1\n"
  n += 7 + source.vendor.size() + 1 + source.device.size() + 1 + source.instance.size() + 1;
  n += 7;                                                         // "target="
  switch (target.kind) {
    case TargetKind::kBroadcast: n += 1; break;
    case TargetKind::kGroup: n += kGroupPrefix.size() + target.group.size(); break;
    case TargetKind::kDevice:
      n += target.device.vendor.size() + 1 + target.device.device.size() + 1 + target.device.instance.size();
      break;
  }
  n += 1 + 2;                                                     // "\n" "}\n"
  n += schemaClass.size() + 1 + schemaType.size() + 1 + 2;        // "c.t\n" "{\n"
  for (const auto& [name, value] : body) n += name.size() + 1 + value.size() + 1;
  n += 2;                                                         // "}\n"
  return n;
}

// ---------------------------------------------------------------------------
// Schema patterns for filtering: "class.type", "class" or "class.*",
// "*.type", "*" or "*.*"; compared ignoring ASCII case.
// ---------------------------------------------------------------------------

struct SchemaPattern {
  std::string schemaClass;  // empty: any
  std::string schemaType;   // empty: any
};

inline std::string parseSchemaPattern(std::string_view text, SchemaPattern* pattern) {
  const auto dot = text.find('.');
  std::string_view cls = text.substr(0, dot);
  std::string_view type = dot == std::string_view::npos ? std::string_view("*") : text.substr(dot + 1);
  const auto partOk = [](std::string_view part) {
    return part == "*" || isIdentPart(part, kMaxSchemaPartLength, true);
  };
  if (!partOk(cls) || !partOk(type)) {
    return "schema pattern " + shown(text) + " must be class.type, class.*, *.type or *";
  }
  pattern->schemaClass = cls == "*" ? std::string() : std::string(cls);
  pattern->schemaType = type == "*" ? std::string() : std::string(type);
  return {};
}

// A message without a schema matches only a pattern that names neither part.
inline bool schemaMatches(const SchemaPattern& pattern, const char* schemaClass, const char* schemaType) {
  if (!pattern.schemaClass.empty() &&
      (schemaClass == nullptr || xPL_strcmpIgnoreCase(pattern.schemaClass.c_str(), schemaClass) != 0)) {
    return false;
  }
  if (!pattern.schemaType.empty() &&
      (schemaType == nullptr || xPL_strcmpIgnoreCase(pattern.schemaType.c_str(), schemaType) != 0)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Output escaping
// ---------------------------------------------------------------------------

// Appends `text` as a JSON string (with its quotes).  Bytes are taken as
// Latin-1, so every byte sequence gives valid JSON: controls and bytes from
// 0x7F up become \u00XX.
inline void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04X", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends `text` for a readable one-line listing: as it is when it holds only
// printable characters other than blanks, '"' and '\'; otherwise in double
// quotes with '"' and '\' escaped and other bytes as \xNN.
inline void appendReadable(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------
// Descriptors and the stop signals
// ---------------------------------------------------------------------------

// Owns one descriptor.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Write end of the stop pipe; the only thing the signal handler touches.
inline volatile sig_atomic_t stopPipeWriteFd = -1;

inline void onStopSignal(int) {
  const int savedErrno = errno;
  const int fd = stopPipeWriteFd;
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending wake-up: EAGAIN is ignored.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
}

// A self-pipe that turns SIGINT/SIGTERM (and the tool's own stop requests)
// into a readable descriptor served by the event loop, so that the stop
// sequence runs on the loop's thread and never inside a signal handler.
class StopPipe {
 public:
  // Opens the pipe and installs the handlers; false (errno kept) on failure.
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    stopPipeWriteFd = write_.get();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0;
  }
  [[nodiscard]] int readFd() const noexcept { return read_.get(); }
  // Asks for a stop from the loop's own thread (same path as a signal).
  void request() noexcept { onStopSignal(0); }
  void drain() noexcept {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  Fd read_;
  Fd write_;
};

// ---------------------------------------------------------------------------
// Batched sending
// ---------------------------------------------------------------------------

// Puts `handler` in place of the library's own handler of the xPL socket; it
// must call xPL_receiveMessage itself (and may act when a receive batch has
// been handled).  Answers false, with the library's handler back in place so
// the program is never deaf, when the loop would not take it.
inline bool replaceXplSocketHandler(xPL_IOHandler handler) {
  const int fd = xPL_getFD();
  if (!xPL_removeIODevice(fd)) return false;
  if (xPL_addIODevice(handler, -1, fd, TRUE, FALSE, FALSE)) return true;
  xPL_addIODevice(xPL_receiveMessage, -1, fd, TRUE, FALSE, FALSE);
  return false;
}

// Sends headers[0, count) in order with as few sendmmsg calls as the kernel
// allows.  A message whose send fails is handed to `failed` (its index and
// the errno) and skipped; the rest still go.
template <typename Failed>
void sendEachMessage(int fd, mmsghdr* headers, std::size_t count, Failed failed) {
  std::size_t done = 0;
  while (done < count) {
    const int sent = ::sendmmsg(fd, headers + done, static_cast<unsigned>(count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    failed(done, errno);
    ++done;
  }
}

}  // namespace xpltool

#endif  // XPL_TOOL_COMMON_H
