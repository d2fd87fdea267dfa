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

#include "growl.h"
#include "tool_common.h"

namespace tarnwick {

int debug = 0;
bool foreground = false;
xPL_ServicePtr growlService = nullptr;

namespace {

// Self-pipe: [0] read end served by the loop, [1] written by the signal
// handler.  Both non-blocking and close-on-exec.
int stopPipe[2] = {-1, -1};

// Async-signal-safe by construction: one write, errno preserved.  A full
// pipe (EAGAIN) means a wake-up is already pending, so it is not an error.
void onStopSignal(int) {
  const int savedErrno = errno;
  const char wake = 1;
  while (::write(stopPipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  errno = savedErrno;
}

// I/O handler of the pipe's read end: the stop sequence, on the loop's thread.
void onStopPipeReadable(int fd, int, int) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  stopGateway();
  std::exit(0);
}

// The first value of `item`, or `fallback` when there is none or it is empty.
const char* itemOrDefault(xPL_ServicePtr service, const char* item, const char* fallback) {
  const char* value = xPL_getServiceConfigValue(service, item);
  return (value != nullptr && value[0] != '\0') ? value : fallback;
}

const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }

constexpr const char* kHelpText =
    "\n"
    "Relays xPL osd.basic write commands to Growl as notifications.\n"
    "\n"
    "  -d                stay in the foreground and write one line per display\n"
    "                    request on standard error\n"
    "  -f                stay in the foreground without those lines (systemd)\n"
    "  -interface NAME   use this network interface for xPL (default: the first\n"
    "                    one that is up and not the loopback)\n"
    "  -xpldebug         write the xPL library's debug lines on standard error\n"
    "  -h, --help        show this text\n"
    "      --version     show the version\n"
    "\n"
    "Without -d or -f the daemon detaches and works in /.  Needs an xPL hub on\n"
    "this host (xpl-hub).  Stops cleanly on SIGINT or SIGTERM.\n";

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
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so tests may call this repeatedly
  debug = 0;
  foreground = false;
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
  if (!xPL_isServiceConfigured(service)) {
    struct Item {
      const char* name;
      const char* value;
    };
    static constexpr Item kItems[] = {{"appname", kDefaultAppname},
                                      {"notename", kDefaultNotename},
                                      {"password", kDefaultPassword}};
    for (const Item& item : kItems) {
      xPL_addServiceConfigurable(service, item.name, xPL_CONFIG_OPTIONAL, 1);
      xPL_setServiceConfigValue(service, item.name, item.value);
    }
  }
  return service;
}

void parseconfig(xPL_ServicePtr service) {
  appname = itemOrDefault(service, "appname", kDefaultAppname);
  notename = itemOrDefault(service, "notename", kDefaultNotename);
  password = itemOrDefault(service, "password", kDefaultPassword);
  growlSetup();
}

void osdbasicHandler(xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr) {
  const char* command = xPL_getMessageNamedValue(message, "command");
  const char* text = xPL_getMessageNamedValue(message, "text");
  if (debug == 1) std::fprintf(stderr, "tarnwick: %s: %s\n", orNull(command), orNull(text));
  if (command != nullptr && text != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0)
    growlNotify(text);
}

void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr) { parseconfig(service); }

void receiveXplBatch(int fd, int events, int userValue) {
  growlBeginBatch();
  xPL_receiveMessage(fd, events, userValue);
  growlFlush();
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
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0 ||
      ::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    std::perror("tarnwick: sigaction");
    return false;
  }
  return true;
}

void stopGateway() {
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
  xPL_processMessages(-1);
  return 0;
}

}  // namespace tarnwick
