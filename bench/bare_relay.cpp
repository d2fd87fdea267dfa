// bare_relay -- the reference of bench/relay-bench.sh: the least a relay can
// do per datagram with plain blocking system calls, run in the place of the
// daemon or of the hub with the same sender settings.
//
//   bare_relay growl    in the daemon's place: one recv, then (when the
//                       datagram carries "\ntext=") one send of a Growl
//                       notification packet of the length the daemon's would
//                       have (default names "osd.basic"/"tarnwick", the text as
//                       description, a 16-byte checksum left zero: no MD5) to
//                       255.255.255.255:9887.  It binds a port of its own and
//                       announces it like a hub client, with an hbeat.app to
//                       127.0.0.1:3865 every 500 ms until the first datagram
//                       arrives (the benchmark, playing the hub, echoes it).
//   bare_relay fanout   in the hub's place: binds 3865; one recv, then one
//                       sendto per client at 127.0.0.1:<port>.  Clients are
//                       learned from "xpl-stat" hbeat.app/config.app datagrams
//                       ("\nport=N"), at most kMaxClients; every datagram is
//                       relayed, heartbeats included.
//
// No parsing beyond that, no heap after start-up, no batching: one recv and
// one send (per client) per datagram.  Runs until SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bench_util.h"

namespace {

constexpr std::uint16_t kXplPort = 3865;
constexpr std::uint16_t kGrowlPort = 9887;
constexpr std::size_t kDatagramMax = 2048;  // bytes; the library's receive slots are this size
constexpr std::size_t kGrowlPacketMax = 1500;
constexpr int kReceiveBufferGoal = 1024000;  // bytes: what the library asks for
constexpr int kAnnounceGapMs = 500;
constexpr std::size_t kMaxClients = 256;
// Growl notification: 12-byte header, name, title (empty), description,
// application name, 16-byte checksum; the daemon's default names.
constexpr std::size_t kGrowlHeader = 12;
constexpr std::size_t kDigestSize = 16;
constexpr std::string_view kNoteName = "osd.basic";
constexpr std::string_view kAppName = "tarnwick";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bare_relay: %s: %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

int openSocket(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferGoal, sizeof kReceiveBufferGoal);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
  return fd;
}

void putLength(std::uint8_t* at, std::size_t length) {
  at[0] = static_cast<std::uint8_t>(length >> 8);
  at[1] = static_cast<std::uint8_t>(length & 0xff);
}

// The text of "\ntext=...\n", empty when there is none.
std::string_view textOf(std::string_view datagram) {
  const std::size_t at = datagram.find("\ntext=");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = datagram.substr(at + 6);
  return rest.substr(0, rest.find('\n'));
}

void announce(int fd, unsigned port) {
  char heartbeat[256];
  const int length = std::snprintf(heartbeat, sizeof heartbeat,
                                   "xpl-stat\n{\nhop=1\nsource=quorvex-bare.relay\ntarget=*\n}\nhbeat.app\n{\n"
                                   "interval=5\nport=%u\nremote-ip=127.0.0.1\n}\n",
                                   port);
  const sockaddr_in hub = benchutil::loopback(kXplPort);
  sendto(fd, heartbeat, static_cast<std::size_t>(length), 0, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
}

int runGrowl() {
  const int in = openSocket(0);
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (getsockname(in, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) fail("getsockname");
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (out < 0 || setsockopt(out, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) fail("growl socket");
  sockaddr_in growl{};
  growl.sin_family = AF_INET;
  growl.sin_port = htons(kGrowlPort);
  growl.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (connect(out, reinterpret_cast<const sockaddr*>(&growl), sizeof growl) != 0) fail("connect");

  // Announce until the first datagram (the echo) arrives.
  for (;;) {
    announce(in, ntohs(bound.sin_port));
    pollfd waiting{in, POLLIN, 0};
    if (poll(&waiting, 1, kAnnounceGapMs) > 0) break;
  }

  std::array<char, kDatagramMax> datagram{};
  std::array<std::uint8_t, kGrowlPacketMax> packet{};
  packet[0] = 1;  // protocol version
  packet[1] = 1;  // notification
  putLength(&packet[4], kNoteName.size());
  std::memcpy(&packet[kGrowlHeader], kNoteName.data(), kNoteName.size());
  const std::size_t textAt = kGrowlHeader + kNoteName.size();
  const std::size_t textRoom = packet.size() - textAt - kAppName.size() - kDigestSize;
  for (;;) {
    const ssize_t got = recv(in, datagram.data(), datagram.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("recv");
    }
    const std::string_view text = textOf(std::string_view(datagram.data(), static_cast<std::size_t>(got)));
    if (text.empty()) continue;
    const std::size_t length = std::min(text.size(), textRoom);
    putLength(&packet[8], length);
    putLength(&packet[10], kAppName.size());
    std::memcpy(&packet[textAt], text.data(), length);
    std::memcpy(&packet[textAt + length], kAppName.data(), kAppName.size());
    std::memset(&packet[textAt + length + kAppName.size()], 0, kDigestSize);
    send(out, packet.data(), textAt + length + kAppName.size() + kDigestSize, 0);
  }
}

// The port of a client heartbeat, 0 for any other datagram.
unsigned heartbeatPort(std::string_view datagram) {
  if (!datagram.starts_with("xpl-stat")) return 0;
  if (datagram.find("\nhbeat.app\n") == std::string_view::npos &&
      datagram.find("\nconfig.app\n") == std::string_view::npos) {
    return 0;
  }
  const std::size_t at = datagram.find("\nport=");
  if (at == std::string_view::npos) return 0;
  unsigned port = 0;
  const std::string_view digits = datagram.substr(at + 6);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port > 0 && port <= 65535 && port != kXplPort ? port : 0;
}

int runFanout() {
  const int in = openSocket(kXplPort);
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out < 0) fail("socket");
  std::array<sockaddr_in, kMaxClients> clients{};
  std::size_t clientCount = 0;
  std::array<char, kDatagramMax> datagram{};
  for (;;) {
    const ssize_t got = recv(in, datagram.data(), datagram.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("recv");
    }
    const std::size_t length = static_cast<std::size_t>(got);
    if (const unsigned port = heartbeatPort(std::string_view(datagram.data(), length)); port != 0) {
      const sockaddr_in client = benchutil::loopback(static_cast<std::uint16_t>(port));
      const bool known = std::any_of(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(clientCount),
                                     [&](const sockaddr_in& c) { return c.sin_port == client.sin_port; });
      if (!known && clientCount < kMaxClients) clients[clientCount++] = client;
    }
    for (std::size_t i = 0; i < clientCount; ++i) {
      sendto(out, datagram.data(), length, 0, reinterpret_cast<const sockaddr*>(&clients[i]), sizeof clients[i]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "growl") return runGrowl();
  if (mode == "fanout") return runFanout();
  std::fprintf(stderr, "usage: bare_relay growl|fanout\n");
  return 1;
}
