// Test support: the test segment of the net tests (tests/test_net_*.cpp) --
// its names and addresses, plain UDP sockets on it, the /proc/net readers
// that tell which ports are held without binding a probe, and the tools run
// on it (xpl-hub, ...).
//
// Every one of these opens a real socket: use them only inside the private
// network namespace (scripts/netns-run, or one a test makes); the tests skip
// themselves elsewhere (inTestNamespace, testhub.h).
#ifndef XPL_TEST_NET_SEGMENT_H
#define XPL_TEST_NET_SEGMENT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace xpltest {

// The segment scripts/netns-run makes: xpl0 = 198.51.100.1/24.
inline constexpr const char* kTestInterface = "xpl0";
inline constexpr const char* kTestAddress = "198.51.100.1";
inline constexpr const char* kTestBroadcast = "198.51.100.255";
inline constexpr int kXplPort = 3865;

// One non-blocking UDP socket, closed once.
class UdpSocket {
 public:
  UdpSocket();
  // Takes `fd` over (a raw socket, one opened in another namespace).
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  [[nodiscard]] int fd() const { return fd_; }
  // SO_REUSEADDR, to share a port with others (before bindTo).
  bool reuseAddress() const;
  bool bindTo(const char* address, int port) const;
  void setBlocking() const;
  // The port it is bound to (0 before a bind).
  [[nodiscard]] int port() const;
  // One datagram to `address`:`port` (broadcast allowed); true when it went
  // out whole.
  bool sendTo(const char* address, int port, std::string_view datagram) const;
  // Every datagram waiting, appended to `into`.
  void drainInto(std::vector<std::string>& into) const;

 private:
  int fd_;
};

// A socket that keeps every datagram it gets.  `soonMs` bounds the waits
// below when they are given none.
class UdpReceiver {
 public:
  explicit UdpReceiver(int soonMs = kSoonMs) : soonMs_(soonMs) {}
  [[nodiscard]] const UdpSocket& socket() const { return socket_; }
  [[nodiscard]] int port() const { return socket_.port(); }
  // Everything received so far, in order of arrival.
  const std::vector<std::string>& received();
  // How many received datagrams contain `text`.
  int countContaining(const std::string& text);
  bool waitFor(const std::string& text) { return waitFor(text, soonMs_); }
  bool waitFor(const std::string& text, int timeoutMs);
  // Until at least `count` datagrams have come.
  bool waitCount(std::size_t count) { return waitCount(count, soonMs_); }
  bool waitCount(std::size_t count, int timeoutMs);

 protected:
  UdpSocket socket_;
  std::vector<std::string> received_;
  int soonMs_;
};

// A receiver on `port` of `address` (all by default) with address reuse: a
// tap beside the program that owns the port, or a sniffer of the xPL port
// that sees every broadcast while no hub runs.
class UdpTap : public UdpReceiver {
 public:
  explicit UdpTap(int port, const char* address = "0.0.0.0", int soonMs = kSoonMs);
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Datagrams to 127.0.0.1:`port` from one socket, in order.
void sendToLoopback(int port, const std::vector<std::string>& datagrams);
// One datagram to the test segment's broadcast address on the xPL port, as
// every xPL application sends; a failed send is a test failure.
void broadcastXpl(std::string_view datagram);

// Sockets bound to UDP `port` in this namespace (/proc/net/udp).  Read
// rather than found out by binding a probe: a probe that succeeds holds the
// port for a moment, and a hub starting in that moment would refuse to run.
int udpBindings(int port);
// Whether a TCP socket listens on `port` in this namespace (/proc/net/tcp,
// state 0A).
bool tcpListening(int port);

// `tool -interface xpl0 REST...`.
std::vector<std::string> toolArgs(const std::string& tool, const std::vector<std::string>& rest);

// xpl-hub on the test segment, started with `options`; the constructor
// waits until the xPL port is held (a failure is a test failure).
class HubProcess : public Child {
 public:
  explicit HubProcess(const std::vector<std::string>& options = {});
};

// The hub's client record (--state-dir): its first line, and a record put
// in `dir` as the hub would find it, owner-only whatever the test's umask (a
// failure is a fatal test failure).
inline constexpr const char* kHubRecordHeader = "xpl-hub clients 1\n";
void writeHubRecord(const TempDir& dir, const std::string& text);

}  // namespace xpltest

#endif
