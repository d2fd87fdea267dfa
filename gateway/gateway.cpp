// gateway.cpp -- start-up, configuration, osd.basic handling and the stop
// sequence of the tarnwick daemon.
#include "gateway.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "growl.h"
#include "receivers.h"
#include "tool_common.h"
// The configuration file is saved again after a refused value is put back;
// the library keeps its saver internal.
#include "xPL_priv.h"

namespace tarnwick {

int debug = 0;
bool foreground = false;
Protocol defaultProtocol = Protocol::kUdp;
xPL_ServicePtr growlService = nullptr;

namespace {

// Self-pipe: [0] read end served by the loop, [1] written by the signal
// handler.  Both non-blocking and close-on-exec.
int stopPipe[2] = {-1, -1};

// Signals caught and not yet handled on the loop; set by the handler.
volatile std::sig_atomic_t stopPending = 0;
volatile std::sig_atomic_t reloadPending = 0;
volatile std::sig_atomic_t statusPending = 0;

// Async-signal-safe by construction: a flag, one write, errno preserved.  A
// full pipe (EAGAIN) means a wake-up is already pending, so it is not an
// error; the flag says what the wake-up is for.
void onSignal(int signalNumber) {
  const int savedErrno = errno;
  if (signalNumber == SIGHUP)
    reloadPending = 1;
  else if (signalNumber == SIGUSR1)
    statusPending = 1;
  else
    stopPending = 1;
  const char wake = 1;
  while (::write(stopPipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  errno = savedErrno;
}

// SIGHUP: the configuration file again, applied when an administrator
// changed it.
void reloadConfiguration() {
  if (growlService == nullptr) return;
  switch (xPL_reloadServiceConfig(growlService)) {
    case 1:
      std::fprintf(stderr, "tarnwick: SIGHUP: applied the settings of %s\n", kConfigFile);
      break;
    case 0:
      std::fprintf(stderr, "tarnwick: SIGHUP: %s holds the current settings; nothing to apply\n", kConfigFile);
      break;
    default:
      std::fprintf(stderr, "tarnwick: SIGHUP: cannot re-read %s; keeping the current settings\n", kConfigFile);
      break;
  }
}

// I/O handler of the pipe's read end: what the signals asked for, on the
// loop's thread; the stop sequence last.
void onStopPipeReadable(int fd, int, int) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  if (reloadPending != 0) {
    reloadPending = 0;
    reloadConfiguration();
  }
  if (statusPending != 0) {
    statusPending = 0;
    writeReceiverStatus();
  }
  if (stopPending != 0) {
    stopGateway();
    std::exit(0);
  }
}

// The first value of `item`, or `fallback` when there is none or it is empty.
const char* itemOrDefault(xPL_ServicePtr service, const char* item, const char* fallback) {
  const char* value = xPL_getServiceConfigValue(service, item);
  return (value != nullptr && value[0] != '\0') ? value : fallback;
}

const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

constexpr const char* kHelpText =
    "\n"
    "Relays xPL osd.basic write commands as notifications: to Growl (UDP or\n"
    "GNTP) or to the desktop's notification server (D-Bus), as configured.\n"
    "\n"
    "  -d                stay in the foreground and write one line per display\n"
    "                    request on standard error\n"
    "  -f                stay in the foreground without those lines (systemd)\n"
    "  -interface NAME   use this network interface for xPL (default: the first\n"
    "                    one that is up and not the loopback)\n"
    "  -xpldebug         write the xPL library's debug lines on standard error\n"
    "      --default-protocol udp|gntp|dbus\n"
    "                    where notifications go while the protocol setting is\n"
    "                    empty (default: udp; the user unit gives dbus)\n"
    "  -h, --help        show this text\n"
    "      --version     show the version\n"
    "\n"
    "Without -d or -f the daemon detaches and works in /.  Needs an xPL hub on\n"
    "this host (xpl-hub).  Stops cleanly on SIGINT or SIGTERM; SIGHUP applies\n"
    "the settings file again when it changed, SIGUSR1 writes one status line\n"
    "per receiver on standard error.\n";

// Tells, once each, when the hub has echoed the device (it is attached) or
// that none has after kHubWarningSeconds: without a hub nothing arrives.
std::chrono::steady_clock::time_point startedAt;
bool hubWarned = false;

void onHubCheck(int, xPL_ObjectPtr) {
  if (xPL_isHubConfirmed()) {
    std::fprintf(stderr, "tarnwick: attached to the xPL hub, listening on port %d\n", xPL_getPort());
    xPL_removeTimeoutHandler(onHubCheck);
    return;
  }
  if (!hubWarned && std::chrono::steady_clock::now() - startedAt >= std::chrono::seconds(kHubWarningSeconds)) {
    hubWarned = true;
    std::fprintf(stderr, "tarnwick: no xPL hub has answered after %d seconds; is one running on this host?\n",
                 kHubWarningSeconds);
  }
}

// A missing, over-long or unknown -interface name ends start-up with the
// daemon's own line (the library would only refuse it with a log line).
bool interfaceSwitchesUsable(int argc, char** argv) {
  const std::string reason = xpltool::checkInterfaceSwitches(argc, argv);
  if (reason.empty()) return true;
  std::fprintf(stderr, "tarnwick: %s\n", reason.c_str());
  return false;
}

}  // namespace

Options readOptions(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"default-protocol", required_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so tests may call this repeatedly
  debug = 0;
  foreground = false;
  defaultProtocol = Protocol::kUdp;
  int option;
  opterr = 0;  // one line of our own instead of getopt's
  while ((option = ::getopt_long(argc, argv, ":dfh", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'd':
        debug = 1;
        foreground = true;
        break;
      case 'f':
        foreground = true;
        break;
      case 'h':
        std::fputs(kUsageLine, stdout);
        std::fputs(kHelpText, stdout);
        return Options::kExitOk;
      case 'V':
        std::printf("tarnwick %s\n", kVersion);
        return Options::kExitOk;
      case 'P':
        if (const std::optional<Protocol> chosen = parseProtocol(optarg)) {
          defaultProtocol = *chosen;
          break;
        }
        xpltool::printUsageError("tarnwick", "unknown protocol " + xpltool::shown(optarg) +
                                                 " for --default-protocol (udp, gntp or dbus)");
        std::fputs(kUsageLine, stderr);
        return Options::kExitUsage;
      default:
        xpltool::printUsageError("tarnwick", xpltool::optionProblem(option, argv));
        std::fputs(kUsageLine, stderr);
        return Options::kExitUsage;
    }
  }
  return Options::kRun;
}

xPL_ServicePtr createGatewayService() {
  xPL_ServicePtr service = xPL_createConfigurableService(kVendor, kDevice, kConfigFile);
  if (service == nullptr) return nullptr;
  xPL_setServiceVersion(service, kVersion);
  struct Item {
    const char* name;
    int maxValues;
    const char* value;  // set when the file did not configure the service; null: none
  };
  static constexpr Item kItems[] = {{"appname", 1, kDefaultAppname},
                                    {"notename", 1, kDefaultNotename},
                                    {"password", 1, kDefaultPassword},
                                    {"protocol", 1, nullptr},
                                    {"host", static_cast<int>(kMaxHosts), nullptr}};
  const bool configured = xPL_isServiceConfigured(service) != FALSE;
  // A file written before an item existed lacks its definition: it is
  // declared here, after the ones the file gave, without a value.
  for (const Item& item : kItems) {
    if (xPL_findServiceConfigurable(service, item.name) != nullptr) continue;
    xPL_addServiceConfigurable(service, item.name, xPL_CONFIG_OPTIONAL, item.maxValues);
    if (!configured && item.value != nullptr) xPL_setServiceConfigValue(service, item.name, item.value);
  }
  return service;
}

namespace {

// The protocol and host values last applied, as the service record held
// them: what a refused value is replaced with.
std::vector<std::string> appliedProtocol;
std::vector<std::string> appliedHosts;

std::vector<std::string> itemValues(xPL_ServicePtr service, const char* item) {
  std::vector<std::string> values;
  const int count = xPL_getServiceConfigValueCount(service, item);
  for (int i = 0; i < count; ++i) {
    const char* value = xPL_getServiceConfigValueAt(service, item, i);
    if (value != nullptr) values.emplace_back(value);
  }
  return values;
}

// Puts `values` back as the item's values.  The library's setters refuse
// while the service is enabled (as it is when a configuration change is
// announced), so the record is edited directly, with the library's own
// text and array allocation.
void putBackValues(xPL_ServicePtr service, const char* item, const std::vector<std::string>& values) {
  xPL_ServiceConfigurablePtr record = xPL_findServiceConfigurable(service, item);
  if (record == nullptr) return;
  for (int i = 0; i < record->valueCount; ++i) {
    xPL_FreeStr(record->valueList[i]);
    record->valueList[i] = nullptr;
  }
  record->valueCount = 0;
  const int wanted = static_cast<int>(values.size());
  if (wanted > record->valueAllocCount) {
    void* grown = std::realloc(record->valueList, sizeof(String) * static_cast<std::size_t>(wanted));
    if (grown == nullptr) return;
    record->valueList = static_cast<String*>(grown);
    record->valueAllocCount = wanted;
  }
  for (const std::string& value : values) record->valueList[record->valueCount++] = xPL_StrDup(value.c_str());
}

// A refused value: the error line, the previous values back in the record.
void refuse(xPL_ServicePtr service, const char* item, const std::string& value, const char* expected,
            const std::vector<std::string>& previous) {
  std::fprintf(stderr, "tarnwick: refused %s=%.64s: %s; keeping the previous setting\n", item, value.c_str(),
               expected);
  putBackValues(service, item, previous);
}

// Reads and checks protocol and host; a refused value is replaced with the
// previous one.  Answers whether the record changed (it must be saved again).
bool checkReceiverItems(xPL_ServicePtr service, Protocol& protocol, std::vector<HostValue>& hosts) {
  bool putBack = false;
  std::vector<std::string> protocolValues = itemValues(service, "protocol");
  const std::string protocolText = protocolValues.empty() ? "" : protocolValues[0];
  std::optional<Protocol> parsed = protocolText.empty() ? defaultProtocol : parseProtocol(protocolText);
  if (!parsed) {
    refuse(service, "protocol", protocolText, "the protocol is udp, gntp or dbus", appliedProtocol);
    protocolValues = appliedProtocol;
    parsed = appliedProtocol.empty() ? defaultProtocol : parseProtocol(appliedProtocol[0]);
    putBack = true;
  }
  protocol = parsed.value_or(defaultProtocol);

  std::vector<std::string> hostValues = itemValues(service, "host");
  const auto parseAll = [&hosts](const std::vector<std::string>& values) -> const std::string* {
    hosts.clear();
    for (const std::string& value : values) {
      if (value.empty()) continue;
      std::optional<HostValue> host = parseHostValue(value);
      if (!host) return &value;
      hosts.push_back(*host);
    }
    return nullptr;
  };
  if (const std::string* bad = parseAll(hostValues)) {
    refuse(service, "host", *bad, "a host is NAME-OR-IPV4[:PORT] with a port of 1 to 65535", appliedHosts);
    hostValues = appliedHosts;
    parseAll(hostValues);  // applied before, so valid
    putBack = true;
  }
  appliedProtocol = protocolValues;
  appliedHosts = hostValues;
  return putBack;
}

}  // namespace

void parseconfig(xPL_ServicePtr service) {
  appname = itemOrDefault(service, "appname", kDefaultAppname);
  notename = itemOrDefault(service, "notename", kDefaultNotename);
  password = itemOrDefault(service, "password", kDefaultPassword);

  Protocol protocol = defaultProtocol;
  std::vector<HostValue> hosts;
  // The file must not keep a refused value either.
  if (checkReceiverItems(service, protocol, hosts) && xPL_isServiceConfigured(service))
    xpl::xPL_saveServiceConfig(service);

  const ReceiverKind* kind = &receiverKindFor(protocol);
  if (kind != activeReceivers) activeReceivers->stop();
  activeReceivers = kind;
  // A kind without hosts leaves them in the record, for a switch back.
  if (kind->defaultPort == 0) hosts.clear();
  setReceivers(hosts.data(), hosts.size(), kind->defaultPort);
  activeReceivers->setup();
}

void osdbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  const char* text = xPL_getMessageNamedValue(message, "text");
  if (debug == 1) std::fprintf(stderr, "tarnwick: %s: %s\n", orNull(command), orNull(text));
  if (command != nullptr && text != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0)
    activeReceivers->notify(text, message);
}

void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr) { parseconfig(service); }

// A configuration change inside the batch may switch kinds: the old kind's
// stop sends what it gathered, and the flush is the new kind's.
void receiveXplBatch(int fd, int events, int userValue) {
  activeReceivers->beginBatch();
  xPL_receiveMessage(fd, events, userValue);
  activeReceivers->flush();
}

bool installStopSignals() {
  if (stopPipe[0] == -1) {
    if (::pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::perror("tarnwick: stop signal pipe");
      return false;
    }
    if (!xPL_addIODevice(onStopPipeReadable, 0, stopPipe[0], TRUE, FALSE, FALSE)) {
      std::fputs("tarnwick: cannot watch the stop signal pipe\n", stderr);
      return false;
    }
  }

  struct sigaction action{};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // SIGUSR2 means nothing here; ignored rather than left to end the daemon.
  for (const int caught : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    if (::sigaction(caught, &action, nullptr) != 0) {
      std::perror("tarnwick: sigaction");
      return false;
    }
  }
  for (const int ignored : {SIGPIPE, SIGUSR2}) {
    if (::sigaction(ignored, &ignore, nullptr) != 0) {
      std::perror("tarnwick: sigaction");
      return false;
    }
  }
  return true;
}

void stopGateway() {
  activeReceivers->stop();
  if (growlService != nullptr) {
    xPL_setServiceEnabled(growlService, FALSE);  // the goodbye heartbeat
    xPL_releaseService(growlService);
    growlService = nullptr;
  }
  xPL_shutdown();
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!interfaceSwitchesUsable(argc, argv)) return 1;
  if (!xPL_parseCommonArgs(&argc, argv, FALSE)) return 1;
  switch (readOptions(argc, argv)) {
    case Options::kRun: break;
    case Options::kExitOk: return 0;
    case Options::kExitUsage: return 1;
  }

  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    std::fputs("tarnwick: Unable to start xPL\n", stderr);
    return 1;
  }

  if (!foreground) {
    // The result is ignored: a failed detach leaves a working foreground daemon.
    [[maybe_unused]] const int detached = ::daemon(0, 0);
  }

  growlService = createGatewayService();
  if (growlService == nullptr) {
    std::fputs("tarnwick: Unable to create the xPL service\n", stderr);
    xPL_shutdown();
    return 1;
  }

  parseconfig(growlService);
  // The notifications of one receive batch leave in one sendmmsg.
  if (!xpltool::replaceXplSocketHandler(receiveXplBatch))
    std::fputs("tarnwick: Growl packets are sent one by one (cannot rewire the xPL socket)\n", stderr);
  xPL_addServiceConfigChangedListener(growlService, configChangedHandler, nullptr);
  xPL_addServiceListener(growlService, osdbasicHandler, xPL_MESSAGE_COMMAND, "osd", "basic",
                         nullptr);

  if (!installStopSignals()) {
    stopGateway();
    return 1;
  }

  xPL_setServiceEnabled(growlService, TRUE);
  startedAt = std::chrono::steady_clock::now();
  xPL_addTimeoutHandler(onHubCheck, 1, nullptr);
  xPL_addTimeoutHandler(receiversTick, 1, nullptr);
  xPL_processMessages(-1);
  return 0;
}

}  // namespace tarnwick
