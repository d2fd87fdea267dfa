// dbus.cpp -- the D-Bus desktop notification sender.
#include "dbus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "optional_library.h"
#include "receivers.h"
#include "clock.h"
#include "utf8.h"

namespace tarnwick {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kLibrary = "libsystemd.so.0";
// The largest delay, in seconds, whose milliseconds fit the int32 timeout.
constexpr std::int32_t kMaxDelaySeconds = INT32_MAX / 1000;

using support::nowMs;

// ---------------------------------------------------------------------------
// sd-bus, looked up in libsystemd the first time the kind is set up.  Linked
// in, libsystemd and the libraries it pulls in (compression, gcrypt) would
// add about 0.9 MiB to the resident memory of every daemon, D-Bus or not.
// ---------------------------------------------------------------------------
struct SdBus {
  decltype(&::sd_bus_open_user) openUser;
  decltype(&::sd_bus_get_fd) getFd;
  decltype(&::sd_bus_get_events) getEvents;
  decltype(&::sd_bus_process) process;
  decltype(&::sd_bus_is_open) isOpen;
  decltype(&::sd_bus_close) close;
  decltype(&::sd_bus_unref) unref;
  decltype(&::sd_bus_message_new_method_call) newMethodCall;
  decltype(&::sd_bus_message_append) append;
  decltype(&::sd_bus_message_read) read;
  decltype(&::sd_bus_message_get_error) getError;
  decltype(&::sd_bus_message_unref) messageUnref;
  decltype(&::sd_bus_call_async) callAsync;
};

// The functions, or null when the library or one of them is missing (the
// reason is then in `loadError`).
const SdBus* sdBus(std::string& loadError) {
  return loadOptionalLibrary<SdBus>(
      kLibrary,
      [](void* library, SdBus& api, std::string& error) {
        const bool found =
            lookUp(library, "sd_bus_open_user", api.openUser) && lookUp(library, "sd_bus_get_fd", api.getFd) &&
            lookUp(library, "sd_bus_get_events", api.getEvents) && lookUp(library, "sd_bus_process", api.process) &&
            lookUp(library, "sd_bus_is_open", api.isOpen) && lookUp(library, "sd_bus_close", api.close) &&
            lookUp(library, "sd_bus_unref", api.unref) &&
            lookUp(library, "sd_bus_message_new_method_call", api.newMethodCall) &&
            lookUp(library, "sd_bus_message_append", api.append) && lookUp(library, "sd_bus_message_read", api.read) &&
            lookUp(library, "sd_bus_message_get_error", api.getError) &&
            lookUp(library, "sd_bus_message_unref", api.messageUnref) &&
            lookUp(library, "sd_bus_call_async", api.callAsync);
        if (!found) error = std::string(kLibrary) + " lacks the sd-bus functions it needs";
        return found;
      },
      loadError);
}

// ---------------------------------------------------------------------------
// The connection.  Invariants: `bus` is open exactly when it is not null, and
// then its descriptor is registered with the event loop for the events sd-bus
// last asked for (`watchedRead`/`watchedWrite`); `pending` counts the calls
// of this connection awaiting an answer.  Each connection gets a new
// `generation`, carried by its calls, so that an answer delivered while a
// connection is torn down is not counted against the next one.
// ---------------------------------------------------------------------------
struct Sender {
  const SdBus* api = nullptr;
  bool active = false;  // set up and not stopped
  sd_bus* bus = nullptr;
  int fd = -1;
  bool watchedRead = false;
  bool watchedWrite = false;
  std::uintptr_t generation = 0;
  std::size_t pending = 0;
  std::size_t dropped = 0;  // notifications dropped since the last report
  bool serverMissing = false;
  // A GetServerInformation call awaits its answer (it counts in `pending`).
  bool askingServer = false;
  // The name question waits for room under kDbusPendingMax.
  bool askWanted = false;
  std::string lastNamed;  // the last "go to" line's server, as shown
  ReceiverStats stats{};
  long long nextConnectMs = 0;
  long long nextServerCheckMs = 0;
  std::string appname;   // valid UTF-8
  std::string notename;  // sent as the category when categoryValid
  bool categoryValid = false;
  ReportGate gate{};
};

Sender sender;

void* token() { return reinterpret_cast<void*>(sender.generation); }
bool current(void* userdata) { return sender.bus != nullptr && userdata == token(); }

// One report line per matter per kDbusReportGapSeconds; `always` writes it
// regardless (a configuration change), still restarting the gap.
// Every line, written or held back, is the last error (SIGUSR1).
[[gnu::format(printf, 3, 4)]] void report(const char* matter, bool always, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reportReceiver(&sender.stats, sender.gate, matter, kDbusReportGapSeconds, always, format, args);
  va_end(args);
}

// Where sd-bus looks for the session bus, for report lines.
std::string busLocation() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr)
    return std::string("at ") + address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr)
    return std::string("at ") + runtime + "/bus";
  return "(neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)";
}

void onBusEvent(int fd, int events, int userValue);

void unwatch() {
  if (sender.fd >= 0) xPL_removeIODevice(sender.fd);
  sender.fd = -1;
  sender.watchedRead = sender.watchedWrite = false;
}

void closeBus() {
  unwatch();
  if (sender.bus != nullptr) {
    sender.api->close(sender.bus);
    sender.api->unref(sender.bus);
    sender.bus = nullptr;
  }
  ++sender.generation;
  sender.pending = 0;
  sender.askingServer = false;
}

void lose(int error) {
  report("lost", false, "lost the D-Bus session bus: %s; trying again every %d s", std::strerror(error),
         kDbusRetrySeconds);
  closeBus();
  sender.nextConnectMs = nowMs() + kDbusRetrySeconds * 1000LL;
}

// Registers the descriptor for what sd-bus waits for now.  Answers false
// when the connection had to be given up.
bool rewatch() {
  const int fd = sender.api->getFd(sender.bus);
  const int events = sender.api->getEvents(sender.bus);
  if (fd < 0 || events < 0) {
    lose(fd < 0 ? -fd : -events);
    return false;
  }
  const bool read = (events & POLLIN) != 0;
  const bool write = (events & POLLOUT) != 0;
  if (fd == sender.fd && read == sender.watchedRead && write == sender.watchedWrite) return true;
  unwatch();
  // Error and hang-up are always reported by poll; a device needs one flag.
  if (!xPL_addIODevice(onBusEvent, 0, fd, read || !write ? TRUE : FALSE, write ? TRUE : FALSE, FALSE)) {
    report("watch", false, "cannot watch the D-Bus connection");
    closeBus();
    sender.nextConnectMs = nowMs() + kDbusRetrySeconds * 1000LL;
    return false;
  }
  sender.fd = fd;
  sender.watchedRead = read || !write;
  sender.watchedWrite = write;
  return true;
}

// Lets sd-bus do all it can now: read, write, run answer callbacks, expire
// calls; each step handles one message, until nothing is left to do now.
void processBus() {
  while (sender.bus != nullptr) {
    const int done = sender.api->process(sender.bus, nullptr);
    if (done < 0) return lose(-done);
    if (!sender.api->isOpen(sender.bus)) return lose(ECONNRESET);
    if (done == 0) break;
  }
  if (sender.bus != nullptr) rewatch();
}

void onBusEvent(int, int, int) {
  if (sender.bus != nullptr) processBus();
}

// The bus's or the server's words about an error, escaped for a report line.
const char* describe(const sd_bus_error* error, ShownText& out) {
  return receiverText(error->message != nullptr ? error->message : error->name, out);
}

bool named(const sd_bus_error* error, const char* name) { return std::strcmp(error->name, name) == 0; }

// Nobody owns the name, and the bus cannot start anyone for it.
bool isNoServerError(const sd_bus_error* error) {
  return named(error, SD_BUS_ERROR_SERVICE_UNKNOWN) || named(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         named(error, "org.freedesktop.DBus.Error.Spawn.ServiceNotFound");
}

// sd-bus's answer to a call that waited too long, which is also how it ends
// the calls of a connection that went away (reported as the lost bus).
bool isNoAnswerError(const sd_bus_error* error) {
  return named(error, SD_BUS_ERROR_NO_REPLY) || named(error, SD_BUS_ERROR_TIMEOUT);
}

void noServer(const sd_bus_error* error, bool always) {
  ShownText shown;
  sender.serverMissing = true;
  sender.nextServerCheckMs = nowMs() + kDbusServerCheckSeconds * 1000LL;
  report("server", always,
         "no desktop notification server on the session bus (%s); display requests go nowhere until one "
         "starts",
         describe(error, shown));
}

void noAnswer() {
  if (sender.api->isOpen(sender.bus))
    report("timeout", false, "the desktop notification server did not answer within %d s",
           kDbusCallSeconds);
}

// A server that does not implement the question (it still takes
// notifications).
bool isUnknownMethodError(const sd_bus_error* error) {
  return named(error, SD_BUS_ERROR_UNKNOWN_METHOD) || named(error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
         named(error, SD_BUS_ERROR_UNKNOWN_OBJECT);
}

// Where notifications go, once per kDbusReportGapSeconds unless the server
// changed: a burst of configurations is one line, not one each.
void announceServer(const std::string& shownName) {
  const bool changed = shownName != sender.lastNamed;
  if (!sender.gate.allows("named", nowMs(), kDbusReportGapSeconds) && !changed) return;
  sender.lastNamed = shownName;
  kLog.line("desktop notifications go to %s", shownName.c_str());
}

// The answer to GetServerInformation: names the server, or says there is none.
int onServerInformation(sd_bus_message* answer, void* userdata, sd_bus_error*) {
  if (!current(userdata)) return 0;
  --sender.pending;
  sender.askingServer = false;
  const char* name = nullptr;
  const char* vendor = nullptr;
  const char* version = nullptr;
  const char* specVersion = nullptr;
  if (const sd_bus_error* error = sender.api->getError(answer); error != nullptr) {
    if (isNoServerError(error)) {
      // After a configuration always; a periodic check while missing, gated.
      noServer(error, !sender.serverMissing);
      return 0;
    }
    if (isNoAnswerError(error)) return noAnswer(), 0;
    ShownText shown;
    if (isUnknownMethodError(error)) {
      sender.serverMissing = false;
      announceServer(std::string("a server that does not give its name (") + describe(error, shown) + ")");
      return 0;
    }
    // The bus refused the call (a limit, a policy): nothing is known of the server.
    report("ask", false, "cannot ask the desktop notification server its name: %s",
           describe(error, shown));
    return 0;
  }
  if (sender.api->read(answer, "ssss", &name, &vendor, &version, &specVersion) < 0) name = vendor = version = "?";
  sender.serverMissing = false;
  ShownText shownName;
  ShownText shownVersion;
  ShownText shownVendor;
  announceServer(std::string(receiverText(name, shownName)) + " " + receiverText(version, shownVersion) + " (" +
                 receiverText(vendor, shownVendor) + ")");
  return 0;
}

// Sends `call` (consumed) with `callback`; answers false when it could not
// be sent.
bool send(sd_bus_message* call, sd_bus_message_handler_t callback) {
  const int sent =
      sender.api->callAsync(sender.bus, nullptr, call, callback, token(), kDbusCallSeconds * 1000000ULL);
  sender.api->messageUnref(call);
  if (sent < 0) {
    report("send", false, "cannot call the desktop notification server: %s", std::strerror(-sent));
    return false;
  }
  ++sender.pending;
  return true;
}

// Sends the question only: the caller lets the loop watch for what sd-bus
// then waits for (rewatch), unless it runs inside processBus, which does.
// One question at a time, and only under the bound on awaited calls; else
// the tick asks once there is room.
void askServerInformation() {
  if (sender.askingServer) return;
  if (sender.pending >= kDbusPendingMax) {
    sender.askWanted = true;
    return;
  }
  sender.askWanted = false;
  sd_bus_message* call = nullptr;
  if (sender.api->newMethodCall(sender.bus, &call, kService, kObject, kInterface, "GetServerInformation") < 0)
    return;
  sender.askingServer = send(call, onServerInformation);
}

int onNotifyAnswer(sd_bus_message* answer, void* userdata, sd_bus_error*) {
  if (!current(userdata)) return 0;
  --sender.pending;
  const sd_bus_error* error = sender.api->getError(answer);
  if (error == nullptr)
    ++sender.stats.sent;
  else
    ++sender.stats.failed;
  if (error == nullptr) {
    if (sender.serverMissing) {
      sender.serverMissing = false;
      askServerInformation();  // names the server that appeared
    }
  } else if (isNoServerError(error)) {
    noServer(error, false);
  } else if (isNoAnswerError(error)) {
    noAnswer();
  } else {
    // The error's name is the server's word too: one key for all of them.
    ShownText name;
    ShownText shown;
    report("refused", false, "the desktop notification server refused a notification: %s: %s",
           receiverText(error->name, name), describe(error, shown));
  }
  return 0;
}

// Opens the session bus; reports a failure (always: at configuration).
bool connect(bool always) {
  sd_bus* bus = nullptr;
  const int opened = sender.api->openUser(&bus);
  if (opened < 0) {
    report("bus", always, "no D-Bus session bus %s: %s; display requests go nowhere until there is one",
           busLocation().c_str(), std::strerror(-opened));
    sender.nextConnectMs = nowMs() + kDbusRetrySeconds * 1000LL;
    return false;
  }
  sender.bus = bus;
  ++sender.generation;
  sender.pending = 0;
  sender.serverMissing = false;
  sender.lastNamed.clear();  // a new connection says again where notifications go
  askServerInformation();
  return rewatch();
}

void reportDropped() {
  if (sender.dropped == 0 || !sender.gate.allows("dropped", nowMs(), kDbusReportGapSeconds)) return;
  kLog.warning("%zu calls await the desktop notification server: dropped %zu notification(s)", kDbusPendingMax,
               sender.dropped);
  sender.dropped = 0;
}

void dbusTick(long long now) {
  if (!sender.active || sender.api == nullptr) return;
  if (sender.bus == nullptr) {
    if (now >= sender.nextConnectMs) connect(false);
    return;
  }
  processBus();  // expires calls that waited too long
  if (sender.bus != nullptr && sender.serverMissing && now >= sender.nextServerCheckMs) {
    sender.nextServerCheckMs = now + kDbusServerCheckSeconds * 1000LL;
    askServerInformation();
    rewatch();
  } else if (sender.bus != nullptr && sender.askWanted) {
    askServerInformation();
    rewatch();
  }
  reportDropped();
}

// The categories the Desktop Notifications interface defines.
constexpr std::array<std::string_view, 24> kCategories = {
    "call",     "call.ended",        "call.incoming",        "call.unanswered",
    "device",   "device.added",      "device.error",         "device.removed",
    "email",    "email.arrived",     "email.bounced",
    "im",       "im.error",          "im.received",
    "network",  "network.connected", "network.disconnected", "network.error",
    "presence", "presence.offline",  "presence.online",
    "transfer", "transfer.complete", "transfer.error"};

bool isCategoryWord(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::int32_t expireTimeoutFor(const char* delay) {
  if (delay == nullptr || *delay == '\0') return kServerDefaultTimeout;
  std::int32_t seconds = 0;
  for (const char* c = delay; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kServerDefaultTimeout;
    seconds = seconds * 10 + (*c - '0');
    if (seconds > kMaxDelaySeconds) return kServerDefaultTimeout;
  }
  return seconds * 1000;
}

bool isNotificationCategory(std::string_view name) {
  for (const std::string_view category : kCategories)
    if (name == category) return true;
  // x-VENDOR.CLASS[.NAME]: two or three words after the "x-".
  if (!name.starts_with("x-")) return false;
  std::size_t words = 1;
  for (std::string_view rest = name.substr(2);; ++words) {
    const std::size_t dot = rest.find('.');
    if (!isCategoryWord(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return words == 2 || words == 3;
    rest.remove_prefix(dot + 1);
  }
}

namespace {

void dbusSetup(const KindSetup& settings) {
  std::string loadError;
  sender.api = sdBus(loadError);
  sender.active = true;
  if (sender.api == nullptr) {
    kLog.error("protocol dbus needs %s (%s); nothing will be shown", kLibrary, loadError.c_str());
    return;
  }
  sender.appname = support::validUtf8(settings.notify.appname);
  sender.notename = settings.notify.notename;
  sender.categoryValid = isNotificationCategory(sender.notename);
  // A new configuration: say again where notifications go.
  if (sender.bus == nullptr) {
    connect(true);
  } else {
    sender.serverMissing = false;
    askServerInformation();
    rewatch();
  }
}

void dbusNotify(const char* text, xPL_MessagePtr request) {
  if (!sender.active || sender.bus == nullptr) return;  // reported at configuration and by the retries
  if (sender.pending >= kDbusPendingMax) {
    ++sender.dropped;
    ++sender.stats.dropped;
    reportDropped();
    return;
  }
  const std::string summary = support::validUtf8(text);
  const std::int32_t timeout = expireTimeoutFor(xPL_getMessageNamedValue(request, "delay"));
  sd_bus_message* call = nullptr;
  const SdBus& api = *sender.api;
  int status = api.newMethodCall(sender.bus, &call, kService, kObject, kInterface, "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
  if (status >= 0) status = api.append(call, "susssas", sender.appname.c_str(), 0U, "", summary.c_str(), "", 0);
  if (status >= 0)
    status = sender.categoryValid ? api.append(call, "a{sv}", 1, "category", "s", sender.notename.c_str())
                                  : api.append(call, "a{sv}", 0);
  if (status >= 0) status = api.append(call, "i", timeout);
  if (status < 0) {
    api.messageUnref(call);
    report("build", false, "cannot build a desktop notification: %s", std::strerror(-status));
    return;
  }
  if (send(call, onNotifyAnswer)) rewatch();
}

void dbusStop() {
  if (sender.api != nullptr) closeBus();
  sender.active = false;
  sender.dropped = 0;
  sender.serverMissing = false;
  sender.askWanted = false;
  sender.nextConnectMs = 0;
  sender.gate = ReportGate{};
  sender.lastNamed.clear();
}

const ReceiverStats* dbusStatus(const Hosts&, std::string& where) {
  where = "session bus";
  return &sender.stats;
}

}  // namespace

// No hosts: the session bus is the user's.
const ReceiverKind kDbusReceivers = {
    .name = "dbus",
    .setup = dbusSetup,
    .notify = dbusNotify,
    .tick = dbusTick,
    .statusLine = dbusStatus,
    .stop = dbusStop,
};

}  // namespace tarnwick
