// gateway.cpp -- start-up, configuration, osd.basic handling and the stop
// sequence of the tarnwick daemon.
#include "gateway.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "ascii_case.h"
#include "clock.h"
#include "command_line.h"
#include "library_log.h"
#include "receivers.h"
#include "service_notify.h"
#include "state_lock.h"
#include "stop_pipe.h"

namespace tarnwick {

int debug = 0;
bool foreground = false;
const ReceiverKind* defaultProtocol = receiverKinds().front();
xPL_ServicePtr growlService = nullptr;

namespace {

// The hosts of the `host` item, handed to the kind in use (none to a kind
// without a default port); and that kind, the default one until the
// configuration says otherwise.
Hosts hosts;
const ReceiverKind* activeKind = receiverKinds().front();

// The signals, turned into wake-ups of the loop (stop_pipe.h).  SIGHUP
// applies the settings again, SIGUSR1 writes the status lines, SIGINT and
// SIGTERM stop; SIGUSR2 means nothing here and is ignored rather than left
// to end the daemon.
support::StopPipe signalPipe;

// SIGHUP: the configuration file again, applied when an administrator
// changed it; and every host name looked up again (a host may have moved).
void reloadConfiguration() {
  hosts.resolveAllAgain();
  if (growlService == nullptr) return;
  switch (xPL_reloadServiceConfig(growlService)) {
    case XPL_RELOAD_APPLIED:
      kLog.line("SIGHUP: applied the settings of %s", kConfigFile);
      break;
    case XPL_RELOAD_UNCHANGED:
      kLog.line("SIGHUP: %s holds the current settings; nothing to apply", kConfigFile);
      break;
    case XPL_RELOAD_SAVED:
      kLog.line("SIGHUP: %s was older than the current settings, which are now saved in it; nothing re-read",
                kConfigFile);
      break;
    case XPL_RELOAD_SAVE_PENDING:
      kLog.warning("SIGHUP: the current settings are not yet saved in %s; keeping them, the file not re-read",
                kConfigFile);
      break;
    case XPL_RELOAD_WRITTEN_BACK:
      kLog.line("SIGHUP: %s was gone or unreadable; the current settings are written back to it", kConfigFile);
      break;
    case XPL_RELOAD_MISSING:
      kLog.warning("SIGHUP: cannot re-read %s: it is gone; keeping the current settings", kConfigFile);
      break;
    case XPL_RELOAD_UNREADABLE:
      kLog.warning("SIGHUP: cannot re-read %s: it cannot be read; keeping the current settings", kConfigFile);
      break;
    case XPL_RELOAD_NOT_THIS_DEVICE:
      kLog.warning("SIGHUP: cannot re-read %s: it does not hold this device's settings; keeping the current settings",
                kConfigFile);
      break;
    case XPL_RELOAD_NO_FILE:
      kLog.warning("SIGHUP: cannot re-read %s: no configuration file in use; keeping the current settings",
                kConfigFile);
      break;
  }
}

// I/O handler of the pipe's read end: what the signals asked for, on the
// loop's thread; the stop sequence last.
void onStopPipeReadable(int, int, int) {
  signalPipe.drain();
  if (support::StopPipe::take(SIGHUP)) reloadConfiguration();
  if (support::StopPipe::take(SIGUSR1)) writeReceiverStatus(*activeKind, hosts);
  // Both taken, so that neither stays pending.
  const bool interrupted = support::StopPipe::take(SIGINT);
  if (support::StopPipe::take(SIGTERM) || interrupted) {
    stopGateway();
    std::exit(0);
  }
}

const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

// The help after the usage line; @PROTOCOLS@ stands for the kinds' names.
constexpr std::string_view kHelpText =
    "\n"
    "Relays xPL osd.basic write commands as notifications: to Growl (UDP or\n"
    "GNTP), to the desktop's notification server (D-Bus) or to an MQTT\n"
    "broker, as configured.\n"
    "\n"
    "  -d                stay in the foreground and write one line per display\n"
    "                    request on standard error\n"
    "  -f                stay in the foreground without those lines (systemd)\n"
    "      --default-protocol @PROTOCOLS@\n"
    "                    where notifications go while the protocol setting is\n"
    "                    empty (default: udp; the user unit gives dbus)\n";

// After the library's switches and --help/--version (command_line.h).
constexpr const char* kHelpEnd =
    "\n"
    "Without -d or -f the daemon detaches and works in /.  Needs an xPL hub on\n"
    "this host (xpl-hub).  Without a usable network interface it waits for one\n"
    "(one line says so); on a host with only the loopback, --interface lo joins\n"
    "the hub of this host.  Stops cleanly on SIGINT or SIGTERM; SIGHUP applies\n"
    "the settings file again when it changed, SIGUSR1 writes one status line\n"
    "per receiver on standard error.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 for a bad command line or when\n"
    "the daemon cannot start (the xPL runtime, or another tarnwick holds the\n"
    "state directory).\n";

// `text` with each @PROTOCOLS@ made the kinds' names, "udp|gntp|...".
std::string withProtocols(std::string_view text) {
  constexpr std::string_view kMark = "@PROTOCOLS@";
  std::string out(text);
  for (std::size_t at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at))
    out.replace(at, kMark.size(), protocolNames("|", "|"));
  return out;
}

// Tells when the hub has echoed the device (it is attached), once that none
// has after kHubWarningSeconds (without a hub nothing arrives), and each
// time the library counts an attached hub as lost (a heartbeat went
// unechoed: heartbeats every 3 seconds until it answers) or finds it again.
// The service manager hears the same as status lines; start-up is over
// (READY=1) at the first attachment, or with the warning, so that a start
// without a hub neither hangs nor fails and restarts for ever.
long long startedAtMs = 0;
bool hubWarned = false;
bool hubAttached = false;
bool hubEverAttached = false;
svcnotify::Notifier serviceManager;

void onHubCheck(int, xPL_ObjectPtr) {
  serviceManager.tick(support::nowMs());
  const bool confirmed = xPL_isHubConfirmed() != FALSE;
  if (confirmed != hubAttached) {
    hubAttached = confirmed;
    if (!confirmed) {
      kLog.warning("lost the xPL hub (a heartbeat was not echoed); heartbeats every 3 seconds until it answers");
      serviceManager.status("lost the xPL hub; heartbeats every 3 seconds until it answers");
    } else {
      kLog.line("attached to the xPL hub%s, listening on port %d",
                   hubEverAttached ? " again" : "", xPL_getPort());
      const std::string status = "attached to the xPL hub, listening on port " + std::to_string(xPL_getPort());
      // Once ready stays ready: a second READY=1 would tell the manager nothing.
      if (hubEverAttached || hubWarned) {
        serviceManager.status(status);
      } else {
        serviceManager.ready(status);
      }
      hubEverAttached = true;
    }
    return;
  }
  if (!hubEverAttached && !hubWarned &&
      support::nowMs() - startedAtMs >= kHubWarningSeconds * 1000LL) {
    hubWarned = true;
    if (xPL_isNetworkAttached() == FALSE) {
      // Nothing was sent: without an address the heartbeats wait, and no
      // hub could have answered them.  The waiting line said what to try.
      const char* named = xPL_getBroadcastInterface();
      const std::string where = named != nullptr && named[0] != '\0' ? named : "any interface";
      kLog.warning("no xPL hub has answered after %d seconds: nothing is sent before an IPv4 address "
                   "comes on %s (with only the loopback up, --interface lo joins the hub of this host)",
                   kHubWarningSeconds, where.c_str());
      serviceManager.ready("waiting for an IPv4 address on " + where);
    } else {
      kLog.warning("no xPL hub has answered after %d seconds; is one running on this host?", kHubWarningSeconds);
      serviceManager.ready("no xPL hub has answered; waiting for one");
    }
  }
}

// A missing, over-long or unknown -interface name ends start-up with the
// daemon's own line (the library would only refuse it with a log line).
bool interfaceSwitchesUsable(int argc, char** argv) {
  // A named interface not there yet is waited for, like an address.
  const std::string reason =
      support::checkInterfaceSwitches(argc, argv, support::InterfaceAbsence::kWaitedFor);
  if (reason.empty()) return true;
  kLog.error("%s", reason.c_str());
  return false;
}

}  // namespace

std::string usageLine() {
  return "usage: tarnwick [-d | -f] [--interface NAME] [--xpldebug] [--default-protocol " + protocolNames("|", "|") +
         "]\n"
         "                [-h | --help] [--version]\n";
}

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
  defaultProtocol = receiverKinds().front();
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
        std::fputs(usageLine().c_str(), stdout);
        std::fputs(withProtocols(kHelpText).c_str(), stdout);
        std::fputs(support::kCommonSwitchesHelp, stdout);
        std::fputs(support::kHelpVersionHelp, stdout);
        std::fputs(kHelpEnd, stdout);
        return Options::kExitOk;
      case 'V':
        std::printf("tarnwick %s\n", kVersion);
        return Options::kExitOk;
      case 'P':
        if (const ReceiverKind* chosen = parseProtocol(optarg)) {
          defaultProtocol = chosen;
          break;
        }
        support::printUsageError("tarnwick", "unknown protocol " + support::shown(optarg) +
                                                 " for --default-protocol (" + protocolNames(", ", " or ") + ")");
        return Options::kExitUsage;
      default:
        support::printUsageError("tarnwick", support::optionProblem(option, argv, kLongOptions));
        return Options::kExitUsage;
    }
  }
  return Options::kRun;
}

namespace {

// What a check's refusal does, for its line.
const char* refusalOutcome(xPL_ConfigSource source) {
  return source == xPL_CONFIG_FROM_FILE ? "dropping it from " : "keeping the previous setting";
}

// Refusals of values a LAN host sent: one line per item per minute, however
// many config.responses carry one.  Those of the file are all written.
ReportGate refusalGate{};
constexpr int kRefusalReportGapSeconds = 60;

void reportRefusal(const char* item, const char* value, const char* expected, xPL_ConfigSource source) {
  support::LogText matter;
  const std::string_view line =
      support::formatLine(matter, "refused %s=%.64s: %s; %s%s", item, value, expected, refusalOutcome(source),
                          source == xPL_CONFIG_FROM_FILE ? kConfigFile : "");
  support::logGated(kLog, refusalGate, item, support::nowMs(), kRefusalReportGapSeconds,
                    source == xPL_CONFIG_FROM_FILE, line, support::LogLevel::warning);
}

// The index of the first value that is neither empty (the item's default,
// or no value) nor taken by `accepts`, after its refusal line naming what
// the item `expects`; -1 when every value passes.
template <typename Accepts>
int firstRefused(const char* item, const char* const* values, int count, xPL_ConfigSource source,
                 const char* expects, Accepts accepts) {
  for (int i = 0; i < count; ++i) {
    const char* value = values[i] != nullptr ? values[i] : "";
    if (value[0] == '\0' || accepts(value)) continue;
    reportRefusal(item, value, expects, source);
    return i;
  }
  return -1;
}

// Item checks: the library asks them before it installs (or saves) a
// protocol, host list or kind's item, from the file at start-up or from the
// network.
int checkProtocol(xPL_ServicePtr, const char* item, const char* const* values, int count, xPL_ConfigSource source,
                  xPL_ObjectPtr) {
  const std::string expects = "the protocol is " + protocolNames(", ", " or ");
  return firstRefused(item, values, count, source, expects.c_str(),
                      [](const char* value) { return parseProtocol(value) != nullptr; });
}

// Syntax only: a name is resolved later, off the check.
int checkHosts(xPL_ServicePtr, const char* item, const char* const* values, int count, xPL_ConfigSource source,
               xPL_ObjectPtr) {
  return firstRefused(item, values, count, source, "a host is NAME-OR-IPV4[:PORT] with a port of 1 to 65535",
                      [](const char* value) { return parseHostValue(value).has_value(); });
}

// A kind's item, `kindItem` the KindItem that describes it.
int checkKindItem(xPL_ServicePtr, const char* item, const char* const* values, int count, xPL_ConfigSource source,
                  xPL_ObjectPtr kindItem) {
  const auto& described = *static_cast<const KindItem*>(kindItem);
  return firstRefused(item, values, count, source, described.expects, described.accepts);
}

// Declares `name` (maxValues values, `flags`) after the ones the file gave;
// with `value` when the file did not configure the service.
bool declareItem(xPL_ServicePtr service, bool configured, const char* name, int maxValues, const char* value,
                 int flags) {
  // A file written before an item existed lacks its definition: it is
  // declared here, without a value.  An item the file declared keeps its
  // values and gains its properties.
  const bool fromFile = xPL_findServiceConfigurable(service, name) != nullptr;
  if (!xPL_addServiceConfigurableWithFlags(service, name, xPL_CONFIG_OPTIONAL, maxValues, flags)) return false;
  if (!fromFile && !configured && value != nullptr) xPL_setServiceConfigValue(service, name, value);
  return true;
}

}  // namespace

xPL_ServicePtr createGatewayService() {
  // Created without its file, so that the checks cover what the file holds.
  xPL_ServicePtr service = xPL_createConfigurableService(kVendor, kDevice, nullptr);
  if (service == nullptr) return nullptr;
  bool checked = xPL_setConfigurableItemCheck(service, "protocol", checkProtocol, nullptr) &&
                 xPL_setConfigurableItemCheck(service, "host", checkHosts, nullptr);
  for (const ReceiverKind* kind : receiverKinds())
    for (const KindItem& item : kind->items)
      if (checked && item.accepts != nullptr)
        checked = xPL_setConfigurableItemCheck(service, item.name, checkKindItem,
                                               const_cast<KindItem*>(&item)) != FALSE;
  if (!checked) {
    xPL_releaseService(service);
    return nullptr;
  }
  xPL_loadServiceConfigFile(service, kConfigFile);
  xPL_setServiceVersion(service, kVersion);
  struct Item {
    const char* name;
    int maxValues;
    const char* value;  // set when the file did not configure the service; null: none
    int flags;
  };
  // Any LAN host may ask config.current: the password shows a placeholder.
  static constexpr Item kItems[] = {{"appname", 1, kDefaultAppname, 0},
                                    {"notename", 1, kDefaultNotename, 0},
                                    {"password", 1, kDefaultPassword, XPL_CONFIG_SECRET},
                                    {"protocol", 1, nullptr, 0},
                                    {"host", static_cast<int>(kMaxHosts), nullptr, 0}};
  const bool configured = xPL_isServiceConfigured(service) != FALSE;
  bool declared = true;
  for (const Item& item : kItems)
    declared = declared && declareItem(service, configured, item.name, item.maxValues, item.value, item.flags);
  // The kinds' items came after these: the file gains them only once one is
  // set, so the files of daemons that never use them (and the comparison a
  // reload makes) stay as they were.
  for (const ReceiverKind* kind : receiverKinds())
    for (const KindItem& item : kind->items)
      declared = declared &&
                 declareItem(service, configured, item.name, item.maxValues, nullptr, XPL_CONFIG_SAVED_WHEN_SET);
  if (!declared) {
    xPL_releaseService(service);
    return nullptr;
  }
  return service;
}

void parseconfig(xPL_ServicePtr service) {
  NotifySettings notify;
  notify.appname = itemOrDefault(service, "appname", kDefaultAppname);
  notify.notename = itemOrDefault(service, "notename", kDefaultNotename);
  notify.password = itemOrDefault(service, "password", kDefaultPassword);

  // The item checks let only valid values in.
  const char* protocolText = xPL_getServiceConfigValue(service, "protocol");
  const ReceiverKind* protocol = protocolText != nullptr && protocolText[0] != '\0' ? parseProtocol(protocolText)
                                                                                     : nullptr;
  const ReceiverKind* kind = protocol != nullptr ? protocol : defaultProtocol;
  std::vector<HostValue> hostValues;
  for (int i = 0; i < xPL_getServiceConfigValueCount(service, "host"); ++i) {
    const char* value = xPL_getServiceConfigValueAt(service, "host", i);
    if (value == nullptr || value[0] == '\0') continue;
    if (std::optional<HostValue> host = parseHostValue(value)) hostValues.push_back(*host);
  }

  if (kind != activeKind) {
    if (activeKind->leave != nullptr) activeKind->leave();
    if (activeKind->stop != nullptr) activeKind->stop();
  }
  activeKind = kind;
  hosts.listen(kind->resolved);
  // A kind without hosts leaves them in the record, for a switch back.
  if (kind->defaultPort == 0) hostValues.clear();
  const std::uint16_t defaultPort = kind->portFor != nullptr ? kind->portFor(service) : kind->defaultPort;
  hosts.set(hostValues.data(), hostValues.size(), defaultPort);
  if (kind->setup != nullptr) kind->setup(KindSetup{notify, hosts, service});
}

void osdbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  const char* text = xPL_getMessageNamedValue(message, "text");
  if (debug == 1) kLog.line("%s: %s", orNull(command), orNull(text));
  if (command != nullptr && text != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0 &&
      activeKind->notify != nullptr)
    activeKind->notify(text, message);
}

void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr) { parseconfig(service); }

namespace {

// A configuration change inside the batch may switch kinds: the old kind's
// stop sends what it gathered, and the flush is the new kind's.
void receiveBatchBegins(xPL_ObjectPtr) {
  if (activeKind->beginBatch != nullptr) activeKind->beginBatch();
}
void receiveBatchEnds(xPL_ObjectPtr) {
  if (activeKind->flush != nullptr) activeKind->flush();
}

// Every second: the hosts' names, then the kind's own deadlines.
void receiversTick(int, xPL_ObjectPtr) {
  hosts.tick();
  if (activeKind->tick != nullptr) activeKind->tick(support::nowMs());
}

}  // namespace

void watchReceiveBatches() { xPL_setReceiveBatchHooks(receiveBatchBegins, receiveBatchEnds, nullptr); }

bool installStopSignals() {
  const bool opened = signalPipe.readFd() >= 0;
  if (!signalPipe.open({SIGTERM, SIGINT, SIGHUP, SIGUSR1}, {SIGPIPE, SIGUSR2})) {
    kLog.error("cannot set up the stop signals: %s", std::strerror(errno));
    return false;
  }
  if (!opened && !xPL_addIODevice(onStopPipeReadable, 0, signalPipe.readFd(), TRUE, FALSE, FALSE)) {
    kLog.error("cannot watch the stop signal pipe");
    return false;
  }
  return true;
}

void stopGateway() {
  if (activeKind->stop != nullptr) activeKind->stop();
  if (growlService != nullptr) {
    xPL_setServiceEnabled(growlService, FALSE);  // the goodbye heartbeat
    xPL_releaseService(growlService);
    growlService = nullptr;
  }
  xPL_shutdown();
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // From the first switch on, the library's lines are the daemon's own.
  support::routeLibraryLines(kLog);

  if (!interfaceSwitchesUsable(argc, argv)) return 1;
  if (!xPL_parseCommonArgs(&argc, argv, FALSE)) return 1;
  switch (readOptions(argc, argv)) {
    case Options::kRun: break;
    case Options::kExitOk: return 0;
    case Options::kExitUsage: return 1;
  }

  // The working directory holds tarnwick.xml: once detached that is "/",
  // so the lock is taken there before detaching (the fork keeps it).
  if (!foreground && ::chdir("/") != 0) {
    kLog.error("chdir /: %s", std::strerror(errno));
    return 1;
  }
  if (!lockStateDirectory()) return 1;

  // Booted before DHCP, or the named interface not there yet: the loop runs
  // and the work starts when an address comes.
  xPL_setWaitForNetwork(TRUE);
  if (!xPL_initialize(xPL_getParsedConnectionType())) {
    kLog.error("Unable to start xPL");
    return 1;
  }

  if (!foreground) {
    // The result is ignored: a failed detach leaves a working foreground daemon.
    [[maybe_unused]] const int detached = ::daemon(1, 0);
  }

  growlService = createGatewayService();
  if (growlService == nullptr) {
    kLog.error("Unable to create the xPL service");
    xPL_shutdown();
    return 1;
  }

  parseconfig(growlService);
  watchReceiveBatches();
  xPL_addServiceConfigChangedListener(growlService, configChangedHandler, nullptr);
  xPL_addServiceListener(growlService, osdbasicHandler, xPL_MESSAGE_COMMAND, "osd", "basic",
                         nullptr);

  if (!installStopSignals()) {
    stopGateway();
    return 1;
  }

  // In the process that stays (after the detach): the manager hears from it.
  if (serviceManager.open()) {
    serviceManager.status("waiting for the xPL hub");
    serviceManager.tick(support::nowMs());
  }
  xPL_setServiceEnabled(growlService, TRUE);
  startedAtMs = support::nowMs();
  xPL_addTimeoutHandler(onHubCheck, 1, nullptr);
  xPL_addTimeoutHandler(receiversTick, 1, nullptr);
  xPL_processMessages(-1);
  return 0;
}

}  // namespace tarnwick
