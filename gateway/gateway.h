// gateway.h -- the tarnwick daemon: one configurable xPL device (vendor
// "quorvex", device "growl") that turns osd.basic write commands into
// notifications of one of the receiver kinds (receivers.h): Growl over UDP
// or GNTP, desktop notifications over D-Bus, or MQTT publishes.
// main() only calls run(); the steps are separate functions so that tests
// can drive them.
//
// Everything runs on the event loop's thread, the stop sequence included:
// SIGTERM/SIGINT only write a byte to a self-pipe that the loop serves.
#ifndef TARNWICK_GATEWAY_H
#define TARNWICK_GATEWAY_H

#include <string>

#include "receivers.h"
#include "version.h"
#include "xPL.h"

namespace tarnwick {

inline constexpr const char* kVendor = "quorvex";
inline constexpr const char* kDevice = "growl";
// Relative on purpose: it lives in the working directory (the root
// directory once detached; the starting directory with -d).
inline constexpr const char* kConfigFile = "tarnwick.xml";

inline constexpr const char* kDefaultAppname = "tarnwick";
inline constexpr const char* kDefaultNotename = "osd.basic";
inline constexpr const char* kDefaultPassword = "";

// 1 when started with -d (foreground, trace lines on standard error).
extern int debug;
// True with -d or -f: the daemon does not detach.
extern bool foreground;
// The kind used while the `protocol` item is empty: the first of the
// table (udp), or what --default-protocol says (the user unit says dbus).
extern const ReceiverKind* defaultProtocol;
// The usage line: --help starts with it.  It names every kind.
std::string usageLine();
// Seconds after start-up at which a missing hub is pointed out.
inline constexpr int kHubWarningSeconds = 10;

// What the command line asks for.
enum class Options { kRun, kExitOk, kExitUsage };
// The gateway's service; set once by createGatewayService.
extern xPL_ServicePtr growlService;

// Reads the gateway's own options from an argument list the library's
// switches were already stripped from.  -d sets `debug` (foreground with a
// trace line per display request), -f only `foreground`,
// --default-protocol `defaultProtocol`; --help and
// --version print on standard output and answer kExitOk; any other option
// writes one line on standard error, "tarnwick: <reason> (see tarnwick
// --help)" as every program does, and answers kExitUsage.
Options readOptions(int argc, char** argv);

// Creates the configurable service, registers the checks of protocol, host
// and the kinds' items, reads kConfigFile (a refused entry of the file is
// dropped with a line, the rest is kept), sets the version and declares the
// items the file did not: appname, notename, password (with their defaults
// unless the file configured the service), protocol and host[4] (without a
// value), then each kind's items (without a value, saved once set).
// Answers the service, or null when it could not be created.
xPL_ServicePtr createGatewayService();

// Reads the items "appname", "notename", "password" (a missing or empty
// value gives the default), "protocol" (a kind's name; empty:
// defaultProtocol) and "host" (up to four NAME-OR-IPV4[:PORT], resolved now
// with the kind's default port; none for a kind without one), then sets up
// the chosen kind with them, which keeps its own copy, reads its own items
// and registers.  Nothing else holds the settings.  An invalid value never
// gets this far: the item checks refuse it, with one line on standard
// error, before the library installs or saves anything.
void parseconfig(xPL_ServicePtr service);

// Service listener for osd.basic commands.
void osdbasicHandler(xPL_ServicePtr service, xPL_MessagePtr message, xPL_ObjectPtr obj);

// Sets the library's receive batch hooks (xPL_setReceiveBatchHooks) to the
// kind in use's beginBatch and flush: the notifications of one receive
// batch leave together (Growl: one sendmmsg).
void watchReceiveBatches();

// Config-changed listener: re-applies the configuration.
void configChangedHandler(xPL_ServicePtr service, xPL_ObjectPtr user);

// Creates the self-pipe, registers its read end with the event loop and
// installs the SIGTERM/SIGINT handler (SIGPIPE ignored).  Answers false,
// having reported why, when any of it failed.
bool installStopSignals();

// The stop sequence without the exit: goodbye heartbeat, release of the
// service, runtime shutdown.  Runs on the loop's thread only.
void stopGateway();

// The whole program; answers the exit status.
int run(int argc, char** argv);

}  // namespace tarnwick

#endif  // TARNWICK_GATEWAY_H
