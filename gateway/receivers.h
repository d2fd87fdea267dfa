// receivers.h -- where notifications go: what a receiver kind is (one
// description each, listed in one table: kinds.cpp) and the configured
// hosts a kind is handed (each name looked up off the event loop when the
// configuration is installed).  The gateway picks a kind from the
// `protocol` item and knows it only through its description.
//
// Every call comes from the event loop's thread.  Name look-ups run on
// threads of their own (getaddrinfo can wait for tens of seconds on a
// resolver that does not answer); their results come back to the loop
// through a pipe it watches, and only the loop touches the hosts.
#ifndef TARNWICK_RECEIVERS_H
#define TARNWICK_RECEIVERS_H

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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

// What every kind shows a notification under: the "appname" and "notename"
// items (never empty once the gateway applied them) and the "password" item
// (may be empty).  Byte strings, sent unchanged; a kind that needs UTF-8
// makes its own copy valid.
struct NotifySettings {
  std::string appname;
  std::string notename;
  std::string password;
};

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

// Answers 0 with the address, or a getaddrinfo error code.  Called on a
// look-up thread (dotted addresses aside, which Hosts::set takes at once),
// and it may wait.
using NameResolver = int (*)(const char* name, in_addr* address);
// The daemon's resolver: dotted addresses as they are, getaddrinfo (IPv4
// only) for names.
int systemResolveName(const char* name, in_addr* address);

// One name look-up (receivers.cpp).
struct HostLookup;

// The hosts one kind sends to, with their resolution state: the kind is
// handed them at setup and reads them by index; the resolver tells it
// (through its listener) when one resolved or moved.  Not copyable: the
// look-ups in flight report to this object.
// Invariant: (*this)[0, size()) are the configured hosts in their
// configured order.
class Hosts {
 public:
  // Hears that host `index` resolved after it was set (its look-up
  // finished, or a later attempt), or now resolves to another address.
  using Listener = void (*)(std::size_t index);

  explicit Hosts(NameResolver resolver = systemResolveName, Listener listener = nullptr);
  ~Hosts();
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // From now on `listener` (null: nobody) hears of resolutions.
  void listen(Listener listener) { listener_ = listener; }

  // Replaces the hosts with `hosts` (at most kMaxHosts), `defaultPort` for
  // those without a port.  Dotted addresses are resolved at once; a name
  // that was set and resolved before keeps its address (and the time of its
  // last look-up), so that a configuration that repeats the hosts starts no
  // look-up and writes no line; each other name starts resolving (one
  // look-up per name: a look-up still in flight for it is waited for, not
  // doubled).  A result arrives later on the loop: the listener hears of a
  // name that resolved; one that did not is reported on standard error.
  // Never waits.
  void set(const HostValue* hosts, std::size_t count, std::uint16_t defaultPort);

  // Looks host `index`'s name up again now (nothing for a dotted address,
  // nor while a look-up of it is under way).  For a kind to call when a
  // connection to the host failed: the host may have a new address.
  // Sending goes on to the old address until the answer; a new one is told
  // to the listener.  Never waits.
  void resolveAgain(std::size_t index);
  // resolveAgain for every host (SIGHUP).
  void resolveAllAgain();

  // Every second from the loop: names not resolved are tried again when
  // their last attempt is kResolveRetrySeconds old, resolved names when it
  // is kResolveAgainSeconds old, a name waiting for a free look-up slot gets
  // one when there is.
  void tick();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Receiver& operator[](std::size_t index) { return entries_[index]; }
  const Receiver& operator[](std::size_t index) const { return entries_[index]; }

 private:
  friend std::size_t takeLookupResults();
  void take(const HostLookup& lookup);
  void takeResult(std::size_t index, const HostLookup& lookup, bool& announced);
  void beginResolving(Receiver& receiver, long long now);

  std::array<Receiver, kMaxHosts> entries_;
  std::size_t count_ = 0;
  NameResolver resolver_;
  Listener listener_;
  Hosts* next_ = nullptr;  // the next live Hosts, for the look-ups' results
};

// The read end of the pipe through which look-ups report (the loop watches
// it once the first look-up started; -1 before).
int lookupWakeFd();
// Applies the results of look-ups that finished to the hosts waiting for
// them: the loop's handler of lookupWakeFd(), callable by tests.  Answers
// how many finished.
std::size_t takeLookupResults();
// Look-ups in flight now, for all hosts.
std::size_t lookupsInFlight();

// "yes" or "no" in any letter case; nothing for anything else.
std::optional<bool> parseYesNo(std::string_view text);
// The first value of `item`, or `fallback` when there is none or it is empty.
const char* itemOrDefault(xPL_ServicePtr service, const char* item, const char* fallback);
// The first value of a yes/no `item`, or `fallback` when there is none (or
// it is not yes or no).
bool yesNoItem(xPL_ServicePtr service, const char* item, bool fallback);

// An item a kind adds to the gateway's service.  It is saved only once set
// (XPL_CONFIG_SAVED_WHEN_SET), so that the files of daemons that never use
// the kind stay as they were.  The gateway asks `accepts` about every value
// that is not empty (an empty value is the item's default) before the
// library installs or saves any; a refused value is reported with a line
// that says the item takes `expects`.
struct KindItem {
  const char* name;
  int maxValues = 1;
  const char* expects = nullptr;               // with accepts
  bool (*accepts)(const char* value) = nullptr;  // null: any value
};

// What a kind's setup is handed, at every configuration.  The kind copies
// what it uses into its own state and may keep `hosts` (which lives as long
// as the daemon) until its next setup; it reads its own items from
// `service`.  No kind reads another's settings.
struct KindSetup {
  const NotifySettings& notify;
  Hosts& hosts;  // empty for a kind without a default port
  xPL_ServicePtr service;
};

// What a receiver kind is and does: one description each, listed in the
// table of kinds.cpp.  A null operation means "nothing to do".
struct ReceiverKind {
  // The `protocol` value that chooses the kind (any letter case).
  const char* name = nullptr;
  // The port of a `host` given without one; 0 for a kind that sends to no
  // host (the configured hosts are then left unresolved).
  std::uint16_t defaultPort = 0;
  // The default port as the kind's own items make it (MQTT over TLS); null:
  // defaultPort.
  std::uint16_t (*portFor)(xPL_ServicePtr service) = nullptr;
  // The items the kind adds, after the gateway's own.
  std::span<const KindItem> items = {};
  // (Re)starts with the settings (kept by the kind until its next setup)
  // and the hosts, and registers.
  void (*setup)(const KindSetup& setup) = nullptr;
  // One notification with `text` (not null) as the text shown; `request` is
  // the osd.basic command it came in, for kinds that read more of it.
  void (*notify)(const char* text, xPL_MessagePtr request) = nullptr;
  // Between these two, the kind may gather what it sends.
  void (*beginBatch)() = nullptr;
  void (*flush)() = nullptr;
  // Host `index` resolved, or moved (Hosts::Listener).
  void (*resolved)(std::size_t index) = nullptr;
  // Once a second from the loop, with the monotonic time.
  void (*tick)(long long nowMs) = nullptr;
  // A kind that counts for all its `hosts` at once (or has none) names
  // where it sends in `where` and answers its counts, for its one status
  // line; null (or a null answer): one line per host.
  const ReceiverStats* (*statusLine)(const Hosts& hosts, std::string& where) = nullptr;
  // Another kind takes over (called before stop): undoes what this kind
  // left outside the process (MQTT's retained messages).
  void (*leave)() = nullptr;
  // Closes everything the kind holds open; another kind takes over.
  void (*stop)() = nullptr;
};

// Every kind, in the order the help lists them; the first is the default.
std::span<const ReceiverKind* const> receiverKinds();
// The kind `text` names, in any letter case; null for none.
const ReceiverKind* parseProtocol(std::string_view text);
// The kinds' names between `separator`s, the last two between `last`:
// ("|", "|") gives "udp|gntp|dbus|mqtt".
std::string protocolNames(std::string_view separator, std::string_view last);

// The status lines of `kind` with `hosts` on standard error: "tarnwick:
// status: KIND WHERE: sent N, failed N, dropped N, last error: ...", one
// per host unless the kind keeps one count (statusLine).
void writeReceiverStatus(const ReceiverKind& kind, const Hosts& hosts);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVERS_H
