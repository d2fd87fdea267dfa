// xpl-hub -- relays the xPL traffic of the network to the xPL applications
// running on this host.
//
// The hub owns the xPL port 3865 (standalone mode).  Each application on the
// host binds a port of its own and announces it in its heartbeats ("port",
// with a "remote-ip" that is an address of this host); the hub keeps a table
// of these clients and sends every xPL datagram it receives, byte for byte
// and once, to each live client at the remote-ip and port it announced --
// including the client's own heartbeats, which is how a client learns that
// a hub is there.  A client may have bound its socket to that address alone.
// The relay address is always one of the host's: when the announced one
// leaves the host, the client is sent to at 127.0.0.1 until the address
// comes back or the client announces another (a departed address may be
// another host's by then).
//
// Who is a client: heartbeats are words any host on the LAN can write, so
// the hub believes one only when the datagram itself comes from this host
// (its source address is one configured on the host: Linux drops datagrams
// that arrive from the wire with such a source, so no other host can forge
// it -- but not the rest of 127.0.0.0/8, which it accepts from the wire
// where route_localnet is set), its remote-ip names an address of this host
// too, and its port is not below 1024 (so no forged client can aim the
// relay at a system service bound to the loopback address).  The same holds
// for goodbyes.  The host's addresses are followed through the library's
// netlink watch.
//
// Ports really bound: any local user can write heartbeats, so a client
// counts only while some socket of this host holds its port (asked of the
// kernel, hub_host.h; the socket's owner is the client's user).  A heartbeat for a port
// nobody holds is not taken, an entry whose port is released is dropped
// (at the next sweep, or at once when the table is full and a newcomer
// asks), and no user but root holds more than half the table (rounded up),
// so one user cannot take every place.
//
// Recorded clients: with a state directory (--state-dir, or the runtime
// directory a service manager names in $RUNTIME_DIRECTORY) the table is
// kept in DIR/clients, rewritten atomically whenever it changes, so a hub
// that is killed and started again serves its clients at once and asks
// each for a heartbeat (hbeat.request, sent where datagrams are relayed)
// instead of waiting up to an interval for it.  A restored entry is
// provisional until a heartbeat for its port answers: it is dropped when
// none comes within kAnswerWindowMs, or its port is not bound.
//
// Invariants:
//   - the client table never holds more than --max-clients entries, and its
//     storage is reserved at start-up, so forged heartbeats cannot grow it;
//   - no client uses the hub's own port (that would loop datagrams back);
//   - only datagrams that parse as xPL are relayed, and never one that may
//     have been cut by the receive buffer.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.h"
#include "hub_host.h"
#include "library_log.h"
#include "service_notify.h"
#include "tool_common.h"

namespace {

using namespace xpltool;

constexpr const char* kTool = "xpl-hub";
constexpr support::Logger kLog{kTool};
constexpr long kDefaultMaxClients = 256;
constexpr long kMaxMaxClients = 65535;  // one client per local UDP port at most
constexpr long kDefaultMinuteSeconds = 60;
constexpr long kMaxMinuteSeconds = 3600;
// The library reads a datagram into 2048 bytes, at most 2047 of them; a
// datagram that fills that much may have been longer and is not relayed.
constexpr int kReceiveLimit = 2047;
constexpr std::size_t kSourceTextSize = 48;  // kept for log lines only
constexpr std::int64_t kRefusalLogGapMs = 10000;
// Lowest port a client may announce: the ports below are the system's.
constexpr long kLowestClientPort = 1024;
constexpr std::int64_t kSweepGapMs = 1000;
// How long a restored client has to answer the heartbeat request: any xPL
// application answers one within a few seconds.
constexpr std::int64_t kAnswerWindowMs = 10000;
// The one user no share limits: it may bind any port and stop the hub anyway.
constexpr uid_t kRootUid = 0;
// Datagram copies handed to one sendmmsg call (stack arrays; no heap per datagram).
constexpr std::size_t kFanOutBatch = 64;
// Datagrams and bytes of one receive batch gathered before they are relayed.
constexpr std::size_t kGatherDatagrams = 64;
constexpr std::size_t kGatherBytes = 32 * 1024;
static_assert(kGatherBytes >= kReceiveLimit + 1, "any one datagram fits an empty gathering");

// The record of the client table (see "Recorded clients" below).
constexpr const char* kRecordName = "clients";
constexpr const char* kRecordTemporaryName = "clients.tmp";
constexpr std::string_view kRecordHeader = "xpl-hub clients 1";
// Longest line a record may hold, its newline included; a line the hub
// writes is under 80 bytes.
constexpr std::size_t kMaxRecordLine = 128;
// Lines read beyond the table's room: refused entries of a hostile record
// cost a bounded amount of reading and no more.
constexpr std::size_t kRecordSlackLines = 1024;
// Refused entries shown one by one; the rest are counted in one line.
constexpr int kRefusedEntriesShown = 8;
// Latest last-heard time a record may hold, in seconds since the epoch
// (the year 5138): anything larger is not a time this hub wrote.
constexpr long kMaxRecordedSeconds = 99999999999;
// The identity the hub's heartbeat requests come from.
constexpr const char* kRequestVendorDevice = "quorvex-hub";

struct Client {
  unsigned port = 0;
  int intervalMinutes = 0;
  std::int64_t lastHeardMs = 0;  // steady clock
  char source[kSourceTextSize] = {};
  // Network byte order.  `announced` is the client's last remote-ip;
  // `relay` is where its datagrams go: `announced` while that is an address
  // of this host, else 127.0.0.1.
  in_addr_t announced = 0;
  in_addr_t relay = 0;
  uid_t owner = 0;           // the user whose socket holds the port
  bool provisional = false;  // restored, and no heartbeat has answered yet
  std::int64_t restoredAtMs = 0;
};

struct Hub {
  std::size_t maxClients = kDefaultMaxClients;
  std::int64_t minuteMs = kDefaultMinuteSeconds * 1000;
  std::vector<Client> clients;  // capacity reserved to maxClients
  Fd forwardFd;
  StopPipe stop;
  bool stopRequested = false;

  // Datagrams of the receive batch in progress, relayed together when the
  // batch ends (or the table of clients is about to change).  The raw
  // listener copies each datagram in at `used` (tentatively); the message
  // listener commits it once the library has parsed it as xPL.
  // Invariants: count <= kGatherDatagrams; datagram i is length[i] bytes at
  // bytes + offset[i]; used is the end of the last committed one;
  // tentativeLength is -1 or a datagram copied at `used` and not committed.
  struct Gathered {
    bool batching = false;
    std::size_t count = 0;
    std::size_t used = 0;
    int tentativeLength = -1;
    std::array<std::size_t, kGatherDatagrams> offset{};
    std::array<std::size_t, kGatherDatagrams> length{};
    std::array<char, kGatherBytes> bytes{};
  } gathered;

  std::int64_t lastSweepMs = 0;
  std::int64_t lastPortsErrorMs = -kRefusalLogGapMs;
  std::int64_t lastRefusalLogMs = -kRefusalLogGapMs;
  unsigned long refusalsNotLogged = 0;

  // The record of the table; not valid: nothing is recorded.
  Fd recordDir;
  std::string recordDirName;  // for log lines
  bool recordMarked = false;  // a heartbeat refreshed a client since the last write
  bool recordFailing = false;  // the last write failed (and was reported)
  std::int64_t lastRecordMs = 0;

  svcnotify::Notifier manager;  // the service manager, when one started the hub

  PortOwners ports;  // who holds which UDP port, asked when a decision needs it
};

Hub hub;

// ---------------------------------------------------------------------------
// Local addresses
// ---------------------------------------------------------------------------

// The host's addresses are the library's knowledge (xPL_isLocalAddress):
// read again at every change the kernel announces and on a miss, so an
// address added just before a datagram from it is known when that datagram
// is handled, and one removed is not relayed to once announced (the library
// takes the announcements before and after each receive batch).
bool isLocalAddress(in_addr_t address) { return xPL_isLocalAddress(address) != FALSE; }

// Where a client announcing `announced` is sent to now.
in_addr_t relayAddressFor(in_addr_t announced) {
  return isLocalAddress(announced) ? announced : htonl(INADDR_LOOPBACK);
}

// The library's listener of address changes: every client's relay address
// follows them.
void onAddressesChanged(xPL_ObjectPtr) {
  for (Client& client : hub.clients) client.relay = relayAddressFor(client.announced);
}

// Whether the datagram being handled was sent from this host.
bool fromThisHost() {
  unsigned int sender = 0;
  return xPL_getReceivedFrom(&sender, nullptr) && isLocalAddress(sender);
}

// ---------------------------------------------------------------------------
// Client table
// ---------------------------------------------------------------------------

Client* findClient(unsigned port) {
  for (Client& client : hub.clients) {
    if (client.port == port) return &client;
  }
  return nullptr;
}

void flushRelays();
void recordClients();

// The service manager's status line: what the hub serves now.
void reportStatus() {
  if (!hub.manager.active()) return;
  char text[96];
  std::snprintf(text, sizeof text, "relaying on port %d to %zu clients", xPL_getPort(), hub.clients.size());
  hub.manager.status(text);
}

// After a join, a leave, an expiry or a client's new interval or source.
void tableChanged() {
  recordClients();
  reportStatus();
}

// What was gathered so far goes to the clients it was received for.
void removeClient(const Client* client) {
  const std::ptrdiff_t index = client - hub.clients.data();
  flushRelays();
  hub.clients.erase(hub.clients.begin() + index);
  tableChanged();
}

std::int64_t expiryAfterMs(const Client& client) {
  return (2 * static_cast<std::int64_t>(client.intervalMinutes) + 1) * hub.minuteMs;
}

using Held = PortOwners::Answer;

// The kernel could not be asked who holds a port (errno): one line per 10 s.
void portsFailed() {
  const std::int64_t now = nowMs();
  if (now - hub.lastPortsErrorMs < kRefusalLogGapMs) return;
  hub.lastPortsErrorMs = now;
  kLog.error("cannot tell which UDP ports are bound on this host: %s", std::strerror(errno));
}

// Before a round of portHolder questions; false when it cannot be asked.
bool readPorts() {
  if (hub.ports.beginRound()) return true;
  portsFailed();
  return false;
}

// Whether a socket of this host holds the client's port: the one its
// datagrams reach, or, while its announced address is away, one still
// bound to that address for when it comes back.  Sets client.owner to the
// socket's user when held.
Held portHolder(Client& client) {
  Held held = hub.ports.find(client.relay, client.port, &client.owner);
  if (held == Held::kNotBound && client.announced != client.relay) {
    held = hub.ports.find(client.announced, client.port, &client.owner);
  }
  if (held == Held::kFailed) portsFailed();
  return held;
}

constexpr const char* kNotHeard = "not heard";

// Why a client leaves the table at a sweep, or nullptr.  `portsRead`: the
// UDP table was read for this sweep.
const char* departure(Client& client, std::int64_t now, bool portsRead) {
  if (now - client.lastHeardMs >= expiryAfterMs(client)) return kNotHeard;
  if (client.provisional && now - client.restoredAtMs >= kAnswerWindowMs) return "did not answer the heartbeat request";
  if (portsRead && portHolder(client) == Held::kNotBound) return "its port is no longer bound";
  return nullptr;
}

void sweepExpiredClients() {
  const std::int64_t now = nowMs();
  hub.lastSweepMs = now;
  flushRelays();  // gathered datagrams go to the clients they were received for
  // An unreadable table drops nobody: the hub cannot tell.
  const bool portsRead = !hub.clients.empty() && readPorts();
  bool expired = false;
  for (std::size_t i = 0; i < hub.clients.size();) {
    Client& client = hub.clients[i];
    const char* reason = departure(client, now, portsRead);
    if (reason == nullptr) {
      ++i;
      continue;
    }
    const std::int64_t silentMs = now - client.lastHeardMs;
    if (reason == kNotHeard) {
      kLog.line("client expired: port %u (%s), not heard for %" PRId64 " s", client.port, client.source,
                silentMs / 1000);
    } else {
      kLog.line("client expired: port %u (%s), %s", client.port, client.source, reason);
    }
    hub.clients.erase(hub.clients.begin() + static_cast<std::ptrdiff_t>(i));
    expired = true;
  }
  // Last-heard times go to the record at most once a minute.
  if (expired) {
    tableChanged();
  } else if (hub.recordMarked && now - hub.lastRecordMs >= hub.minuteMs) {
    recordClients();
  }
}

// The loop's tick: expiry, and the watchdog's sign of life.
void onSweepTimeout(int, xPL_ObjectPtr) {
  sweepExpiredClients();
  hub.manager.tick(nowMs());
}

// Refusals can be forged at any rate: at most one line per 10 seconds.
void logRefusal(const char* reason, unsigned port, const char* source) {
  const std::int64_t now = nowMs();
  if (now - hub.lastRefusalLogMs < kRefusalLogGapMs) {
    ++hub.refusalsNotLogged;
    return;
  }
  hub.lastRefusalLogMs = now;
  if (hub.refusalsNotLogged > 0) {
    kLog.line("client refused: port %u (%s): %s (%lu more refusals not shown)", port, source, reason,
            hub.refusalsNotLogged);
  } else {
    kLog.line("client refused: port %u (%s): %s", port, source, reason);
  }
  hub.refusalsNotLogged = 0;
}

// Most entries one user other than root may hold: half the table, rounded up.
std::size_t userShare() { return (hub.maxClients + 1) / 2; }

std::size_t entriesOf(uid_t owner) {
  return static_cast<std::size_t>(
      std::count_if(hub.clients.begin(), hub.clients.end(), [&](const Client& c) { return c.owner == owner; }));
}

// Drops the entries whose port no socket holds any more (in a round of
// questions), so that a full table makes room before it refuses anyone.
void dropReleasedPorts() {
  bool dropped = false;
  for (std::size_t i = 0; i < hub.clients.size();) {
    Client& client = hub.clients[i];
    if (portHolder(client) != Held::kNotBound) {
      ++i;
      continue;
    }
    if (!dropped) flushRelays();  // gathered datagrams go to the clients they were received for
    kLog.line("client expired: port %u (%s), its port is no longer bound", client.port, client.source);
    hub.clients.erase(hub.clients.begin() + static_cast<std::ptrdiff_t>(i));
    dropped = true;
  }
  if (dropped) tableChanged();
}

// Whether a client not in the table may join it: nullptr, with its owner
// set, or why not.  A port no socket holds is not taken (a debug line, not
// a refusal: anyone may announce any port, at any rate).
const char* admission(Client* candidate) {
  const Held held = readPorts() ? portHolder(*candidate) : Held::kFailed;
  if (held == Held::kFailed) return "cannot tell whether its port is bound";
  if (held == Held::kNotBound) {
    support::debugLine(kLog, "heartbeat from %s for port %u, which no socket of this host holds: ignored",
                       candidate->source, candidate->port);
    return "";
  }
  if (candidate->owner != kRootUid && entriesOf(candidate->owner) >= userShare()) {
    return "its user holds half the client table";
  }
  if (hub.clients.size() >= hub.maxClients) dropReleasedPorts();
  if (hub.clients.size() >= hub.maxClients) return "the client table is full";
  return nullptr;
}

enum class Beat { kNone, kAlive, kGone };

// Heartbeats are status messages hbeat.app / config.app (alive) and
// hbeat.end / config.end (goodbye).
Beat classify(xPL_MessagePtr message) {
  if (xPL_getMessageType(message) != xPL_MESSAGE_STATUS) return Beat::kNone;
  const char* schemaClass = xPL_getSchemaClass(message);
  const char* schemaType = xPL_getSchemaType(message);
  if (schemaClass == nullptr || schemaType == nullptr) return Beat::kNone;
  if (xPL_strcmpIgnoreCase(schemaClass, "hbeat") != 0 && xPL_strcmpIgnoreCase(schemaClass, "config") != 0) {
    return Beat::kNone;
  }
  if (xPL_strcmpIgnoreCase(schemaType, "app") == 0) return Beat::kAlive;
  if (xPL_strcmpIgnoreCase(schemaType, "end") == 0) return Beat::kGone;
  return Beat::kNone;
}

void handleHeartbeat(xPL_MessagePtr message, Beat beat) {
  if (!fromThisHost()) {
    // Another host's heartbeat: its own hub serves it.  Anything it says
    // about clients here is a forgery.
    if (xPL_isDebugging()) {
      unsigned int sender = 0;
      xPL_getReceivedFrom(&sender, nullptr);
      char senderText[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &sender, senderText, sizeof senderText);
      support::debugLine(kLog, "heartbeat sent from %s, not from this host: ignored", senderText);
    }
    return;
  }
  char source[kSourceTextSize];
  std::snprintf(source, sizeof source, "%s-%s.%s", xPL_getSourceVendor(message), xPL_getSourceDeviceID(message),
                xPL_getSourceInstanceID(message));

  const char* portText = xPL_getMessageNamedValue(message, "port");
  const char* addressText = xPL_getMessageNamedValue(message, "remote-ip");
  long port = 0;
  in_addr address{};
  if (portText == nullptr || !parseNumber(portText, 1, 65535, &port)) {
    support::debugLine(kLog, "heartbeat from %s without a usable port: ignored", source);
    return;
  }
  if (addressText == nullptr || inet_pton(AF_INET, addressText, &address) != 1 || !isLocalAddress(address.s_addr)) {
    // An application on another host: its own hub serves it.
    support::debugLine(kLog, "heartbeat from %s for a remote-ip not of this host: ignored", source);
    return;
  }
  const auto clientPort = static_cast<unsigned>(port);
  Client* client = findClient(clientPort);

  if (beat == Beat::kGone) {
    if (client == nullptr) return;
    // Port and address are public in every heartbeat: a goodbye from any
    // other source would let one forged datagram cut a device off.
    if (std::strcmp(client->source, source) != 0) {
      support::debugLine(kLog, "goodbye for port %u from %s, not from its client %s: ignored", clientPort, source,
                         client->source);
      return;
    }
    // Recorded first: once the line is out, a hub killed at once and
    // started again does not serve the departed client.
    removeClient(client);
    kLog.line("client left: port %u (%s)", clientPort, source);
    return;
  }

  long interval = 0;
  const char* intervalText = xPL_getMessageNamedValue(message, "interval");
  if (intervalText == nullptr || !parseNumber(intervalText, 0, XPL_MAX_INTERVAL_MINUTES, &interval)) {
    support::debugLine(kLog, "heartbeat from %s without a usable interval: ignored", source);
    return;
  }
  if (static_cast<int>(clientPort) == xPL_getPort()) {
    logRefusal("that is the hub's own port", clientPort, source);
    return;
  }
  if (port < kLowestClientPort) {
    logRefusal("ports below 1024 are never clients", clientPort, source);
    return;
  }

  const std::int64_t now = nowMs();
  if (client != nullptr) {
    const int intervalBefore = client->intervalMinutes;
    const bool intervalChanged = intervalBefore != interval;
    const bool sourceChanged = std::strcmp(client->source, source) != 0;
    const bool addressChanged = client->announced != address.s_addr;
    if (addressChanged) flushRelays();  // gathered datagrams go where they were received for
    client->intervalMinutes = static_cast<int>(interval);
    client->lastHeardMs = now;
    client->provisional = false;  // a restored client has answered
    client->announced = address.s_addr;
    client->relay = address.s_addr;  // local: checked above
    std::memcpy(client->source, source, sizeof source);
    if (intervalChanged || sourceChanged || addressChanged) {
      tableChanged();  // recorded before the line, as every change
      kLog.line("client changed: port %u (%s), interval %d -> %ld min%s%s", clientPort, source, intervalBefore,
                interval, sourceChanged ? ", new source" : "", addressChanged ? ", new address" : "");
    } else {
      hub.recordMarked = true;
    }
    return;
  }
  Client added;
  added.port = clientPort;
  added.intervalMinutes = static_cast<int>(interval);
  added.lastHeardMs = now;
  added.announced = address.s_addr;
  added.relay = address.s_addr;
  std::memcpy(added.source, source, sizeof source);
  if (const char* refusal = admission(&added); refusal != nullptr) {
    if (*refusal != '\0') logRefusal(refusal, clientPort, source);
    return;
  }
  flushRelays();  // gathered datagrams go to the clients they were received for
  hub.clients.push_back(added);
  tableChanged();
  kLog.line("client joined: port %u (%s), interval %ld min", clientPort, source, interval);
}

// ---------------------------------------------------------------------------
// Relaying
// ---------------------------------------------------------------------------

// Sends every gathered datagram, in order, to every client: the copies go
// datagram by datagram (so each client sees them in order), up to
// kFanOutBatch per sendmmsg; a copy whose send fails is reported and skipped.
void flushRelays() {
  std::array<sockaddr_in, kFanOutBatch> to{};
  std::array<iovec, kFanOutBatch> payload{};
  std::array<mmsghdr, kFanOutBatch> headers{};
  std::array<unsigned, kFanOutBatch> port{};
  std::size_t queued = 0;
  const auto sendQueued = [&] {
    sendEachMessage(hub.forwardFd.get(), headers.data(), queued, [&](std::size_t failed, int error) {
      support::debugLine(kLog, "could not relay %zu bytes to port %u: %s (%d)", payload[failed].iov_len, port[failed],
                         std::strerror(error), error);
    });
    queued = 0;
  };
  Hub::Gathered& g = hub.gathered;
  // An address that left the host a moment ago may be announced behind the
  // datagrams: the library took what was announced before this hook, so
  // nothing goes to it (it may be another host's by now); the relay
  // addresses followed (onAddressesChanged).
  for (std::size_t d = 0; d < g.count; ++d) {
    for (const Client& client : hub.clients) {
      if (queued == kFanOutBatch) sendQueued();
      to[queued] = sockaddr_in{};
      to[queued].sin_family = AF_INET;
      to[queued].sin_addr.s_addr = client.relay;
      to[queued].sin_port = htons(static_cast<std::uint16_t>(client.port));
      payload[queued] = iovec{g.bytes.data() + g.offset[d], g.length[d]};
      headers[queued] = mmsghdr{};
      headers[queued].msg_hdr.msg_name = &to[queued];
      headers[queued].msg_hdr.msg_namelen = sizeof to[queued];
      headers[queued].msg_hdr.msg_iov = &payload[queued];
      headers[queued].msg_hdr.msg_iovlen = 1;
      port[queued] = client.port;
      ++queued;
    }
  }
  sendQueued();
  // A datagram copied in but not yet committed moves to the front.
  if (g.tentativeLength >= 0 && g.used > 0)
    std::memmove(g.bytes.data(), g.bytes.data() + g.used, static_cast<std::size_t>(g.tentativeLength));
  g.count = 0;
  g.used = 0;
}

void onRawDatagram(String data, int length, xPL_ObjectPtr) {
  Hub::Gathered& g = hub.gathered;
  g.tentativeLength = -1;
  if (length < 0 || length > kReceiveLimit) return;
  if (g.count == kGatherDatagrams || g.used + static_cast<std::size_t>(length) > kGatherBytes) flushRelays();
  std::memcpy(g.bytes.data() + g.used, data, static_cast<std::size_t>(length));
  g.tentativeLength = length;
}

// Commits the datagram the raw listener copied; outside a receive batch it
// is relayed at once.
void relayPending() {
  Hub::Gathered& g = hub.gathered;
  const int length = g.tentativeLength;
  g.tentativeLength = -1;
  if (length < 0) return;
  if (length >= kReceiveLimit) {
    support::debugLine(kLog, "datagram of %d bytes or more may have been cut: not relayed", length);
    return;
  }
  g.offset[g.count] = g.used;
  g.length[g.count] = static_cast<std::size_t>(length);
  g.used += static_cast<std::size_t>(length);
  ++g.count;
  if (!g.batching) flushRelays();
}

// Around each receive batch of the xPL socket: its datagrams are relayed
// together at the end.
void onReceiveBatchBegins(xPL_ObjectPtr) { hub.gathered.batching = true; }
void onReceiveBatchEnds(xPL_ObjectPtr) {
  hub.gathered.batching = false;
  flushRelays();
}

void onMessage(xPL_MessagePtr message, xPL_ObjectPtr) {
  // Expiry normally runs from the loop's timer; a busy network must not hold
  // it back, so a message that arrives late enough runs it too.
  if (nowMs() - hub.lastSweepMs >= kSweepGapMs) sweepExpiredClients();
  const Beat beat = classify(message);
  // A new client is learned before relaying, so it receives the echo of its
  // own first heartbeat; a leaving one is dropped first.
  if (beat != Beat::kNone) handleHeartbeat(message, beat);
  relayPending();
}

void onStopReadable(int, int, int) {
  hub.stop.drain();
  hub.stopRequested = true;
  xPL_shutdown();
}

// ---------------------------------------------------------------------------
// Recorded clients
// ---------------------------------------------------------------------------
//
// DIR/clients holds the table, one client a line after a header line:
//
//   xpl-hub clients 1
//   <port> <interval, minutes> <last heard, seconds since the epoch> <source> [<remote-ip>]
//
// The remote-ip the client announced is written when it is not 127.0.0.1;
// an entry without one (all entries of older hubs) announced 127.0.0.1.
//
// Last-heard times are wall-clock time, the one clock two processes share.
// They are recorded coarsely: a change of the table (join, leave, expiry,
// new interval or source) rewrites the record at once; a heartbeat that
// changes nothing only marks it, and the sweep writes a marked table at most
// once a minute.  A restarted hub counts an entry's silence from its
// recorded time (a time in the future counts as now), so a silent client
// expires as it would have -- at most a minute early -- and a live one
// answers the heartbeat request it is sent at once long before that.

std::int64_t wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

// Replaces the record atomically (support::replaceFile): a KILL at any point
// leaves the old record or the new one, never a mix.  Answers 0 or the errno
// of the step that failed (the temporary is gone).  A failing directory sync
// weakens only the guarantee across a power loss, and /run does not outlive
// one.
int replaceRecord(std::string_view text) {
  const support::ReplaceResult result =
      support::replaceFile(hub.recordDir.get(), kRecordName, kRecordTemporaryName, text, 0600);
  return result.replaced() ? 0 : result.error;
}

void recordClients() {
  if (!hub.recordDir.valid()) return;
  const std::int64_t now = nowMs();
  const std::int64_t wallNow = wallSeconds();
  hub.recordMarked = false;
  hub.lastRecordMs = now;
  std::string text(kRecordHeader);
  text += '\n';
  for (const Client& client : hub.clients) {
    const std::int64_t heard = std::max<std::int64_t>(0, wallNow - (now - client.lastHeardMs) / 1000);
    char line[kMaxRecordLine];
    char announced[INET_ADDRSTRLEN] = "";
    if (client.announced != htonl(INADDR_LOOPBACK)) {
      announced[0] = ' ';
      inet_ntop(AF_INET, &client.announced, announced + 1, sizeof announced - 1);
    }
    std::snprintf(line, sizeof line, "%u %d %" PRId64 " %s%s\n", client.port, client.intervalMinutes, heard,
                  client.source, announced);
    text += line;
  }
  const int error = replaceRecord(text);
  if (error != 0) {
    // One line when writing starts to fail, one when it works again.
    if (!hub.recordFailing) {
      kLog.error("cannot record the clients in %s/%s: %s", hub.recordDirName.c_str(), kRecordName,
                 std::strerror(error));
    }
    hub.recordFailing = true;
    return;
  }
  if (hub.recordFailing) kLog.line("recording the clients in %s/%s again", hub.recordDirName.c_str(), kRecordName);
  hub.recordFailing = false;
}

// What a record's source field may hold: the text the hub wrote there,
// printable ASCII without blanks, so that it can be shown in a log line.
bool isRecordedSource(std::string_view text) {
  if (text.empty() || text.size() >= kSourceTextSize) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// One entry of a record, checked field by field; "" or why it is refused.
const char* parseRecordedClient(std::string_view line, Client* client, std::int64_t* heardSeconds) {
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return "too few fields";
    fields[i] = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  // The source, and the remote-ip when there is one.
  const std::size_t blank = line.find(' ');
  fields[3] = line.substr(0, blank);
  const std::string_view announcedText =
      blank == std::string_view::npos ? std::string_view("127.0.0.1") : line.substr(blank + 1);
  long port = 0;
  long interval = 0;
  long heard = 0;
  if (!parseNumber(fields[0], kLowestClientPort, 65535, &port)) return "not a client port (1024 to 65535)";
  if (port == xPL_getPort()) return "the hub's own port";
  if (!parseNumber(fields[1], 0, XPL_MAX_INTERVAL_MINUTES, &interval)) return "not an interval (0 to 2880 minutes)";
  if (!parseNumber(fields[2], 0, kMaxRecordedSeconds, &heard)) return "not a last-heard time";
  if (!isRecordedSource(fields[3])) return "not a source";
  // inet_pton wants a terminated text; a longer one is no address anyway.
  char addressText[INET_ADDRSTRLEN] = {};
  in_addr announced{};
  if (announcedText.size() >= sizeof addressText) return "not an address";
  announcedText.copy(addressText, announcedText.size());
  if (inet_pton(AF_INET, addressText, &announced) != 1) return "not an address";
  if (findClient(static_cast<unsigned>(port)) != nullptr) return "a second entry for its port";
  client->port = static_cast<unsigned>(port);
  client->intervalMinutes = static_cast<int>(interval);
  fields[3].copy(client->source, sizeof client->source - 1);
  client->source[fields[3].size()] = '\0';
  client->announced = announced.s_addr;
  client->relay = relayAddressFor(announced.s_addr);
  *heardSeconds = heard;
  return "";
}

// Reads at most `limit` bytes of `fd`; false on a read error.
bool readUpTo(int fd, std::size_t limit, std::string* text) {
  text->resize(limit);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t got = read(fd, text->data() + done, limit - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  text->resize(done);
  return true;
}

// Takes the recorded clients into the (empty) table.  The record is trusted
// as a whole only as far as the directory is the hub's own: it must be a
// regular file of the hub's user that no one else may write; and then each
// entry is still checked as a heartbeat would be, entries beyond the
// table's room are refused, and so is anything after the bounded amount
// read.  An entry silent for longer than its expiry expires as usual; one
// whose port no socket holds is refused; one taken is provisional until a
// heartbeat answers the request requestHeartbeats sends it.
void restoreClients() {
  Fd file(openat(hub.recordDir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno != ENOENT) {
      kLog.warning("recorded clients refused: cannot read %s/%s: %s", hub.recordDirName.c_str(), kRecordName,
                   std::strerror(errno));
    }
    return;
  }
  struct stat info{};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    kLog.warning("recorded clients refused: %s/%s is not a regular file that only this user may write",
                 hub.recordDirName.c_str(), kRecordName);
    return;
  }
  const std::size_t maxLines = hub.maxClients + kRecordSlackLines + 1;
  std::string text;
  if (!readUpTo(file.get(), maxLines * kMaxRecordLine, &text)) {
    kLog.warning("recorded clients refused: cannot read %s/%s: %s", hub.recordDirName.c_str(), kRecordName,
                 std::strerror(errno));
    return;
  }
  std::string_view rest = text;
  const std::size_t headerEnd = rest.find('\n');
  if (headerEnd == std::string_view::npos || rest.substr(0, headerEnd) != kRecordHeader) {
    kLog.warning("recorded clients refused: %s/%s is not a record of this hub", hub.recordDirName.c_str(), kRecordName);
    return;
  }
  rest.remove_prefix(headerEnd + 1);

  const std::int64_t now = nowMs();
  const std::int64_t wallNow = wallSeconds();
  const bool portsRead = readPorts();
  int refused = 0;
  const auto refuse = [&](std::size_t lineNumber, const char* reason) {
    if (++refused <= kRefusedEntriesShown) kLog.warning("recorded client refused: line %zu: %s", lineNumber, reason);
  };
  std::size_t lineNumber = 1;
  while (!rest.empty()) {
    ++lineNumber;
    if (lineNumber > maxLines) {
      refuse(lineNumber, "beyond the lines a record may hold (the rest is ignored)");
      break;
    }
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (end == std::string_view::npos) {
      refuse(lineNumber, "cut short (no end of line)");
      break;
    }
    if (line.size() + 1 > kMaxRecordLine) {
      refuse(lineNumber, "too long");
      continue;
    }
    Client client;
    std::int64_t heardSeconds = 0;
    if (const char* reason = parseRecordedClient(line, &client, &heardSeconds); *reason != '\0') {
      refuse(lineNumber, reason);
      continue;
    }
    if (hub.clients.size() >= hub.maxClients) {
      refuse(lineNumber, "the client table is full");
      continue;
    }
    if (const Held held = portsRead ? portHolder(client) : Held::kFailed; held != Held::kBound) {
      refuse(lineNumber, held == Held::kNotBound ? "its port is not bound" : "cannot tell whether its port is bound");
      continue;
    }
    if (client.owner != kRootUid && entriesOf(client.owner) >= userShare()) {
      refuse(lineNumber, "its user holds half the client table");
      continue;
    }
    // Seconds silent; a time in the future (the clock was set back) counts as now.
    const std::int64_t silentSeconds = std::max<std::int64_t>(0, wallNow - heardSeconds);
    client.lastHeardMs = now - silentSeconds * 1000;
    if (silentSeconds * 1000 >= expiryAfterMs(client)) {
      kLog.line("client expired: port %u (%s), not heard for %" PRId64 " s", client.port, client.source,
              silentSeconds);
      continue;
    }
    client.provisional = true;
    client.restoredAtMs = now;
    hub.clients.push_back(client);
    kLog.line("client restored: port %u (%s), interval %d min, last heard %" PRId64 " s ago", client.port,
            client.source, client.intervalMinutes, silentSeconds);
  }
  if (refused > kRefusedEntriesShown) {
    kLog.warning("recorded clients: %d more refused entries not shown", refused - kRefusedEntriesShown);
  }
}

// Asks every client in the table for a heartbeat, sent to it alone as the
// hub relays: any xPL application answers a discovery request within a few
// seconds, which confirms it (and renews its last-heard time).
void requestHeartbeats() {
  const std::string request = "xpl-cmnd\n{\nhop=1\nsource=" + std::string(kRequestVendorDevice) + "." +
                              hostInstance() + "\ntarget=*\n}\nhbeat.request\n{\ncommand=request\n}\n";
  for (const Client& client : hub.clients) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = client.relay;
    to.sin_port = htons(static_cast<std::uint16_t>(client.port));
    if (sendto(hub.forwardFd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
      support::debugLine(kLog, "could not ask port %u for a heartbeat: %s", client.port, std::strerror(errno));
    }
  }
}

// Opens the directory the table is recorded in; false (with a line) when
// it cannot be used: it must be a directory of the hub's user that no one
// else may write, or any local user could plant clients in it.
bool openRecordDirectory(const std::string& name) {
  Fd dir(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info{};
  if (!dir.valid() || fstat(dir.get(), &info) != 0) {
    kLog.error("cannot record the clients in %s: %s", name.c_str(), std::strerror(errno));
    return false;
  }
  if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    kLog.error("cannot record the clients in %s: it is not a directory that only this user may write", name.c_str());
    return false;
  }
  hub.recordDir = std::move(dir);
  hub.recordDirName = name;
  return true;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void printHelp() {
  std::printf(
      "usage: xpl-hub [--max-clients N] [--minute SECONDS] [--state-dir DIR]\n"
      "               [--interface NAME] [--xpldebug] [-h | --help] [--version]\n"
      "\n"
      "Relays xPL traffic to the xPL applications on this host.  Binds the xPL\n"
      "port 3865 and forwards every xPL datagram it receives, unchanged and once,\n"
      "to each local application that announces itself with heartbeats.\n"
      "\n"
      "  --max-clients N   most applications served at once (default 256); a user\n"
      "                    other than root holds at most half of the places\n"
      "  --minute SECONDS  length of the minute used for expiry (default 60); an\n"
      "                    application not heard for 2 x interval + 1 minutes is dropped\n"
      "  --state-dir DIR   keep the table of applications in DIR/clients, so that a\n"
      "                    hub started again serves them at once (default: the\n"
      "                    directory in $RUNTIME_DIRECTORY, if set; else none)\n"
      "%s"
      "%s"
      "\n"
      "Without a usable network interface the hub waits for one (one line says\n"
      "so); on a host with only the loopback, --interface lo relays between the\n"
      "applications of this host.\n"
      "\n"
      "Exit status: 0 after SIGINT or SIGTERM, 1 for a bad command line, 2 when\n"
      "the hub cannot start (for instance, port 3865 is already in use).\n",
      kCommonSwitchesHelp, kHelpVersionHelp);
}

// --state-dir, or nullptr when not given.
const char* stateDirOption = nullptr;

// The directory the table is recorded in: --state-dir, else the first
// directory the service manager names in $RUNTIME_DIRECTORY (a list
// separated by ':'), else none ("").
std::string recordDirectoryName() {
  if (stateDirOption != nullptr) return stateDirOption;
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr) return "";
  const std::string_view list = runtime;
  return std::string(list.substr(0, list.find(':')));
}

void parseOptions(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"max-clients", required_argument, nullptr, 'm'},
      {"minute", required_argument, nullptr, 'M'},
      {"state-dir", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (option == -1) break;
    long value = 0;
    switch (option) {
      case 'h':
        printHelp();
        std::exit(kExitOk);
      case 'V':
        printVersion(kTool);
        std::exit(kExitOk);
      case 'm':
        if (!parseNumber(optarg, 1, kMaxMaxClients, &value)) {
          usageError(kTool, "--max-clients wants a whole number from 1 to 65535, not " + shown(optarg));
        }
        hub.maxClients = static_cast<std::size_t>(value);
        break;
      case 'M':
        if (!parseNumber(optarg, 1, kMaxMinuteSeconds, &value)) {
          usageError(kTool, "--minute wants a whole number of seconds from 1 to 3600, not " + shown(optarg));
        }
        hub.minuteMs = value * 1000;
        break;
      case 's':
        if (*optarg == '\0') usageError(kTool, "--state-dir wants a directory");
        stateDirOption = optarg;
        break;
      default:
        optionError(kTool, option, argv, kOptions);
    }
  }
  if (optind < argc) usageError(kTool, "unexpected argument " + shown(argv[optind]));
}

// True when some other socket holds the xPL port.  The library binds with
// address reuse, which would let a second hub share the port and every
// client receive each datagram twice; a probe bound without reuse fails
// whenever anyone holds the port.
bool xplPortTaken() {
  Fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(xPL_getPort()));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
  return errno == EADDRINUSE;
}

}  // namespace

int main(int argc, char** argv) {
  support::routeLibraryLines(kLog);
  // A named interface not there yet is waited for (see xPL_setWaitForNetwork below).
  takeCommonSwitches(kTool, &argc, argv, InterfaceAbsence::kWaitedFor);
  parseOptions(argc, argv);

  if (xplPortTaken()) {
    kLog.error("the xPL port %d is already in use (another hub or a standalone xPL application?)", xPL_getPort());
    return kExitFailure;
  }
  if (!hub.stop.open()) {
    kLog.error("cannot set up signal handling: %s", std::strerror(errno));
    return kExitFailure;
  }
  // A service manager's reload (SIGHUP) and the user signals have nothing
  // to do here: ignored rather than left to end the hub.
  for (const int ignored : {SIGHUP, SIGUSR1, SIGUSR2}) signal(ignored, SIG_IGN);
  hub.forwardFd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!hub.forwardFd.valid()) {
    kLog.error("cannot open the relay socket: %s", std::strerror(errno));
    return kExitFailure;
  }
  hub.clients.reserve(hub.maxClients);
  if (const std::string recordName = recordDirectoryName(); !recordName.empty() && !openRecordDirectory(recordName)) {
    return kExitFailure;
  }

  // Without an address yet the hub still binds the port and relays between
  // the host's own applications; the library follows the interface.
  xPL_setWaitForNetwork(TRUE);
  if (!xPL_initialize(xcStandAlone)) {
    kLog.error("unable to start xPL on port %d", xPL_getPort());
    return kExitFailure;
  }
  support::debugLine(kLog, "relaying on port %d, interface %s, up to %zu clients", xPL_getPort(),
                     xPL_getBroadcastInterface(), hub.maxClients);
  // The relay addresses follow the host's addresses (the library's netlink
  // watch, one socket for both).
  xPL_addAddressChangeListener(onAddressesChanged, nullptr);
  // Who holds a port: the kernel's socket diagnostics when they find the
  // hub's own socket, else its UDP tables.
  if (!hub.ports.start(htonl(INADDR_LOOPBACK), static_cast<unsigned>(xPL_getPort()))) portsFailed();
  if (hub.ports.usesTables()) support::debugLine(kLog, "bound ports are read from the kernel's UDP tables");
  // Recorded clients are served from the first datagram on, and asked for
  // a heartbeat now that the hub can hear the answers.
  if (hub.recordDir.valid()) {
    restoreClients();
    requestHeartbeats();
    recordClients();
  }

  hub.lastSweepMs = nowMs();
  xPL_addRawListener(onRawDatagram, nullptr);
  xPL_addMessageListener(onMessage, nullptr);
  // A receive batch is relayed with as few sends as possible.
  xPL_setReceiveBatchHooks(onReceiveBatchBegins, onReceiveBatchEnds, nullptr);
  xPL_addTimeoutHandler(onSweepTimeout, 1, nullptr);
  if (!xPL_addIODevice(onStopReadable, 0, hub.stop.readFd(), TRUE, FALSE, FALSE)) {
    kLog.error("cannot watch the stop pipe");
    xPL_shutdown();
    return kExitFailure;
  }

  // Bound, served, watched: the service manager may start what needs a hub.
  if (hub.manager.open()) {
    char text[96];
    std::snprintf(text, sizeof text, "relaying on port %d to %zu clients", xPL_getPort(), hub.clients.size());
    hub.manager.ready(text);
    hub.manager.tick(nowMs());
  }
  xPL_processMessages(-1);
  if (!hub.stopRequested) {
    kLog.error("the event loop failed; stopping");
    xPL_shutdown();
    return kExitFailure;
  }
  return kExitOk;
}
