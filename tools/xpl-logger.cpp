// xpl-logger -- prints the xPL messages seen on this host, one per line.
//
// A hub client: it starts the runtime in hub mode and runs one enabled
// service (quorvex-logger.<generated instance>) whose heartbeats make the
// local hub forward the network's traffic to it.  Every parsed message other
// than its own is printed as a readable line, as the whole datagram text
// (--full) or as one JSON object per line (--json).
//
// --discover turns it into a census: once the hub has echoed its heartbeat
// it broadcasts one hbeat.request, lists each device whose heartbeat arrives
// within --timeout seconds (default 5, past the longest answer delay of 2.5 s)
// once, in order of arrival, and stops.
#include <getopt.h>
#include <sys/timerfd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library_log.h"
#include "tool_common.h"

namespace {

using namespace xpltool;

constexpr const char* kTool = "xpl-logger";
constexpr support::Logger kLog{kTool};
constexpr const char* kVendor = "quorvex";
constexpr const char* kDevice = "logger";
// The heartbeats carry the version --version prints.
constexpr const char* kVersion = support::kProgramVersion;
constexpr long kMaxCount = 1000000000L;
constexpr double kMaxSeconds = 31536000.0;  // one year
// Seconds --discover listens after its request: devices answer 0.5 to 2.5 s
// after they receive it, and the hub's relaying adds little.
constexpr double kDiscoverySeconds = 5.0;
// Seconds after start-up at which a missing hub is pointed out.
constexpr int kHubWarningSeconds = 10;
// A datagram that fills the library's read limit of 2047 bytes.
constexpr int kReceiveLimit = 2047;

enum class Format { kLine, kFull, kJson };

struct Logger {
  long maxCount = 0;     // 0: no limit
  double maxSeconds = 0;  // 0: no limit; with --discover, counted from the request
  std::vector<SchemaPattern> patterns;
  Format format = Format::kLine;
  bool discover = false;

  // --discover: the request is out and the timer runs; the identities listed
  // so far (as received; compared ignoring case).
  bool requestSent = false;
  std::vector<std::string> listed;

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
      "       xpl-logger --discover [--json] [--count N] [--timeout SECONDS]\n"
      "\n"
      "Prints every xPL message this host receives through its xPL hub, one line\n"
      "per message: type, source, target, schema and body pairs.\n"
      "\n"
      "  -j, --json        one JSON object per message and line\n"
      "      --full        the whole message text as received, then an empty line\n"
      "      --schema PATTERN  only messages whose schema matches: class.type,\n"
      "                    class.*, *.type or * (repeatable; any of them may match)\n"
      "  -n, --count N     stop after printing N messages\n"
      "      --timeout SECONDS  stop after this many seconds (fractions allowed;\n"
      "                    --time is the same)\n"
      "      --discover    ask every xPL device for its heartbeat (hbeat.request) and\n"
      "                    list each one that answers, once, then stop: identity,\n"
      "                    heartbeat schema, interval in minutes, awaiting-config=yes\n"
      "                    for a device waiting for its configuration (config.*).\n"
      "                    --timeout is how long to listen after the request\n"
      "                    (default 5), --count stops after N devices; not with\n"
      "                    --full or --schema.\n"
      "%s"
      "%s"
      "\n"
      "Needs an xPL hub on this host (xpl-hub).  Stops cleanly on SIGINT or SIGTERM.\n"
      "\n"
      "Exit status: 0 on a normal stop (also when no device answered --discover: one\n"
      "line on standard error says so), 1 for a bad command line, 2 when xPL could\n"
      "not start (no usable network interface: the line says which and what to\n"
      "try), the output failed, or --discover found no hub within 10 seconds.\n",
      kCommonSwitchesHelp, kHelpVersionHelp);
}

void parseOptions(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},      {"version", no_argument, nullptr, 'V'},
      {"json", no_argument, nullptr, 'j'},      {"full", no_argument, nullptr, 'f'},
      {"schema", required_argument, nullptr, 's'},
      {"count", required_argument, nullptr, 'n'}, {"timeout", required_argument, nullptr, 't'},
      // The name it had first, for the scripts that use it.
      {"time", required_argument, nullptr, 't'},
      {"discover", no_argument, nullptr, 'd'},  {nullptr, 0, nullptr, 0},
  };
  bool json = false;
  bool full = false;
  opterr = 0;
  for (;;) {
    // Only the letters whose meaning is the same in every program: -j, -n.
    const int option = getopt_long(argc, argv, ":hjn:", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        printHelp();
        std::exit(kExitOk);
      case 'V':
        printVersion(kTool);
        std::exit(kExitOk);
      case 'j': json = true; break;
      case 'f': full = true; break;
      case 'd': logger.discover = true; break;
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
          usageError(kTool, "--timeout wants a number of seconds above 0, not " + shown(optarg));
        }
        break;
      default:
        optionError(kTool, option, argv, kOptions);
    }
  }
  if (optind < argc) usageError(kTool, "unexpected argument " + shown(argv[optind]));
  if (json && full) usageError(kTool, "--json and --full cannot be combined");
  if (logger.discover) {
    // The listing is built from heartbeats, not printed from the datagrams,
    // and every device's heartbeat schema counts.
    if (full) usageError(kTool, "--discover and --full cannot be combined");
    if (!logger.patterns.empty()) usageError(kTool, "--discover and --schema cannot be combined");
    if (logger.maxSeconds == 0) logger.maxSeconds = kDiscoverySeconds;
  }
  logger.format = json ? Format::kJson : full ? Format::kFull : Format::kLine;
}

// Asks the loop to run the stop sequence; nothing more is printed meanwhile.
void requestStop() {
  logger.stopping = true;
  logger.stop.request();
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
  const char* type = xPL_getMessageTypeWord(xPL_getMessageType(message));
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
  const char* type = xPL_getMessageTypeWord(xPL_getMessageType(message));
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

// Writes one record; a failed write starts the stop.
void emit(const std::string& out) {
  const std::size_t written = std::fwrite(out.data(), 1, out.size(), stdout);
  const int flushed = std::fflush(stdout);
  const int error = errno;
  if (written != out.size() || flushed != 0) {
    // A reader that went away (EPIPE) is a normal end for a pipeline.
    if (error != EPIPE) {
      kLog.error("cannot write the output: %s", std::strerror(error));
      logger.exitStatus = kExitFailure;
    }
    requestStop();
    return;
  }
  ++logger.printed;
  if (logger.maxCount > 0 && logger.printed >= logger.maxCount) requestStop();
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

void onStopReadable(int, int, int) {
  logger.stop.drain();
  runStopSequence();
}

void onTimerReadable(int, int, int) {
  if (logger.discover && logger.printed == 0 && !logger.stopping) {
    kLog.warning("no xPL device answered the discovery request within %g s", logger.maxSeconds);
  }
  runStopSequence();
}

void onHubCheck(int, xPL_ObjectPtr) {
  static bool warned = false;
  if (warned || logger.hubAnnounced || xPL_isHubConfirmed()) return;
  warned = true;
  kLog.warning("no xPL hub has answered after %d seconds; is one running on this host?", kHubWarningSeconds);
  // Without a hub no answer can reach a discovery: waiting longer only hides that.
  if (logger.discover) {
    logger.exitStatus = kExitFailure;
    requestStop();
  }
}

// The stop timer is registered with the loop at start-up, disarmed, so that
// --discover only has to arm it when its request goes out.
bool createTimer() {
  logger.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  return logger.timer.valid() && xPL_addIODevice(onTimerReadable, 0, logger.timer.get(), TRUE, FALSE, FALSE);
}

// Arms the stop timer to fire once, `seconds` from now.
bool startTimer(double seconds) {
  itimerspec timerSpec{};
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);
  timerSpec.it_value.tv_sec = static_cast<time_t>(whole);
  timerSpec.it_value.tv_nsec = static_cast<long>(fraction * 1e9);
  // An all-zero value would disarm the timer instead.
  if (timerSpec.it_value.tv_sec == 0 && timerSpec.it_value.tv_nsec == 0) timerSpec.it_value.tv_nsec = 1;
  return timerfd_settime(logger.timer.get(), 0, &timerSpec, nullptr) == 0;
}

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

// Broadcasts the request every device answers with its heartbeat, and starts
// the listening time.  Runs once, when the hub has echoed the logger's own
// heartbeat: from then on the hub relays the answers to it.
void startDiscovery() {
  bool sent = false;
  if (xPL_MessagePtr request = xPL_createBroadcastMessage(logger.service, xPL_MESSAGE_COMMAND)) {
    xPL_setSchema(request, "hbeat", "request");
    xPL_addMessageNamedValue(request, "command", "request");
    sent = xPL_sendMessage(request) == TRUE;
    xPL_releaseMessage(request);
  }
  if (!sent || !startTimer(logger.maxSeconds)) {
    kLog.error("the discovery request could not be sent");
    logger.exitStatus = kExitFailure;
    requestStop();
    return;
  }
  logger.requestSent = true;
}

bool isSchemaClass(xPL_MessagePtr message, const char* schemaClass) {
  const char* received = xPL_getSchemaClass(message);
  return received != nullptr && xPL_strcmpIgnoreCase(received, schemaClass) == 0;
}

// A heartbeat that announces a present device: hbeat.app or hbeat.basic from
// a working one, config.app or config.basic from one waiting for its
// configuration.  Goodbyes (*.end) announce nobody, and a command is a
// request, not an answer.
bool isPresenceHeartbeat(xPL_MessagePtr message) {
  const xPL_MessageType type = xPL_getMessageType(message);
  if (type != xPL_MESSAGE_STATUS && type != xPL_MESSAGE_TRIGGER) return false;
  if (!isSchemaClass(message, "hbeat") && !isSchemaClass(message, "config")) return false;
  const char* schemaType = xPL_getSchemaType(message);
  return schemaType != nullptr &&
         (xPL_strcmpIgnoreCase(schemaType, "app") == 0 || xPL_strcmpIgnoreCase(schemaType, "basic") == 0);
}

// One device: identity, heartbeat schema (as received), interval in minutes
// (unknown when missing or outside 0..2880) and whether it waits for its
// configuration.
void formatDevice(xPL_MessagePtr message, const std::string& identity, std::string& out) {
  const std::string schema = std::string(xPL_getSchemaClass(message)) + "." + xPL_getSchemaType(message);
  const bool awaitingConfig = isSchemaClass(message, "config");
  long interval = 0;
  const char* intervalText = xPL_getMessageNamedValue(message, "interval");
  const bool intervalKnown =
      intervalText != nullptr && parseNumber(intervalText, 0, XPL_MAX_INTERVAL_MINUTES, &interval);
  if (logger.format == Format::kJson) {
    out += "{\"source\":";
    appendJsonString(out, identity);
    out += ",\"schema\":";
    appendJsonString(out, schema);
    out += ",\"interval\":";
    out += intervalKnown ? std::to_string(interval) : "null";
    out += ",\"awaitingConfig\":";
    out += awaitingConfig ? "true" : "false";
    out += "}\n";
    return;
  }
  appendReadable(out, identity);
  out += ' ';
  appendReadable(out, schema);
  out += " interval=";
  out += intervalKnown ? std::to_string(interval) : "-";
  out += awaitingConfig ? " awaiting-config=yes\n" : " awaiting-config=no\n";
}

// Lists the source of a presence heartbeat unless it is listed already:
// its later heartbeats, whatever their schema, add nothing.
void listDevice(xPL_MessagePtr message) {
  if (!isPresenceHeartbeat(message)) return;
  std::string identity = identityText(xPL_getSourceVendor(message), xPL_getSourceDeviceID(message),
                                      xPL_getSourceInstanceID(message));
  for (const std::string& seen : logger.listed) {
    if (xPL_strcmpIgnoreCase(seen.c_str(), identity.c_str()) == 0) return;
  }
  std::string& out = logger.out;
  out.clear();
  formatDevice(message, identity, out);
  logger.listed.push_back(std::move(identity));
  emit(out);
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
    // Discovery keeps standard error for what went wrong.
    if (logger.discover) {
      startDiscovery();
    } else {
      kLog.line("attached to the xPL hub, listening on port %d", xPL_getPort());
    }
  }
  if (logger.discover) {
    if (logger.requestSent && !logger.stopping && !isOwnMessage(message)) listDevice(message);
    return;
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
  emit(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  support::routeLibraryLines(kLog);
  takeCommonSwitches(kTool, &argc, argv);
  parseOptions(argc, argv);

  if (!logger.stop.open()) {
    kLog.error("cannot set up signal handling: %s", std::strerror(errno));
    return kExitFailure;
  }
  if (!xPL_initialize(xcViaHub)) {
    kLog.error("unable to start xPL");
    return kExitFailure;
  }
  // --discover arms its timer when the request goes out.
  if (!xPL_addIODevice(onStopReadable, 0, logger.stop.readFd(), TRUE, FALSE, FALSE) ||
      (logger.maxSeconds > 0 &&
       (!createTimer() || (!logger.discover && !startTimer(logger.maxSeconds))))) {
    kLog.error("cannot set up the event loop");
    xPL_shutdown();
    return kExitFailure;
  }
  xPL_addRawListener(onRawDatagram, nullptr);
  xPL_addMessageListener(onMessage, nullptr);
  xPL_addTimeoutHandler(onHubCheck, kHubWarningSeconds, nullptr);

  logger.service = xPL_createService(kVendor, kDevice, nullptr);
  if (logger.service == nullptr) {
    kLog.error("cannot create the xPL service");
    xPL_shutdown();
    return kExitFailure;
  }
  xPL_setServiceVersion(logger.service, kVersion);
  xPL_setServiceEnabled(logger.service, TRUE);

  xPL_processMessages(-1);
  if (!logger.stopped) {
    kLog.error("the event loop failed; stopping");
    runStopSequence();
    return kExitFailure;
  }
  return logger.exitStatus;
}
