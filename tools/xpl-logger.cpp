// xpl-logger -- prints the xPL messages seen on this host, one per line.
//
// A hub client: it starts the runtime in hub mode and runs one enabled
// service (quorvex-logger.<generated instance>) whose heartbeats make the
// local hub forward the network's traffic to it.  Every parsed message other
// than its own is printed as a readable line, as the whole datagram text
// (--full) or as one JSON object per line (--json).
#include <getopt.h>
#include <sys/timerfd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool_common.h"

namespace {

using namespace xpltool;

constexpr const char* kTool = "xpl-logger";
constexpr const char* kVendor = "quorvex";
constexpr const char* kDevice = "logger";
constexpr const char* kVersion = "1.0";
constexpr long kMaxCount = 1000000000L;
constexpr double kMaxSeconds = 31536000.0;  // one year
// Seconds after start-up at which a missing hub is pointed out.
constexpr int kHubWarningSeconds = 10;
// A datagram that fills the library's read limit of 2047 bytes.
constexpr int kReceiveLimit = 2047;

enum class Format { kLine, kFull, kJson };

struct Logger {
  long maxCount = 0;     // 0: no limit
  double maxSeconds = 0;  // 0: no limit
  std::vector<SchemaPattern> patterns;
  Format format = Format::kLine;

  xPL_ServicePtr service = nullptr;
  StopPipe stop;
  Fd timer;
  bool stopping = false;  // no more output once a stop is under way
  bool stopped = false;   // the stop sequence has run
  int exitStatus = kExitOk;
  long printed = 0;
  bool hubAnnounced = false;

  // The datagram being received, for --full: copied by the raw listener and
  // printed by the message listener once it has parsed.
  char pending[kReceiveLimit + 1] = {};
  int pendingLength = -1;
  std::string out;
};

Logger logger;

void printHelp() {
  std::printf(
      "usage: xpl-logger [options]\n"
      "\n"
      "Prints every xPL message this host receives through its xPL hub, one line\n"
      "per message: type, source, target, schema and body pairs.\n"
      "\n"
      "  --json            one JSON object per message and line\n"
      "  --full            the whole message text as received, then an empty line\n"
      "  --schema PATTERN  only messages whose schema matches: class.type, class.*,\n"
      "                    *.type or * (repeatable; any of them may match)\n"
      "  --count N         stop after printing N messages\n"
      "  --time SECONDS    stop after this many seconds (fractions allowed)\n"
      "  -h, --help        show this text\n"
      "%s"
      "\n"
      "Needs an xPL hub on this host (xpl-hub).  Stops cleanly on SIGINT or SIGTERM.\n"
      "Exit status: 0 on a normal stop, 1 for a bad command line, 2 when xPL could\n"
      "not start or the output failed.\n",
      kCommonSwitchesHelp);
}

void parseOptions(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},      {"json", no_argument, nullptr, 'j'},
      {"full", no_argument, nullptr, 'f'},      {"schema", required_argument, nullptr, 's'},
      {"count", required_argument, nullptr, 'n'}, {"time", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0},
  };
  bool json = false;
  bool full = false;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        printHelp();
        std::exit(kExitOk);
      case 'j': json = true; break;
      case 'f': full = true; break;
      case 's': {
        SchemaPattern pattern;
        if (std::string reason = parseSchemaPattern(optarg, &pattern); !reason.empty()) usageError(kTool, reason);
        logger.patterns.push_back(pattern);
        break;
      }
      case 'n':
        if (!parseNumber(optarg, 1, kMaxCount, &logger.maxCount)) {
          usageError(kTool, "--count wants a whole number of messages from 1 up, not " + shown(optarg));
        }
        break;
      case 't':
        if (!parseSeconds(optarg, kMaxSeconds, &logger.maxSeconds)) {
          usageError(kTool, "--time wants a number of seconds above 0, not " + shown(optarg));
        }
        break;
      default:
        optionError(kTool, option, argv);
    }
  }
  if (optind < argc) usageError(kTool, "unexpected argument " + shown(argv[optind]));
  if (json && full) usageError(kTool, "--json and --full cannot be combined");
  logger.format = json ? Format::kJson : full ? Format::kFull : Format::kLine;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

std::string identityText(const char* vendor, const char* device, const char* instance) {
  std::string text = vendor != nullptr ? vendor : "";
  text += '-';
  text += device != nullptr ? device : "";
  text += '.';
  text += instance != nullptr ? instance : "";
  return text;
}

std::string targetText(xPL_MessagePtr message) {
  if (xPL_isBroadcastMessage(message)) return "*";
  if (xPL_isGroupMessage(message)) {
    const char* group = xPL_getTargetGroup(message);
    return group != nullptr ? group : "";
  }
  return identityText(xPL_getTargetVendor(message), xPL_getTargetDeviceID(message),
                      xPL_getTargetInstanceID(message));
}

// Binary values (written "name!hex" on the wire) are shown as hex digits.
std::string valueText(const xPL_NameValuePair& pair) {
  if (!pair.isBinary) return pair.itemValue != nullptr ? pair.itemValue : "";
  std::string hex;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pair.itemValue);
  for (int i = 0; i < pair.binaryLength; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    hex += digits;
  }
  return hex;
}

void formatLine(xPL_MessagePtr message, std::string& out) {
  const char* type = wireTypeName(xPL_getMessageType(message));
  out += type != nullptr ? type : "xpl-?";
  out += ' ';
  appendReadable(out, identityText(xPL_getSourceVendor(message), xPL_getSourceDeviceID(message),
                                   xPL_getSourceInstanceID(message)));
  out += " -> ";
  appendReadable(out, targetText(message));
  out += ' ';
  const char* schemaClass = xPL_getSchemaClass(message);
  const char* schemaType = xPL_getSchemaType(message);
  if (schemaClass == nullptr && schemaType == nullptr) {
    out += '-';
  } else {
    appendReadable(out, std::string(schemaClass != nullptr ? schemaClass : "") + "." +
                            (schemaType != nullptr ? schemaType : ""));
  }
  xPL_NameValueListPtr body = xPL_getMessageBody(message);
  const int count = body != nullptr ? xPL_getNamedValueCount(body) : 0;
  for (int i = 0; i < count; ++i) {
    const xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    if (pair == nullptr) continue;
    out += ' ';
    appendReadable(out, pair->itemName != nullptr ? pair->itemName : "");
    out += pair->isBinary ? '!' : '=';
    if (pair->isBinary || pair->itemValue != nullptr) appendReadable(out, valueText(*pair));
  }
  out += '\n';
}

void formatJson(xPL_MessagePtr message, std::string& out) {
  const char* type = wireTypeName(xPL_getMessageType(message));
  out += "{\"type\":";
  appendJsonString(out, type != nullptr ? type : "");
  out += ",\"hop\":";
  out += std::to_string(xPL_getHopCount(message));
  out += ",\"source\":";
  appendJsonString(out, identityText(xPL_getSourceVendor(message), xPL_getSourceDeviceID(message),
                                     xPL_getSourceInstanceID(message)));
  out += ",\"target\":";
  appendJsonString(out, targetText(message));
  out += ",\"schema\":";
  const char* schemaClass = xPL_getSchemaClass(message);
  const char* schemaType = xPL_getSchemaType(message);
  if (schemaClass == nullptr && schemaType == nullptr) {
    out += "null";
  } else {
    appendJsonString(out, std::string(schemaClass != nullptr ? schemaClass : "") + "." +
                              (schemaType != nullptr ? schemaType : ""));
  }
  out += ",\"body\":[";
  xPL_NameValueListPtr body = xPL_getMessageBody(message);
  const int count = body != nullptr ? xPL_getNamedValueCount(body) : 0;
  bool first = true;
  for (int i = 0; i < count; ++i) {
    const xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(body, i);
    if (pair == nullptr) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    appendJsonString(out, pair->itemName != nullptr ? pair->itemName : "");
    out += ",\"value\":";
    if (pair->isBinary || pair->itemValue != nullptr) {
      appendJsonString(out, valueText(*pair));
    } else {
      out += "null";
    }
    if (pair->isBinary) out += ",\"binary\":true";
    out += '}';
  }
  out += "]}\n";
}

// The datagram as received; bytes that would disturb a terminal (controls
// other than the line feed, and bytes from 0x7F up) are shown as \xNN.
void formatFull(std::string& out) {
  if (logger.pendingLength < 0) return;
  for (int i = 0; i < logger.pendingLength; ++i) {
    const auto byte = static_cast<unsigned char>(logger.pending[i]);
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      out += static_cast<char>(byte);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  out += '\n';
}

// ---------------------------------------------------------------------------
// Stopping
// ---------------------------------------------------------------------------

// Runs on the loop's thread only: the goodbye goes out, then the runtime
// closes, which ends the event loop.
void runStopSequence() {
  if (logger.stopped) return;
  logger.stopped = true;
  logger.stopping = true;
  if (logger.service != nullptr) {
    xPL_setServiceEnabled(logger.service, FALSE);
    xPL_releaseService(logger.service);
    logger.service = nullptr;
  }
  xPL_shutdown();
}

void requestStop() {
  logger.stopping = true;
  logger.stop.request();
}

void onStopReadable(int, int, int) {
  logger.stop.drain();
  runStopSequence();
}

void onTimerReadable(int, int, int) { runStopSequence(); }

void onHubCheck(int, xPL_ObjectPtr) {
  static bool warned = false;
  if (warned || logger.hubAnnounced || xPL_isHubConfirmed()) return;
  warned = true;
  std::fprintf(stderr, "%s: no xPL hub has answered after %d seconds; is one running on this host?\n", kTool,
               kHubWarningSeconds);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

void onRawDatagram(String data, int length, xPL_ObjectPtr) {
  if (logger.format != Format::kFull) return;
  if (length < 0 || length > kReceiveLimit) length = kReceiveLimit;
  std::memcpy(logger.pending, data, static_cast<std::size_t>(length));
  logger.pendingLength = length;
}

bool isOwnMessage(xPL_MessagePtr message) {
  xPL_ServicePtr service = logger.service;
  return service != nullptr &&
         xPL_strcmpIgnoreCase(xPL_getSourceVendor(message), xPL_getServiceVendor(service)) == 0 &&
         xPL_strcmpIgnoreCase(xPL_getSourceDeviceID(message), xPL_getServiceDeviceID(service)) == 0 &&
         xPL_strcmpIgnoreCase(xPL_getSourceInstanceID(message), xPL_getServiceInstanceID(service)) == 0;
}

bool passesPatterns(xPL_MessagePtr message) {
  if (logger.patterns.empty()) return true;
  for (const SchemaPattern& pattern : logger.patterns) {
    if (schemaMatches(pattern, xPL_getSchemaClass(message), xPL_getSchemaType(message))) return true;
  }
  return false;
}

void onMessage(xPL_MessagePtr message, xPL_ObjectPtr) {
  if (!logger.hubAnnounced && xPL_isHubConfirmed()) {
    logger.hubAnnounced = true;
    std::fprintf(stderr, "%s: attached to the xPL hub, listening on port %d\n", kTool, xPL_getPort());
  }
  if (logger.stopping || isOwnMessage(message) || !passesPatterns(message)) {
    logger.pendingLength = -1;
    return;
  }
  std::string& out = logger.out;
  out.clear();
  switch (logger.format) {
    case Format::kLine: formatLine(message, out); break;
    case Format::kJson: formatJson(message, out); break;
    case Format::kFull: formatFull(out); break;
  }
  logger.pendingLength = -1;

  const std::size_t written = std::fwrite(out.data(), 1, out.size(), stdout);
  const int flushed = std::fflush(stdout);
  const int error = errno;
  if (written != out.size() || flushed != 0) {
    // A reader that went away (EPIPE) is a normal end for a pipeline.
    if (error != EPIPE) {
      std::fprintf(stderr, "%s: cannot write the output: %s\n", kTool, std::strerror(error));
      logger.exitStatus = kExitFailure;
    }
    requestStop();
    return;
  }
  ++logger.printed;
  if (logger.maxCount > 0 && logger.printed >= logger.maxCount) requestStop();
}

bool armTimer() {
  logger.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!logger.timer.valid()) return false;
  itimerspec timerSpec{};
  double whole = 0;
  const double fraction = std::modf(logger.maxSeconds, &whole);
  timerSpec.it_value.tv_sec = static_cast<time_t>(whole);
  timerSpec.it_value.tv_nsec = static_cast<long>(fraction * 1e9);
  if (timerSpec.it_value.tv_sec == 0 && timerSpec.it_value.tv_nsec == 0) timerSpec.it_value.tv_nsec = 1;
  return timerfd_settime(logger.timer.get(), 0, &timerSpec, nullptr) == 0 &&
         xPL_addIODevice(onTimerReadable, 0, logger.timer.get(), TRUE, FALSE, FALSE);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  takeCommonSwitches(kTool, &argc, argv);
  parseOptions(argc, argv);

  if (!logger.stop.open()) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", kTool, std::strerror(errno));
    return kExitFailure;
  }
  if (!xPL_initialize(xcViaHub)) {
    std::fprintf(stderr, "%s: unable to start xPL\n", kTool);
    return kExitFailure;
  }
  if (!xPL_addIODevice(onStopReadable, 0, logger.stop.readFd(), TRUE, FALSE, FALSE) ||
      (logger.maxSeconds > 0 && !armTimer())) {
    std::fprintf(stderr, "%s: cannot set up the event loop\n", kTool);
    xPL_shutdown();
    return kExitFailure;
  }
  xPL_addRawListener(onRawDatagram, nullptr);
  xPL_addMessageListener(onMessage, nullptr);
  xPL_addTimeoutHandler(onHubCheck, kHubWarningSeconds, nullptr);

  logger.service = xPL_createService(kVendor, kDevice, nullptr);
  if (logger.service == nullptr) {
    std::fprintf(stderr, "%s: cannot create the xPL service\n", kTool);
    xPL_shutdown();
    return kExitFailure;
  }
  xPL_setServiceVersion(logger.service, kVersion);
  xPL_setServiceEnabled(logger.service, TRUE);

  xPL_processMessages(-1);
  if (!logger.stopped) {
    std::fprintf(stderr, "%s: the event loop failed; stopping\n", kTool);
    runStopSequence();
    return kExitFailure;
  }
  return logger.exitStatus;
}
