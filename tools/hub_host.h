// hub_host.h -- what xpl-hub knows of this host beyond its addresses (the
// library's xPL_isLocalAddress): the UDP ports bound on it with the user
// owning each.
//
// Read from the kernel, never taken from a datagram's words: the socket that
// receives a port's datagrams, and its user, by the kernel's socket
// diagnostics (netlink), or where those do not answer by its UDP tables,
// /proc/self/net/udp and udp6 (the network namespace of the reader;
// /proc/self stays readable under a service manager's ProcSubset=pid).
// Both give the IDs of users as the hub's own user namespace sees them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// The socket a datagram to `address`:`port` would reach, as the kernel
// chooses it, or nullptr: one bound to that address, else one bound to any
// address.
inline const BoundPort* findBoundPort(std::span<const BoundPort> ports, unsigned port, in_addr_t address) {
  const BoundPort* wildcard = nullptr;
  for (const BoundPort& entry : ports) {
    if (entry.port != port) continue;
    if (entry.address == address) return &entry;
    if (entry.address == 0 && wildcard == nullptr) wildcard = &entry;
  }
  return wildcard;
}

// Asks the kernel which UDP socket receives the datagrams sent to one
// address and port (a netlink socket-diagnostics request: one exact look-up
// in the kernel's table, whatever the number of sockets, where reading
// /proc/net/udp walks and prints them all).
class UdpSocketLookup {
 public:
  enum class Answer { kBound, kNotBound, kFailed };

  // kBound with the owner's user in *uid, kNotBound, or kFailed (errno
  // set) when the kernel cannot be asked.
  Answer find(in_addr_t address, unsigned port, uid_t* uid) {
    if (!fd_.valid()) fd_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_.valid()) return Answer::kFailed;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0U;
    // The kernel looks the socket up as a datagram's receiver would: the
    // "destination" is the socket's own end, the "source" (none) the peer.
    message.request.id.idiag_dst[0] = address;
    message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(port));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(fd_.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return Answer::kFailed;
    // The answer is queued before send returns; older answers (a request
    // whose reading failed) are skipped by their sequence number.
    alignas(nlmsghdr) std::array<char, 1024> answer{};
    for (;;) {
      const ssize_t got = recv(fd_.get(), answer.data(), answer.size(), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        if (got >= 0) errno = EPROTO;
        return Answer::kFailed;
      }
      const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type == NLMSG_ERROR &&
          static_cast<std::size_t>(got) >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return Answer::kNotBound;
        errno = error;
        return Answer::kFailed;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          static_cast<std::size_t>(got) < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        errno = EPROTO;
        return Answer::kFailed;
      }
      *uid = static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
      return Answer::kBound;
    }
  }

 private:
  support::Fd fd_;
  std::uint32_t sequence_ = 0;
};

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

// Who holds UDP ports on this host: the kernel's socket diagnostics where
// it answers them (one look-up a question), else its UDP tables (read whole
// once a round of questions).
class PortOwners {
 public:
  using Answer = UdpSocketLookup::Answer;

  // Chooses the way: the diagnostics when they find a socket known to be
  // bound (`address`:`port`), else the tables.  True when either works.
  bool start(in_addr_t address, unsigned port) {
    uid_t uid = 0;
    useTables_ = lookup_.find(address, port, &uid) != Answer::kBound;
    return !useTables_ || table_.read();
  }
  [[nodiscard]] bool usesTables() const { return useTables_; }

  // Before a round of questions: the tables are read again (when they are
  // the way).  False (errno set) when they cannot be read.
  bool beginRound() { return !useTables_ || table_.read(); }

  // The socket that receives datagrams sent to `address`:`port`, as of the
  // round (tables) or now (diagnostics).
  Answer find(in_addr_t address, unsigned port, uid_t* uid) {
    if (!useTables_) return lookup_.find(address, port, uid);
    const BoundPort* bound = table_.find(port, address);
    if (bound == nullptr) return Answer::kNotBound;
    *uid = bound->uid;
    return Answer::kBound;
  }

 private:
  UdpSocketLookup lookup_;
  PortTable table_;
  bool useTables_ = false;
};

}  // namespace xpltool
