// hub_host.h -- what xpl-hub knows of this host: the IPv4 addresses
// configured on it, and the UDP ports bound on it with the user owning each.
//
// Both are read from the kernel, never taken from a datagram's words:
//   - addresses by getifaddrs (127.0.0.1 is the loopback interface's; the
//     rest of 127.0.0.0/8 is not an address of the host, and the kernel
//     accepts it from the wire where route_localnet is set);
//   - ports by the kernel's UDP tables, /proc/self/net/udp and udp6 (the
//     network namespace of the reader; /proc/self stays readable under a
//     service manager's ProcSubset=pid).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace xpltool {

// The IPv4 addresses configured on this host's interfaces (network byte
// order) into `into`; false (errno set) when they cannot be read.
inline bool readLocalAddresses(std::vector<in_addr_t>* into) {
  into->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    into->push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return true;
}

// One UDP socket of the kernel's table that can receive IPv4 datagrams.
struct BoundPort {
  unsigned port = 0;
  uid_t uid = 0;
  in_addr_t address = 0;  // local address, network byte order; 0: any address
};

namespace udptable {

// A whole hexadecimal field of at most 8 digits.
inline bool hexWord(std::string_view text, std::uint32_t* value) {
  if (text.empty() || text.size() > 8) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The next blank-separated field of `line`, taken off its front.
inline std::string_view nextField(std::string_view* line) {
  const std::size_t start = line->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *line = {};
    return {};
  }
  line->remove_prefix(start);
  const std::size_t end = std::min(line->find(' '), line->size());
  const std::string_view field = line->substr(0, end);
  line->remove_prefix(end);
  return field;
}

// "ADDRESS:PORT" of a table line.  The kernel prints each 32-bit word of the
// address as the number its bytes (network order) make in host order, so
// the word read back is the in_addr_t / s6_addr32 word as it is.  An IPv6
// socket counts for IPv4 when bound to any address (it receives IPv4
// datagrams unless it is IPv6-only, which the table does not tell) or to an
// IPv4-mapped one; any other IPv6 address never receives an IPv4 datagram.
inline bool localEnd(std::string_view field, bool v6, BoundPort* entry) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = field.substr(0, colon);
  std::uint32_t port = 0;
  if (!hexWord(field.substr(colon + 1), &port) || port > 65535) return false;
  entry->port = port;
  if (!v6) return address.size() == 8 && hexWord(address, &entry->address);
  if (address.size() != 32) return false;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!hexWord(address.substr(8 * i, 8), &words[i])) return false;
  }
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) {
    entry->address = 0;
    return true;
  }
  if (words[2] != htonl(0xFFFF)) return false;
  entry->address = words[3];
  return true;
}

}  // namespace udptable

// Appends the IPv4-reachable sockets of a /proc/net/udp (v6: udp6) text to
// `into`.  The column titles and any line that does not read are skipped.
// Columns: slot, local end, remote end, state, queues, timer, retransmits,
// uid, ...
inline void parseUdpTable(std::string_view text, bool v6, std::vector<BoundPort>* into) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::string_view slot = udptable::nextField(&line);
    if (slot.empty() || slot.back() != ':') continue;
    BoundPort entry;
    if (!udptable::localEnd(udptable::nextField(&line), v6, &entry)) continue;
    for (int skipped = 0; skipped < 5; ++skipped) udptable::nextField(&line);
    const std::string_view uidText = udptable::nextField(&line);
    std::uint32_t uid = 0;
    const auto [uidEnd, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    if (uidText.empty() || error != std::errc() || uidEnd != uidText.data() + uidText.size()) continue;
    entry.uid = static_cast<uid_t>(uid);
    into->push_back(entry);
  }
}

// The socket a datagram to `address`:`port` would reach, or nullptr: one
// bound to that address, else one bound to any address, else (the client's
// socket may still be bound to an address the host has lost) any socket of
// that port.
inline const BoundPort* findBoundPort(std::span<const BoundPort> ports, unsigned port, in_addr_t address) {
  const BoundPort* any = nullptr;
  const BoundPort* wildcard = nullptr;
  for (const BoundPort& entry : ports) {
    if (entry.port != port) continue;
    if (entry.address == address) return &entry;
    if (entry.address == 0 && wildcard == nullptr) wildcard = &entry;
    if (any == nullptr) any = &entry;
  }
  return wildcard != nullptr ? wildcard : any;
}

// The UDP sockets of this host at one moment.
class PortTable {
 public:
  // Reads the kernel's tables again; false when the IPv4 one cannot be read
  // (the IPv6 one is missing where IPv6 is off).
  bool read() {
    ports_.clear();
    std::string text;
    if (!readFile("/proc/self/net/udp", &text)) return false;
    parseUdpTable(text, false, &ports_);
    if (readFile("/proc/self/net/udp6", &text)) parseUdpTable(text, true, &ports_);
    return true;
  }

  [[nodiscard]] const BoundPort* find(unsigned port, in_addr_t address) const {
    return findBoundPort(ports_, port, address);
  }

 private:
  // The whole of a /proc file (its size is not known before it is read).
  static bool readFile(const char* path, std::string* text) {
    text->clear();
    const support::Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    std::array<char, 16384> chunk{};
    for (;;) {
      const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
      if (got == 0) return true;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      text->append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

  std::vector<BoundPort> ports_;
};

}  // namespace xpltool
