// receivers.cpp -- the configured hosts, their resolution and the tick.
#include "receivers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

#include "xPL_priv.h"

namespace tarnwick {

std::array<Receiver, kMaxHosts> receivers;
std::size_t receiverCount = 0;
NameResolver resolveName = systemResolveName;
const ReceiverKind* activeReceivers = &kUdpReceivers;

namespace {

// The library's monotonic clock, so that the loop's ticks and these
// deadlines read the same time (and tests can move it).
long long nowMs() { return xpl::monotonicMs(); }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// One attempt; reports a failure.  Answers whether the host resolved.
bool resolve(Receiver& receiver, long long now) {
  receiver.lastAttemptMs = now;
  in_addr address{};
  const int status = resolveName(receiver.host.name.c_str(), &address);
  if (status != 0) {
    std::fprintf(stderr, "tarnwick: cannot resolve host '%s': %s; trying again in %d seconds\n",
                 receiver.host.name.c_str(), ::gai_strerror(status), kResolveRetrySeconds);
    return false;
  }
  receiver.address = sockaddr_in{};
  receiver.address.sin_family = AF_INET;
  receiver.address.sin_addr = address;
  receiver.address.sin_port = htons(receiver.host.port);
  receiver.resolved = true;
  return true;
}

}  // namespace

std::optional<HostValue> parseHostValue(std::string_view text) {
  HostValue host;
  std::string_view name = text;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    name = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    host.port = static_cast<std::uint16_t>(value);
  }
  if (name.empty() || name.size() > kMaxHostNameLength) return std::nullopt;
  for (const char c : name)
    if (!isNameCharacter(c)) return std::nullopt;
  if (name.front() == '.' || name.front() == '-' || name.find("..") != std::string_view::npos) return std::nullopt;
  host.name = name;
  return host;
}

std::optional<Protocol> parseProtocol(std::string_view text) {
  auto is = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if ((text[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (is("udp")) return Protocol::kUdp;
  if (is("gntp")) return Protocol::kGntp;
  if (is("dbus")) return Protocol::kDbus;
  return std::nullopt;
}

const ReceiverKind& receiverKindFor(Protocol protocol) {
  switch (protocol) {
    case Protocol::kUdp: break;
    case Protocol::kGntp: return kGntpReceivers;
    case Protocol::kDbus: return kDbusReceivers;
  }
  return kUdpReceivers;
}

int systemResolveName(const char* name, in_addr* address) {
  // A dotted address needs no resolver (and no lookup that could wait).
  if (::inet_pton(AF_INET, name, address) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name, nullptr, &hints, &found);
  if (status != 0) return status;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

void setReceivers(const HostValue* hosts, std::size_t count, std::uint16_t defaultPort) {
  const long long now = nowMs();
  receiverCount = count < kMaxHosts ? count : kMaxHosts;
  for (std::size_t i = 0; i < kMaxHosts; ++i) {
    receivers[i] = Receiver{};
    if (i >= receiverCount) continue;
    Receiver& receiver = receivers[i];
    receiver.host = hosts[i];
    if (receiver.host.port == 0) receiver.host.port = defaultPort;
    receiver.shown = receiver.host.name + ":" + std::to_string(receiver.host.port);
    resolve(receiver, now);
  }
}

void receiversTick(int, void*) {
  const long long now = nowMs();
  for (std::size_t i = 0; i < receiverCount; ++i) {
    Receiver& receiver = receivers[i];
    if (receiver.resolved || now - receiver.lastAttemptMs < kResolveRetrySeconds * 1000LL) continue;
    if (resolve(receiver, now)) {
      std::fprintf(stderr, "tarnwick: host '%s' resolved\n", receiver.host.name.c_str());
      activeReceivers->resolved(i);
    }
  }
  activeReceivers->tick(now);
}

}  // namespace tarnwick
