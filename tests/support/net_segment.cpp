/*
 * UDP sockets and /proc/net readers for the network tests that run in the private namespace.
 * UdpSocket owns one non-blocking descriptor. UdpReceiver drains everything queued into received_
 * each time its contents are asked for, and its wait helpers pass that check to eventually() with
 * a timeout. UdpTap binds a receiver beside another owner of a port. udpBindings and tcpListening
 * read the kernel tables as text, so HubProcess can start xpl-hub and wait for port 3865 to be
 * held without binding a probe itself.
 */
#include "net_segment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace xpltest {
namespace {

// Builds the IPv4 address for dotted text and a host-order port, with the port converted to
// network order.
sockaddr_in addressOf(const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  return to;
}

// Whether the "address:port" column of a /proc/net table ends in `port`.
bool localPortIs(const std::string& local, int port) {
  // The table shows the port as four upper-case hex digits: port 3865 gives ":0F19", which matches
  // the last five characters of "00000000:0F19".
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  return local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
}

}  // namespace

// The socket is non-blocking from the start, so drainInto can read until the queue is empty;
// close-on-exec keeps it out of spawned tools.
UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::reuseAddress() const {
  const int on = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool UdpSocket::bindTo(const char* address, int port) const {
  const sockaddr_in local = addressOf(address, port);
  return ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// Clears only O_NONBLOCK and keeps the other status flags read back with F_GETFL.
void UdpSocket::setBlocking() const { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK); }

int UdpSocket::port() const {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // A failed query also gives 0.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

// Broadcast is switched on before every send so that a broadcast address such as kTestBroadcast is
// accepted; the setsockopt result is not checked.
bool UdpSocket::sendTo(const char* address, int port, std::string_view datagram) const {
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const sockaddr_in to = addressOf(address, port);
  // A short send counts as a failure, just as an error does.
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

void UdpSocket::drainInto(std::vector<std::string>& into) const {
  // One buffer per thread, big enough for any datagram whole and kept off the stack.
  thread_local std::array<char, 65536> buffer;  // the largest UDP payload
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // On the non-blocking socket recv fails with EAGAIN once the queue is empty, which ends the
    // loop; a zero-length datagram returns 0 and is kept as an empty string.
    if (n < 0) return;
    into.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

const std::vector<std::string>& UdpReceiver::received() {
  // Draining first makes the returned list current on every call.
  socket_.drainInto(received_);
  return received_;
}

int UdpReceiver::countContaining(const std::string& text) {
  int count = 0;
  // Each datagram counts once, however many times the text appears in it.
  for (const std::string& datagram : received()) count += datagram.find(text) != std::string::npos ? 1 : 0;
  return count;
}

bool UdpReceiver::waitFor(const std::string& text, int timeoutMs) {
  // Each evaluation of the predicate drains the socket again.
  return eventually([&] { return countContaining(text) > 0; }, timeoutMs);
}

bool UdpReceiver::waitCount(std::size_t count, int timeoutMs) {
  return eventually([&] { return received().size() >= count; }, timeoutMs);
}

UdpTap::UdpTap(int port, const char* address, int soonMs) : UdpReceiver(soonMs) {
  // Reuse must be set before the bind for the port to be shared; if reuse fails, the bind is
  // skipped and ok_ is false.
  ok_ = socket_.reuseAddress() && socket_.bindTo(address, port);
}

void sendToLoopback(int port, const std::vector<std::string>& datagrams) {
  const UdpSocket sender;
  sender.setBlocking();  // a burst waits for room rather than losing datagrams here
  // Send results are ignored, so a lost datagram shows only at the receiver.
  for (const std::string& datagram : datagrams) sender.sendTo("127.0.0.1", port, datagram);
}

void broadcastXpl(std::string_view datagram) {
  const UdpSocket sender;
  // ASSERT_TRUE in a void function records the failure and returns.
  ASSERT_TRUE(sender.sendTo(kTestBroadcast, kXplPort, datagram));
}

int udpBindings(int port) {
  // Only IPv4 sockets are listed here; /proc/net/udp6 is not read.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  int count = 0;
  while (std::getline(table, line)) {
    // "sl local_address rem_address ...": the local address is the second column.
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // Sockets on the port from any local address count, so two SO_REUSEADDR sockets on it give 2.
    count += localPortIs(local, port) ? 1 : 0;
  }
  return count;
}

bool tcpListening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Only rows in state 0A count, so connected sockets on the same local port are not counted.
    if (state == "0A" && localPortIs(local, port)) return true;
  }
  return false;
}

std::vector<std::string> toolArgs(const std::string& tool, const std::vector<std::string>& rest) {
  // The tool path comes first, then "-interface xpl0", then the caller's options in their order.
  std::vector<std::string> args{binPath(tool), "-interface", kTestInterface};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

HubProcess::HubProcess(const std::vector<std::string>& options) : Child(toolArgs("xpl-hub", options)) {
  // On timeout the failure is recorded, but the object is still built.
  EXPECT_TRUE(eventually([] { return udpBindings(kXplPort) > 0; })) << "the hub did not bind port 3865: " << err();
}

void writeHubRecord(const TempDir& dir, const std::string& text) {
  ASSERT_TRUE(writeFile(dir.file("clients"), text));
  // The chmod after the write makes the mode 0600 whatever the umask gave the new file.
  ASSERT_EQ(::chmod(dir.file("clients").c_str(), 0600), 0);
}

}  // namespace xpltest
