// receivers.h -- where notifications go: the configured hosts (each name
// looked up off the event loop when the configuration is installed) and the
// receiver kinds the daemon can speak, each behind one table of operations.
// The gateway picks a kind from the `protocol` item and calls it through the
// table only.
//
// Every call comes from the event loop's thread.  Name look-ups run on
// threads of their own (getaddrinfo can wait for tens of seconds on a
// resolver that does not answer); their results come back to the loop
// through a pipe it watches, and only the loop touches the receivers.
#ifndef TARNWICK_RECEIVERS_H
#define TARNWICK_RECEIVERS_H

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <cstdarg>

#include "log.h"
#include "xPL.h"

namespace tarnwick {

// Every line of the daemon: "tarnwick: <matter>" on standard error.
inline constexpr support::Logger kLog{"tarnwick"};

// The gate that writes a receiver's recurring line once per gap (log.h).
using support::ReportGate;

// Bytes of a receiver's own text (an error description, a server's name)
// a report line shows at most; a longer text is cut and ends in "...".
inline constexpr std::size_t kReceiverTextShown = 160;
// Room for such a text once escaped (every byte may take 4) and the cut mark.
using ShownText = std::array<char, kReceiverTextShown * 4 + 4>;

// `text`, which a receiver chose, fit for one report line: bytes below 0x20,
// DEL, C1 controls and bytes that are not UTF-8 become "\xNN", a backslash
// "\\"; at most kReceiverTextShown bytes of it (never half a character).
// Written to `out` with a terminating NUL; answers out.data().
const char* receiverText(std::string_view text, ShownText& out);

// Values the `host` item holds at most.
inline constexpr std::size_t kMaxHosts = 4;
// An unresolved name is tried again at most this often.
inline constexpr int kResolveRetrySeconds = 60;
// A resolved name is looked up again this long after its last look-up, so
// that a host whose address changed (DHCP, and DNS following) is followed.
inline constexpr int kResolveAgainSeconds = 300;
// Look-ups in flight at most.  A look-up cannot be cancelled: one whose
// name is no longer configured keeps its thread until the resolver gives
// up; the bound keeps a stream of changed names from piling up threads.
inline constexpr std::size_t kMaxLookupsInFlight = 8;
// Longest host name the `host` item takes (the DNS limit).
inline constexpr std::size_t kMaxHostNameLength = 253;

// One value of the `host` item: "name-or-IPv4[:port]".
struct HostValue {
  std::string name;
  std::uint16_t port = 0;  // 0: the kind's default port
};

// Answers the host, or nothing when the text is not a name or dotted IPv4
// address (letters, digits, '-', '.'), optionally followed by ":port" with a
// port of 1 to 65535.
std::optional<HostValue> parseHostValue(std::string_view text);

enum class Protocol { kUdp, kGntp, kDbus, kMqtt };

// What every kind shows a notification under: the "appname" and "notename"
// items (never empty once the gateway applied them) and the "password" item
// (may be empty).  Byte strings, sent unchanged; a kind that needs UTF-8
// makes its own copy valid.
struct NotifySettings {
  std::string appname;
  std::string notename;
  std::string password;
};

// The MQTT kind's own items.
struct MqttSettings {
  std::string topic;  // the topic root, never empty
  std::string user;   // empty: connect without a user name
  bool tls = false;
  bool discovery = true;
  std::string device;  // "vendor-device.instance" of the daemon
};

// Everything a kind's setup is given.  The gateway builds it from the items
// at every configuration; each kind copies what it uses into its own state,
// so no kind reads another's settings and nothing reads a global.
struct ReceiverSettings {
  NotifySettings notify;
  MqttSettings mqtt;
};
// "udp", "gntp", "dbus" or "mqtt", in any letter case.
std::optional<Protocol> parseProtocol(std::string_view text);

// What a receiver did since the configuration, for the status lines
// (SIGUSR1).  Zero is the starting value of every field.
struct ReceiverStats {
  unsigned long long sent;     // notifications handed over
  unsigned long long failed;   // notifications refused or lost on the way
  unsigned long long dropped;  // notifications dropped before sending (a full queue)
  std::array<char, 200> lastError;  // the last report line's matter, "" for none

  // Keeps `line` (a report line, "tarnwick: " and the line end left out).
  void noteError(std::string_view line) {
    if (line.rfind("tarnwick: ", 0) == 0) line.remove_prefix(10);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::size_t kept = std::min(line.size(), lastError.size() - 1);
    std::memcpy(lastError.data(), line.data(), kept);
    lastError[kept] = '\0';
  }
};

// A receiver's report line: kept as the last error of `stats` (when given)
// whether written or held back, written unless `gate` wrote one about `key`
// less than `gapSeconds` ago; `always` writes it regardless (a
// configuration change), still restarting the gap.  Answers whether it was
// written.
[[gnu::format(printf, 6, 0)]] bool reportReceiver(ReceiverStats* stats, ReportGate& gate, std::string_view key,
                                                  int gapSeconds, bool always, const char* format, std::va_list args);

// A configured host and, once its name resolved, its address.  A name is
// resolving while its look-up is in flight (or waits for a free slot), then
// resolved, or neither until its next attempt kResolveRetrySeconds after the
// last one started.  A resolved name is looked up again (resolving and
// resolved at once: the address in use stays until the answer comes)
// kResolveAgainSeconds after its last look-up, after resolveAgain and on
// resolveAllAgain; a new address replaces the old one with one line.
struct Receiver {
  HostValue host;
  std::string shown;         // "name:port", for report lines
  sockaddr_in address{};     // valid while `resolved`
  bool byName = false;       // a name, not a dotted address (which never changes)
  bool resolved = false;
  bool resolving = false;
  long long lastAttemptMs = -1;  // monotonic ms of the last resolution attempt
  ReceiverStats stats{};
};

// Invariant: receivers[0, receiverCount) are the configured hosts in their
// configured order; the rest are empty.
extern std::array<Receiver, kMaxHosts> receivers;
extern std::size_t receiverCount;

// Answers 0 with the address, or a getaddrinfo error code.  Replaceable by
// tests; the default takes dotted addresses as they are and asks
// getaddrinfo (IPv4 only) for names.  Called on a look-up thread (dotted
// addresses aside, which setReceivers takes at once), and it may wait.
using NameResolver = int (*)(const char* name, in_addr* address);
extern NameResolver resolveName;
int systemResolveName(const char* name, in_addr* address);

// Replaces the hosts with `hosts` (at most kMaxHosts), `defaultPort` for
// those without a port.  Dotted addresses are resolved at once; a name that
// was configured and resolved before keeps its address (and the time of its
// last look-up), so that a configuration that repeats the hosts starts no
// look-up and writes no line; each other name starts resolving (one look-up
// per name: a look-up still in flight for it is waited for, not doubled).  A
// result arrives later on the loop: the kind in use hears of a name that
// resolved (`resolved`); one that did not is reported on standard error.
// Never waits.
void setReceivers(const HostValue* hosts, std::size_t count, std::uint16_t defaultPort);

// Looks receivers[index]'s name up again now (nothing for a dotted address,
// nor while a look-up of it is under way).  For a kind to call when a
// connection to the host failed: the host may have a new address.  Sending
// goes on to the old address until the answer; a new one is told to the
// kind in use through `resolved`.  Never waits.
void resolveAgain(std::size_t index);
// resolveAgain for every configured host (SIGHUP).
void resolveAllAgain();

// The read end of the pipe through which look-ups report (the loop watches
// it once the first look-up started; -1 before).
int lookupWakeFd();
// Applies the results of look-ups that finished: the loop's handler of
// lookupWakeFd(), callable by tests.  Answers how many finished.
std::size_t takeLookupResults();
// Look-ups in flight now.
std::size_t lookupsInFlight();

// The operations of one receiver kind.
struct ReceiverKind {
  const char* name;
  // The port of a `host` given without one; 0 for a kind that sends to no
  // host (the configured hosts are then left unresolved).
  std::uint16_t defaultPort;
  // (Re)starts with `settings` (kept by the kind until its next setup) and
  // the current hosts, and registers.
  void (*setup)(const ReceiverSettings& settings);
  // One notification with `text` (not null) as the text shown; `request` is
  // the osd.basic command it came in, for kinds that read more of it.
  void (*notify)(const char* text, xPL_MessagePtr request);
  // Between these two, the kind may gather what it sends.
  void (*beginBatch)();
  void (*flush)();
  // Closes everything the kind holds open; another kind takes over.
  void (*stop)();
  // receivers[index] resolved after setup (its look-up finished, or a
  // later attempt), or now resolves to another address than before.
  void (*resolved)(std::size_t index);
  // Once a second from the loop, with the monotonic time.
  void (*tick)(long long nowMs);
  // Writes the kind's own status lines; null: one line per configured host
  // from its stats (writeReceiverStatus).
  void (*status)();
  // Another kind takes over (called before stop): undoes what this kind
  // left outside the process (MQTT's retained messages); null: nothing.
  void (*leave)();
};

extern const ReceiverKind kUdpReceivers;
extern const ReceiverKind kGntpReceivers;
extern const ReceiverKind kDbusReceivers;
extern const ReceiverKind kMqttReceivers;

// The kind that speaks `protocol`.
const ReceiverKind& receiverKindFor(Protocol protocol);

// The kind in use; the UDP one until the configuration says otherwise.
extern const ReceiverKind* activeReceivers;

// What the UDP kind sent to the broadcast address (no hosts configured).
extern ReceiverStats broadcastStats;

// One status line per receiver of the kind in use on standard error:
// "tarnwick: status: KIND WHERE: sent N, failed N, dropped N, last error: ...".
void writeReceiverStatus();
// One such line for `where`, with `stats`.
void writeStatusLine(const char* where, const ReceiverStats& stats);

// Timeout handler (every second): names not resolved are tried again when
// their last attempt is kResolveRetrySeconds old, resolved names when it is
// kResolveAgainSeconds old, a name waiting for a free look-up slot gets one
// when there is, then the kind's tick.
void receiversTick(int elapsedSeconds, void* userValue);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVERS_H
