// mqtt.cpp -- the MQTT publisher: a small MQTT 3.1.1 client of our own on
// the event loop (mqtt_packet.h for the bytes, tls_stream.h for TLS).
//
// Why not libmosquitto: its client reads any packet the broker announces
// (it allocates the announced length, up to 256 MiB, before reading), keeps
// every inbound QoS 2 PUBLISH until its PUBREL without a bound or a callback
// that could refuse it, and reads as many packets per call as it holds
// unfinished ones, so a hostile broker could grow the daemon without limit
// and hold up the loop.  Here a broker's packet is judged from its fixed
// header, anything but what we subscribed to ends the connection, and one
// readiness reads a bounded number of bytes.
#include "mqtt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "clock.h"
#include "gateway.h"
#include "json_string.h"
#include "mqtt_packet.h"
#include "receivers.h"
#include "tls_stream.h"
#include "unique_fd.h"

namespace tarnwick {

namespace {

using support::jsonString;  // kJsonRepairedUtf8: payloads are valid UTF-8

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
constexpr int kQos = 1;
// The largest number of seconds jsonDelay writes (9 digits).
constexpr std::size_t kDelayDigitsMax = 9;
// Bytes one readiness of the socket reads at most, in reads of kReadChunk.
constexpr std::size_t kReadBudget = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes the socket already took that the outbox drops at the latest.
constexpr std::size_t kOutboxCompactBytes = 64 * 1024;
// Retained topics waiting to be cleared at most (each configuration change
// adds two at most; older ones beyond this are forgotten).
constexpr std::size_t kPendingClearsMax = 8;
// Home Assistant's discovery config is published again at most this often
// when its birth message arrives.
constexpr long long kRediscoveryGapMs = 1000;

// ---------------------------------------------------------------------------
// State.  Invariants: `queue` holds the display requests not yet
// acknowledged, oldest first; its first `conn.inFlight` entries (and only
// those) were handed to the current connection and carry their packet id;
// `queueBytes` is the sum of their charges (queueCharge).  While `conn.fd`
// is valid it is registered with the loop, for writing too when
// `conn.watchedWrite`.
// ---------------------------------------------------------------------------
struct Waiting {
  std::string payload;
  std::uint16_t id = 0;  // 0: not handed to the current connection
  long long handedMs = 0;
};

// A publish of our own (availability, discovery, a retained topic cleared)
// awaiting its acknowledgement.
struct Control {
  std::uint16_t id;
  long long handedMs;
  std::string clearedTopic;  // set when the publish clears a retained topic
};

enum class Phase {
  kNone,     // no connection
  kTcp,      // the TCP connect is in progress
  kTls,      // the TLS handshake is in progress
  kConnack,  // CONNECT sent, awaiting CONNACK
  kUp,       // accepted
};

struct Connection {
  Phase phase = Phase::kNone;
  support::Fd fd;
  std::unique_ptr<TlsStream> tls;
  bool watchedWrite = false;
  bool tlsReadWantsWrite = false;  // a TLS read needs the socket writable first
  std::string outbox;              // bytes not yet taken by the socket, from outboxSent on
  std::size_t outboxSent = 0;
  std::string inbox;  // bytes read, not yet a whole packet
  long long startedMs = 0;
  long long acceptedMs = 0;
  long long lastSentMs = 0;
  long long pingSentMs = -1;  // -1: no ping outstanding
  bool stable = false;        // stayed up kMqttStableSeconds with everything acknowledged
  std::uint16_t nextId = 0;
  std::size_t inFlight = 0;
  std::vector<Control> controls;
  std::uint16_t subscribeId = 0;  // 0: no subscription awaiting SUBACK
  long long subscribeSentMs = 0;
  bool rediscover = false;  // Home Assistant came online: publish the config again
  long long discoverySentMs = -1;
};

// What a setup hands the client: the names shown, and the kind's own items.
struct Settings {
  NotifySettings notify;
  MqttSettings mqtt;
};

struct Client {
  bool active = false;
  Connection conn;
  std::size_t host = 0;  // the receiver this connection (or the next attempt) is for
  int pauseSeconds = kMqttRetryFirstSeconds;
  long long nextAttemptMs = 0;
  bool inBatch = false;
  // A failure line was written since the last "connected" line: the next
  // accepted connection says so.
  bool connectedLineOwed = true;

  std::deque<Waiting> queue;
  std::size_t queueBytes = 0;
  std::size_t dropped = 0;  // since the last report
  ReceiverStats stats{};
  ReportGate gate{};

  // The settings of the last setup; the names apply to the next payload.
  Settings settings;
  // The brokers, from the last setup.
  Hosts* hosts = nullptr;
  // What the connection was made with: another value means a new one.
  std::string settingsKey;
  std::string displayTopic;
  std::string statusTopic;
  std::string discoveryTopic;  // empty: discovery=no
  // Retained topics of settings no longer in use, cleared (a zero-length
  // retained publish) at the next accepted connection.
  std::vector<std::string> pendingClears;
};

Client client;

std::size_t hostCount() { return client.hosts != nullptr ? client.hosts->size() : 0; }
Receiver& host(std::size_t index) { return (*client.hosts)[index]; }

const char* shownHost() { return client.host < hostCount() ? host(client.host).shown.c_str() : "?"; }

// A report line through the gate; answers whether it was written.
[[gnu::format(printf, 2, 3)]] bool report(const char* matter, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const bool written =
      reportReceiver(&client.stats, client.gate, matter, kMqttReportGapSeconds, false, format, args);
  va_end(args);
  return written;
}

// What a waiting request costs the queue's byte bound: its payload and the
// entry around it.
std::size_t queueCharge(const Waiting& waiting) { return waiting.payload.size() + sizeof(Waiting); }

void onSocketEvent(int fd, int events, int userValue);

// Registers the socket for reading, and for writing when something waits
// to be written (or the connect or handshake needs it).  False when it
// could not be.
bool rewatch(bool write) {
  Connection& conn = client.conn;
  if (write == conn.watchedWrite) return true;
  xPL_removeIODevice(conn.fd.get());
  conn.watchedWrite = write;
  return xPL_addIODevice(onSocketEvent, 0, conn.fd.get(), TRUE, write ? TRUE : FALSE, FALSE) != FALSE;
}

// Remembers `topic` to be cleared at the next accepted connection.
void addPendingClear(std::string topic) {
  auto& pending = client.pendingClears;
  if (std::find(pending.begin(), pending.end(), topic) != pending.end()) return;
  if (pending.size() == kPendingClearsMax) pending.erase(pending.begin());
  pending.push_back(std::move(topic));
}

void closeConnection() {
  Connection& conn = client.conn;
  if (conn.fd.valid()) xPL_removeIODevice(conn.fd.get());
  // Every request handed over goes back to waiting, to be published again,
  // in order, on the next connection; clears not acknowledged are kept.
  for (std::size_t i = 0; i < conn.inFlight && i < client.queue.size(); ++i) client.queue[i].id = 0;
  for (Control& control : conn.controls)
    if (!control.clearedTopic.empty()) addPendingClear(std::move(control.clearedTopic));
  conn.tls.reset();  // before the descriptor it uses
  conn = Connection{};
}

// The connection ended or never came about: the next host in turn after a
// pause that grows with each failure in a row (reset by a stable one).
void fail(const char* reason) {
  const bool wasAccepted = client.conn.phase == Phase::kUp;
  const int pause = client.pauseSeconds;
  const bool written =
      wasAccepted ? report("lost", "lost the connection to MQTT broker %s: %s; trying again in %d s", shownHost(),
                           reason, pause)
                  : report(reason, "cannot connect to MQTT broker %s: %s; trying again in %d s", shownHost(), reason,
                           pause);
  if (written) client.connectedLineOwed = true;
  closeConnection();
  // The broker may have moved with its name (DHCP, DNS): ask again now.
  if (client.host < hostCount()) client.hosts->resolveAgain(client.host);
  if (hostCount() > 0) client.host = (client.host + 1) % hostCount();
  client.nextAttemptMs = support::nowMs() + pause * 1000LL;
  client.pauseSeconds = std::min(pause * 2, kMqttRetryLastSeconds);
}

// Writes what the socket takes now; false when the connection failed.
bool flushOutbox() {
  Connection& conn = client.conn;
  while (conn.outboxSent < conn.outbox.size()) {
    const char* data = conn.outbox.data() + conn.outboxSent;
    const std::size_t size = conn.outbox.size() - conn.outboxSent;
    std::size_t written = 0;
    if (conn.tls) {
      const TlsStream::Io io = conn.tls->write(data, size, written);
      if (io == TlsStream::Io::kWantRead || io == TlsStream::Io::kWantWrite) break;
      if (io == TlsStream::Io::kClosed) return fail("the broker closed the connection"), false;
      if (io == TlsStream::Io::kFailed) return fail(conn.tls->error().c_str()), false;
    } else {
      const ssize_t sent = ::send(conn.fd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (sent < 0) return fail(std::strerror(errno)), false;
      written = static_cast<std::size_t>(sent);
    }
    conn.outboxSent += written;
    conn.lastSentMs = support::nowMs();
  }
  // What the socket took goes, at once when it took everything, else once
  // it is large: a broker that always leaves a tail must not grow the outbox.
  if (conn.outboxSent == conn.outbox.size()) {
    conn.outbox.clear();
    conn.outboxSent = 0;
  } else if (conn.outboxSent >= kOutboxCompactBytes) {
    conn.outbox.erase(0, conn.outboxSent);
    conn.outboxSent = 0;
  }
  if (!rewatch(!conn.outbox.empty() || conn.tlsReadWantsWrite)) return fail("cannot watch the connection"), false;
  return true;
}

// Sends what was appended to the outbox, unless a receive batch is being
// gathered (its end sends it all at once).
bool send() { return client.inBatch || flushOutbox(); }

std::uint16_t nextPacketId() {
  Connection& conn = client.conn;
  const auto inUse = [&conn](std::uint16_t id) {
    for (std::size_t i = 0; i < conn.inFlight; ++i)
      if (client.queue[i].id == id) return true;
    for (const Control& control : conn.controls)
      if (control.id == id) return true;
    return id == conn.subscribeId;
  };
  do {
    ++conn.nextId;
  } while (conn.nextId == 0 || inUse(conn.nextId));
  return conn.nextId;
}

// A retained publish of our own (availability, discovery, a clear).
void publishControl(const std::string& topic, std::string_view payload, bool clears) {
  Connection& conn = client.conn;
  const std::uint16_t id = nextPacketId();
  mqtt::appendPublish(conn.outbox, topic, payload, kQos, true, id);
  conn.controls.push_back({id, support::nowMs(), clears ? topic : std::string()});
}

// Hands waiting requests to the connection, oldest first, while fewer than
// kMqttInFlightMax await the broker's acknowledgement.
void handOver() {
  Connection& conn = client.conn;
  if (conn.phase != Phase::kUp) return;
  const long long now = support::nowMs();
  while (conn.inFlight < kMqttInFlightMax && conn.inFlight < client.queue.size()) {
    Waiting& waiting = client.queue[conn.inFlight];
    waiting.id = nextPacketId();
    waiting.handedMs = now;
    mqtt::appendPublish(conn.outbox, client.displayTopic, waiting.payload, kQos, false, waiting.id);
    ++conn.inFlight;
  }
}

void publishDiscovery() {
  client.conn.discoverySentMs = support::nowMs();
  client.conn.rediscover = false;
  publishControl(client.discoveryTopic, discoveryPayload(client.settings.mqtt, kVersion), false);
}

void accepted() {
  Connection& conn = client.conn;
  conn.phase = Phase::kUp;
  conn.acceptedMs = support::nowMs();
  if (client.connectedLineOwed)
    kLog.line("connected to MQTT broker %s%s", shownHost(), client.settings.mqtt.tls ? " (TLS)" : "");
  client.connectedLineOwed = false;
  for (std::string& topic : client.pendingClears) publishControl(topic, {}, true);
  client.pendingClears.clear();
  publishControl(client.statusTopic, kOnline, false);
  if (!client.discoveryTopic.empty()) {
    publishDiscovery();
    // Home Assistant's birth message: its restarts ask for the config again.
    conn.subscribeId = nextPacketId();
    conn.subscribeSentMs = conn.acceptedMs;
    mqtt::appendSubscribe(conn.outbox, conn.subscribeId, kHomeAssistantStatusTopic, 0);
  }
  handOver();
}

void acknowledged(std::uint16_t id) {
  Connection& conn = client.conn;
  for (std::size_t i = 0; i < conn.inFlight; ++i) {
    if (client.queue[i].id != id) continue;
    client.queueBytes -= queueCharge(client.queue[i]);
    client.queue.erase(client.queue.begin() + static_cast<std::ptrdiff_t>(i));
    --conn.inFlight;
    ++client.stats.sent;
    handOver();
    return;
  }
  const auto control = std::find_if(conn.controls.begin(), conn.controls.end(),
                                    [id](const Control& c) { return c.id == id; });
  if (control != conn.controls.end()) conn.controls.erase(control);
  // Any other id: an acknowledgement of a connection before this one's
  // packet with the same id cannot arrive here; a broker's stray one is
  // harmless and ignored.
}

// Handles one packet from the broker; false when it ended the connection.
bool handlePacket(std::uint8_t header, std::string_view body) {
  Connection& conn = client.conn;
  const std::optional<mqtt::Incoming> packet = mqtt::parseIncoming(header, body);
  char reason[160];
  if (!packet) {
    std::snprintf(reason, sizeof reason, "the broker sent a malformed packet (type %u)", header >> 4);
    return fail(reason), false;
  }
  if (conn.phase == Phase::kConnack) {
    if (packet->type != mqtt::PacketType::kConnack)
      return fail("the broker answered CONNECT with another packet than CONNACK"), false;
    if (packet->code != 0) {
      std::snprintf(reason, sizeof reason, "refused: %s%s", mqtt::connackText(packet->code),
                    packet->code == 4 || packet->code == 5 ? " (check the user and password items)" : "");
      return fail(reason), false;
    }
    accepted();
    return true;
  }
  switch (packet->type) {
    case mqtt::PacketType::kPuback: acknowledged(packet->id); return true;
    case mqtt::PacketType::kPingresp: conn.pingSentMs = -1; return true;
    case mqtt::PacketType::kSuback:
      if (packet->id != conn.subscribeId) return fail("the broker acknowledged a subscription never asked for"), false;
      conn.subscribeId = 0;
      if (packet->code == 0x80)
        report("subscription", "MQTT broker %s refused the subscription to %.*s; Home Assistant's restarts go unnoticed",
               shownHost(), static_cast<int>(kHomeAssistantStatusTopic.size()), kHomeAssistantStatusTopic.data());
      return true;
    case mqtt::PacketType::kPublish:
      // Only what we subscribed to, at the QoS we asked for.
      if (packet->qos != 0 || client.discoveryTopic.empty() || packet->topic != kHomeAssistantStatusTopic) {
        std::snprintf(reason, sizeof reason, "the broker sent a PUBLISH never subscribed to (QoS %d, %zu bytes)",
                      packet->qos, body.size());
        return fail(reason), false;
      }
      if (packet->payload == kOnline) conn.rediscover = true;
      return true;
    default:
      std::snprintf(reason, sizeof reason, "the broker sent an unexpected packet (type %u)", header >> 4);
      return fail(reason), false;
  }
}

// Takes the whole packets at the front of the inbox; false when the
// connection ended.
bool takePackets() {
  Connection& conn = client.conn;
  std::size_t at = 0;
  bool alive = true;
  while (alive) {
    const std::string_view rest = std::string_view(conn.inbox).substr(at);
    const mqtt::Frame frame = mqtt::readFrame(rest, kMqttPacketMax);
    if (frame.status == mqtt::Frame::Status::kIncomplete) break;
    if (frame.status == mqtt::Frame::Status::kMalformed) return fail("the broker sent a malformed packet"), false;
    if (frame.status == mqtt::Frame::Status::kTooLarge) {
      char reason[160];
      std::snprintf(reason, sizeof reason, "the broker sent a packet of %zu bytes (at most %zu are taken)", frame.size,
                    kMqttPacketMax);
      return fail(reason), false;
    }
    alive = handlePacket(frame.header, frame.body(rest));
    at += frame.size;
  }
  if (alive) conn.inbox.erase(0, at);
  return alive;
}

// Reads at most kReadBudget bytes (and what TLS already decrypted), taking
// packets as they complete; false when the connection ended.
bool readSome() {
  Connection& conn = client.conn;
  std::array<char, kReadChunk> chunk;
  std::size_t total = 0;
  conn.tlsReadWantsWrite = false;
  while (total < kReadBudget || (conn.tls && conn.tls->hasPending())) {
    std::size_t got = 0;
    if (conn.tls) {
      const TlsStream::Io io = conn.tls->read(chunk.data(), chunk.size(), got);
      if (io == TlsStream::Io::kWantRead) break;
      if (io == TlsStream::Io::kWantWrite) {
        conn.tlsReadWantsWrite = true;
        break;
      }
      if (io == TlsStream::Io::kClosed) return fail("the broker closed the connection"), false;
      if (io == TlsStream::Io::kFailed) return fail(conn.tls->error().c_str()), false;
    } else {
      const ssize_t n = ::recv(conn.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n < 0) return fail(std::strerror(errno)), false;
      if (n == 0) return fail("the broker closed the connection"), false;
      got = static_cast<std::size_t>(n);
    }
    total += got;
    conn.inbox.append(chunk.data(), got);
    if (!takePackets()) return false;
  }
  return true;
}

void sendConnect() {
  Connection& conn = client.conn;
  const MqttSettings& mqtt = client.settings.mqtt;
  mqtt::ConnectRequest request;
  request.clientId = mqtt.device;
  request.willTopic = client.statusTopic;
  request.willMessage = kOffline;
  request.willQos = kQos;
  request.willRetain = true;
  request.user = mqtt.user;
  if (!client.settings.notify.password.empty()) request.password = client.settings.notify.password;
  request.keepAliveSeconds = kMqttKeepAliveSeconds;
  request.cleanSession = true;
  mqtt::appendConnect(conn.outbox, request);
  conn.phase = Phase::kConnack;
  flushOutbox();
}

// Drives the TLS handshake; sends CONNECT once it is done.
void continueHandshake() {
  Connection& conn = client.conn;
  const TlsStream::Io io = conn.tls->handshake();
  if (io == TlsStream::Io::kDone) return sendConnect();
  if (io == TlsStream::Io::kWantRead || io == TlsStream::Io::kWantWrite) {
    if (!rewatch(io == TlsStream::Io::kWantWrite)) fail("cannot watch the connection");
    return;
  }
  fail(io == TlsStream::Io::kClosed ? "the broker closed the connection during the TLS handshake"
                                    : conn.tls->error().c_str());
}

// The TCP connect finished (the socket became writable).
void connectFinished() {
  Connection& conn = client.conn;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(conn.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return fail(std::strerror(error));
  if (!client.settings.mqtt.tls) return sendConnect();
  std::string why;
  conn.tls = TlsStream::open(conn.fd.get(), host(client.host).host.name, why);
  if (!conn.tls) return fail(why.c_str());
  conn.phase = Phase::kTls;
  continueHandshake();
}

void onSocketEvent(int fd, int events, int) {
  Connection& conn = client.conn;
  if (!conn.fd.valid() || fd != conn.fd.get()) return;  // a stale event of a connection gone
  switch (conn.phase) {
    case Phase::kTcp:
      if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) connectFinished();
      return;
    case Phase::kTls: continueHandshake(); return;
    case Phase::kConnack:
    case Phase::kUp:
      if ((events & POLLOUT) != 0 && !flushOutbox()) return;
      if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 || conn.tlsReadWantsWrite) {
        if (!readSome()) return;
        send();
      }
      return;
    case Phase::kNone: return;
  }
}

// A new connection to the next resolved host, from client.host on.
void connectNext() {
  std::size_t tried = 0;
  while (tried < hostCount() && !host(client.host).resolved) {
    client.host = (client.host + 1) % hostCount();
    ++tried;
  }
  if (tried == hostCount()) return;  // none resolved yet: resolved() calls again
  Connection& conn = client.conn;
  conn.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!conn.fd.valid()) return fail(std::strerror(errno));
  const int one = 1;
  ::setsockopt(conn.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn.startedMs = support::nowMs();
  conn.phase = Phase::kTcp;
  const sockaddr_in& address = host(client.host).address;
  if (::connect(conn.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    return fail(std::strerror(errno));
  if (!xPL_addIODevice(onSocketEvent, 0, conn.fd.get(), TRUE, TRUE, FALSE)) return fail("cannot watch the connection");
  conn.watchedWrite = true;
}

// The connection's local IPv4 address (network byte order); 0 when it has
// none yet or it cannot be read.
in_addr_t localAddress(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return 0;
  return local.sin_addr.s_addr;
}

// Some address of this host changed.  A connection whose local address
// left the host is dead though nothing says so yet (the broker's answers go
// to an address no one has; only the acknowledgement deadline would tell):
// it is closed and a new one made at once, to the same broker.  Without a
// connection, the pause before the next attempt ends now: the failures it
// counted may have been the network's.
void onAddressesChanged(xPL_ObjectPtr) {
  if (!client.active || hostCount() == 0) return;
  Connection& conn = client.conn;
  if (conn.phase == Phase::kNone) {
    client.pauseSeconds = kMqttRetryFirstSeconds;
    client.nextAttemptMs = 0;
    connectNext();
    return;
  }
  const in_addr_t local = localAddress(conn.fd.get());
  if (local == 0 || xPL_isLocalAddress(local)) return;
  char shown[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &local, shown, sizeof shown);
  // Once per departure (the kernel's announcements bound them), so not gated.
  support::LogText matter;
  const std::string_view line =
      support::formatLine(matter, "MQTT broker %s: local address %s left this host; reconnecting", shownHost(), shown);
  client.stats.noteError(line);
  kLog.write(support::LogLevel::warning, line);
  client.connectedLineOwed = true;
  closeConnection();
  client.pauseSeconds = kMqttRetryFirstSeconds;
  client.nextAttemptMs = 0;
  // The broker may be known by a name that moved with the host's address:
  // then the new connection waits for the look-up's answer (mqttResolved)
  // or the next tick, whichever comes first, so as not to go straight back
  // to the departed address.
  client.hosts->resolveAgain(client.host);
  if (!host(client.host).resolving) connectNext();
}

void reportDropped() {
  if (client.dropped == 0 || !client.gate.allows("dropped", support::nowMs(), kMqttReportGapSeconds)) return;
  kLog.warning("%zu publishes (%zu KiB) wait for MQTT broker %s: dropped the %zu oldest", client.queue.size(),
               client.queueBytes / 1024, shownHost(), client.dropped);
  client.dropped = 0;
}

// Says goodbye on the way out when the socket takes it now: `clears` (our
// retained topics no longer owned, cleared) or else "offline", then
// DISCONNECT.  Otherwise the connection just closes and the broker publishes
// the will, which says "offline" too; clears not written wait for the next
// connection.  Never waits.
void closeCleanly(const std::vector<std::string>& clears) {
  Connection& conn = client.conn;
  bool said = false;
  if (conn.phase == Phase::kUp && flushOutbox() && conn.outbox.empty()) {
    // Clears at QoS 0: a PUBACK arriving after the close would make our
    // side answer with a reset, the broker would drop the DISCONNECT unread
    // and publish the will over a status topic just cleared.  "offline" may
    // stay QoS 1: the will says the same.
    for (const std::string& topic : clears) mqtt::appendPublish(conn.outbox, topic, {}, 0, true, 0);
    if (std::find(clears.begin(), clears.end(), client.statusTopic) == clears.end())
      publishControl(client.statusTopic, kOffline, false);
    mqtt::appendDisconnect(conn.outbox);
    said = flushOutbox() && conn.outbox.empty();
  }
  if (!said)
    for (const std::string& topic : clears) addPendingClear(topic);
  closeConnection();
}

// The retained topics the current settings publish to.
std::vector<std::string> retainedTopics() {
  std::vector<std::string> topics{client.statusTopic};
  if (!client.discoveryTopic.empty()) topics.push_back(client.discoveryTopic);
  return topics;
}

void mqttResolved(std::size_t) {
  if (client.active && client.conn.phase == Phase::kNone && support::nowMs() >= client.nextAttemptMs) connectNext();
}

// Deadlines, keep-alive and the stability that resets the back-off.
void checkConnection(long long now) {
  Connection& conn = client.conn;
  constexpr long long kAnswerMs = kMqttAnswerSeconds * 1000LL;
  static_assert(kMqttConnectSeconds == 10 && kMqttAnswerSeconds == 10, "the lines below name the limits");
  if (conn.phase != Phase::kUp) {
    if (now - conn.startedMs >= kMqttConnectSeconds * 1000LL) fail("no answer within 10 s");
    return;
  }
  long long oldest = conn.subscribeId != 0 ? conn.subscribeSentMs : now;
  if (conn.inFlight > 0) oldest = std::min(oldest, client.queue.front().handedMs);
  for (const Control& control : conn.controls) oldest = std::min(oldest, control.handedMs);
  if (now - oldest >= kAnswerMs) return fail("no acknowledgement within 10 s");
  if (conn.pingSentMs >= 0 && now - conn.pingSentMs >= kAnswerMs) return fail("no answer to a ping within 10 s");
  if (!conn.stable && now - conn.acceptedMs >= kMqttStableSeconds * 1000LL && now - oldest < kAnswerMs) {
    // Up and answering for a while: the next failure is news again.
    conn.stable = true;
    client.pauseSeconds = kMqttRetryFirstSeconds;
    client.gate = ReportGate{};
  }
  if (conn.rediscover && now - conn.discoverySentMs >= kRediscoveryGapMs) publishDiscovery();
  if (conn.pingSentMs < 0 && now - conn.lastSentMs >= kMqttKeepAliveSeconds * 1000LL) {
    mqtt::appendPingreq(conn.outbox);
    conn.pingSentMs = now;
  }
  if (!conn.outbox.empty()) flushOutbox();
}

void mqttTick(long long now) {
  if (!client.active) return;
  if (client.conn.phase == Phase::kNone) {
    if (hostCount() > 0 && now >= client.nextAttemptMs) connectNext();
  } else {
    checkConnection(now);
  }
  reportDropped();
}

void mqttBeginBatch() { client.inBatch = true; }

void mqttFlush() {
  client.inBatch = false;
  if (client.conn.phase != Phase::kNone && !client.conn.outbox.empty()) flushOutbox();
}

const ReceiverStats* mqttStatus(const Hosts&, std::string& where) {
  where = hostCount() == 0 ? std::string("(no broker configured)")
                           : std::string("broker ") + shownHost() +
                                 (client.conn.phase == Phase::kUp ? "" : " (not connected)");
  return &client.stats;
}

std::string settingsKey() {
  std::string key = client.settings.mqtt.topic + '\n' + client.settings.mqtt.user + '\n' +
                    client.settings.notify.password + '\n' + (client.settings.mqtt.tls ? "tls" : "plain") + '\n' +
                    (client.settings.mqtt.discovery ? "ha" : "") + '\n' + client.settings.mqtt.device;
  for (std::size_t i = 0; i < hostCount(); ++i) key += '\n' + host(i).shown;
  return key;
}

// The wall clock in ms since the epoch.
long long wallClockMs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

// Whether `c` is a code point a topic may not hold: C0 and C1 controls,
// DEL and the Unicode non-characters.
constexpr bool refusedInTopic(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

}  // namespace

bool isTopicRoot(std::string_view topic) {
  if (topic.empty() || topic.size() > kMqttTopicMax) return false;
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) return false;
  bool refused = false;
  return support::forEachCodePoint(topic, [&refused](char32_t c) { refused = refused || refusedInTopic(c); }) && !refused;
}

std::string jsonDelay(const char* delay) {
  if (delay == nullptr || *delay == '\0') return "null";
  std::string_view digits(delay);
  for (const char c : digits)
    if (c < '0' || c > '9') return "null";
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return "0";
  if (digits.size() > kDelayDigitsMax) return "null";
  return std::string(digits);
}

std::string utcTimestamp(long long unixMs) {
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(unixMs % 1000));
  return text;
}

std::string displayPayload(std::string_view text, std::string_view source, std::string_view application,
                           std::string_view notification, const char* delay, std::string_view time) {
  return R"({"event_type":"write","text":)" + jsonString(text) + R"(,"source":)" + jsonString(source) +
         R"(,"appname":)" + jsonString(application) + R"(,"notename":)" + jsonString(notification) + R"(,"delay":)" +
         jsonDelay(delay) + R"(,"time":)" + jsonString(time) + "}";
}

std::string discoveryNodeId(std::string_view device) {
  std::string id(device);
  for (char& c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) c = '_';
  return id;
}

std::string discoveryTopic(std::string_view device) {
  return std::string(kDiscoveryPrefix) + "/event/" + discoveryNodeId(device) + "/display/config";
}

std::string discoveryPayload(const MqttSettings& settings, std::string_view version) {
  const std::string node = discoveryNodeId(settings.device);
  std::string origin = R"({"name":"tarnwick","sw_version":)" + jsonString(version);
  if (!kSupportUrl.empty()) origin += R"(,"support_url":)" + jsonString(kSupportUrl);
  origin += "}";
  return R"({"name":"Display","unique_id":)" + jsonString(node + "_display") + R"(,"state_topic":)" +
         jsonString(settings.topic + "/display") + R"(,"qos":1,"event_types":["write"],"availability_topic":)" +
         jsonString(settings.topic + "/status") +
         R"(,"payload_available":"online","payload_not_available":"offline","device":{"identifiers":[)" +
         jsonString(node) + R"(],"name":)" + jsonString(settings.device) +
         R"(,"manufacturer":"quorvex","model":"tarnwick","sw_version":)" + jsonString(version) + R"(},"origin":)" +
         origin + "}";
}

namespace {

// The MQTT items, after the gateway's own.  An empty topic is the default
// root, as for every other item: a configuration manager sends an unset
// item back that way, and the root in use is never empty.
bool acceptsTopic(const char* value) { return isTopicRoot(value); }
bool acceptsYesNo(const char* value) { return parseYesNo(value).has_value(); }

constexpr KindItem kItems[] = {
    {.name = "topic",
     .expects = "a topic holds no '+' or '#' and is UTF-8 of at most 200 bytes",
     .accepts = acceptsTopic},
    {.name = "user"},
    {.name = "tls", .expects = "the value is yes or no", .accepts = acceptsYesNo},
    {.name = "discovery", .expects = "the value is yes or no", .accepts = acceptsYesNo},
};

std::uint16_t brokerPort(xPL_ServicePtr service) {
  return yesNoItem(service, "tls", false) ? kMqttTlsPort : kMqttPort;
}

void mqttSetup(const KindSetup& setup) {
  xPL_ServicePtr service = setup.service;
  const std::string device = std::string(xPL_getServiceVendor(service)) + "-" + xPL_getServiceDeviceID(service) +
                             "." + xPL_getServiceInstanceID(service);
  client.settings.notify = setup.notify;
  client.settings.mqtt.device = device;
  client.settings.mqtt.topic = itemOrDefault(service, "topic", ("xpl/" + device).c_str());
  client.settings.mqtt.user = itemOrDefault(service, "user", "");
  client.settings.mqtt.tls = yesNoItem(service, "tls", false);
  client.settings.mqtt.discovery = yesNoItem(service, "discovery", true);
  client.hosts = &setup.hosts;
  if (!client.active) xPL_addAddressChangeListener(onAddressesChanged, nullptr);
  client.active = true;
  if (hostCount() == 0) {
    closeCleanly({});
    client.settingsKey.clear();
    kLog.warning("protocol mqtt needs a host (the broker); nothing will be published");
    return;
  }
  const std::string key = settingsKey();
  if (key == client.settingsKey && (client.conn.phase != Phase::kNone || support::nowMs() < client.nextAttemptMs))
    return;
  // New settings: what the old ones retained and the new ones do not own
  // is cleared (the goodbye still on the old topics), then a new connection
  // at once.
  const std::string status = client.settings.mqtt.topic + "/status";
  const std::string discovery = client.settings.mqtt.discovery ? discoveryTopic(client.settings.mqtt.device) : "";
  if (!client.settingsKey.empty()) {
    std::vector<std::string> clears;
    for (const std::string& topic : retainedTopics())
      if (topic != status && topic != discovery) clears.push_back(topic);
    closeCleanly(clears);
  }
  client.displayTopic = client.settings.mqtt.topic + "/display";
  client.statusTopic = status;
  client.discoveryTopic = discovery;
  client.settingsKey = key;
  client.host = 0;
  client.pauseSeconds = kMqttRetryFirstSeconds;
  client.nextAttemptMs = 0;
  client.connectedLineOwed = true;
  client.gate = ReportGate{};
  connectNext();
}

void mqttNotify(const char* text, xPL_MessagePtr request) {
  if (!client.active) return;
  const auto part = [](const char* value) { return std::string_view(value != nullptr ? value : ""); };
  const std::string source = std::string(part(xPL_getSourceVendor(request))) + "-" +
                             std::string(part(xPL_getSourceDeviceID(request))) + "." +
                             std::string(part(xPL_getSourceInstanceID(request)));
  Waiting waiting;
  waiting.payload = displayPayload(text, source, client.settings.notify.appname, client.settings.notify.notename,
                                   xPL_getMessageNamedValue(request, "delay"), utcTimestamp(wallClockMs()));
  client.queueBytes += queueCharge(waiting);
  client.queue.push_back(std::move(waiting));
  // Over a bound: the oldest request not handed to the broker goes (one
  // handed over may already be delivered; it stays until acknowledged).
  const std::size_t handed = client.conn.inFlight;
  while ((client.queue.size() > kMqttQueueMax || client.queueBytes > kMqttQueueBytesMax) &&
         client.queue.size() > handed + 1) {
    const auto oldest = client.queue.begin() + static_cast<std::ptrdiff_t>(handed);
    client.queueBytes -= queueCharge(*oldest);
    client.queue.erase(oldest);
    ++client.dropped;
    ++client.stats.dropped;
  }
  if (client.conn.phase == Phase::kUp) {
    handOver();
    send();
  }
  reportDropped();
}

void mqttLeave() {
  // Another kind takes over: nothing of ours stays retained on the broker.
  if (!client.settingsKey.empty()) closeCleanly(retainedTopics());
}

void mqttStop() {
  closeCleanly({});
  if (client.active) xPL_removeAddressChangeListener(onAddressesChanged);
  client.active = false;
  client.queue.clear();
  client.queueBytes = 0;
  client.dropped = 0;
  client.settingsKey.clear();
  client.nextAttemptMs = 0;
  client.gate = ReportGate{};
}

}  // namespace

const ReceiverKind kMqttReceivers = {
    .name = "mqtt",
    .defaultPort = kMqttPort,
    .portFor = brokerPort,
    .items = kItems,
    .setup = mqttSetup,
    .notify = mqttNotify,
    .beginBatch = mqttBeginBatch,
    .flush = mqttFlush,
    .resolved = mqttResolved,
    .tick = mqttTick,
    .statusLine = mqttStatus,
    .leave = mqttLeave,
    .stop = mqttStop,
};

}  // namespace tarnwick
