// What xpl-hub reads of this host (tools/hub_host.h): the kernel's UDP
// tables, as /proc/net/udp and udp6 print them, and which socket a relayed
// datagram would reach.
#include "../tools/hub_host.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using xpltool::BoundPort;
using xpltool::findBoundPort;
using xpltool::parseUdpTable;

in_addr_t address(const char* text) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
  return parsed.s_addr;
}

// Lines as the kernel prints them (little-endian host: each address word
// shows its bytes in reverse), the column titles first.
constexpr const char* kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  123: 00000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1001 2 0000000000000000 0\n"
    "  200: 0100007F:9C40 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 1002 2 0000000000000000 0\n"
    " 4000: 016433C6:A410 020133C6:0E15 01 00000000:00000000 00:00000000 00000000  1000        0 1003 2 0000000000000000 0\n";

constexpr const char* kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode ref pointer drops\n"
    "   10: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   107        0 2001 2 0000000000000000 0\n"
    "   11: 0000000000000000FFFF0000016433C6:1F91 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   108        0 2002 2 0000000000000000 0\n"
    "   12: 000080FE00000000FF0000000100005E:1F92 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   109        0 2003 2 0000000000000000 0\n";

TEST(HubHost, UdpTablesGiveEachSocketsPortAddressAndUser) {
  std::vector<BoundPort> ports;
  parseUdpTable(kUdp, false, &ports);
  parseUdpTable(kUdp6, true, &ports);
  // The IPv6 socket on a link-local address never receives IPv4: left out.
  ASSERT_EQ(ports.size(), 5U);
  const struct {
    unsigned port;
    uid_t uid;
    in_addr_t address;
  } expected[] = {
      {3865, 0, 0},
      {40000, 65534, address("127.0.0.1")},
      {42000, 1000, address("198.51.100.1")},
      {8080, 107, 0},                          // IPv6 any address: IPv4 too, unless IPv6-only
      {8081, 108, address("198.51.100.1")},    // IPv4-mapped
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ports[i].port, expected[i].port);
    EXPECT_EQ(ports[i].uid, expected[i].uid);
    EXPECT_EQ(ports[i].address, expected[i].address);
  }
}

TEST(HubHost, LinesThatDoNotReadAreSkipped) {
  const char* const lines[] = {
      "",
      "garbage",
      "  1: 00000000:0F19",                                                             // no uid
      "  1 00000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 0",    // slot without ':'
      "  1: 0000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 0",    // 7 address digits
      "  1: 00000000:10000 00000000:0000 07 00000000:00000000 00:00000000 00000000 0",  // port beyond 65535
      "  1: 0000000G:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 0",   // not hexadecimal
      "  1: 00000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 -1",  // no user
      "  1: 00000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 1x",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::vector<BoundPort> ports;
    parseUdpTable(line, false, &ports);
    EXPECT_TRUE(ports.empty());
  }
  // A last line without its newline still reads.
  std::vector<BoundPort> ports;
  parseUdpTable("  1: 00000000:0F19 00000000:0000 07 00000000:00000000 00:00000000 00000000 5", false, &ports);
  ASSERT_EQ(ports.size(), 1U);
  EXPECT_EQ(ports[0].uid, 5U);
}

// A datagram to an address reaches a socket bound to it before one bound to
// any address, and never one bound to another address.
TEST(HubHost, TheSocketADatagramReachesIsTheClosestBound) {
  const in_addr_t interface = address("198.51.100.1");
  const in_addr_t loopback = address("127.0.0.1");
  const std::vector<BoundPort> ports = {
      {5000, 1, loopback}, {5000, 2, 0}, {5000, 3, interface}, {6000, 4, interface}, {7000, 5, loopback}, {7000, 6, 0},
  };
  const struct {
    unsigned port;
    in_addr_t to;
    int uid;  // -1: none
  } cases[] = {
      {5000, interface, 3}, {5000, loopback, 1}, {5000, address("198.51.100.9"), 2},
      {6000, loopback, -1}, {6000, interface, 4}, {7000, interface, 6}, {8000, loopback, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const BoundPort* found = findBoundPort(ports, c.port, c.to);
    if (c.uid < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->uid, static_cast<uid_t>(c.uid));
    }
  }
}

}  // namespace
