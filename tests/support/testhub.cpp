/*
 * A small xPL hub for tests. The constructor checks the namespace, binds UDP 3865 and starts run()
 * on a thread. run waits on the socket and an eventfd and passes each datagram to handle, which
 * parses it, records it, and updates and serves the client list. received_ and clients_ are shared
 * with test callers under mutex_, and the accessors return copies. The destructor signals the
 * eventfd and joins the thread before closing the descriptors.
 */
#include "testhub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace xpltest {

namespace {

constexpr int kHubPort = 3865;
constexpr int kPollMs = 100;           // the thread checks for its stop this often
constexpr std::size_t kMaxDatagram = 2048;

bool startsWithIgnoreCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

bool endsWithIgnoreCase(const std::string& text, const char* suffix) {
  const std::size_t length = std::strlen(suffix);
  // Only the last strlen(suffix) characters are compared, so "HBEAT.END" ends with ".end".
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

std::string firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       const std::string& name) {
  // Names match ignoring case, and the first match wins.
  for (const auto& [itemName, value] : pairs)
    if (strcasecmp(itemName.c_str(), name.c_str()) == 0) return value;
  return "";
}

// Reads "header\n{\nname=value...\n}\n" from `lines` at `at`.
bool readBlock(const std::vector<std::string>& lines, std::size_t& at, std::string& header,
               std::vector<std::pair<std::string, std::string>>& pairs) {
  // A block needs at least its header and "{" lines; for "xpl-stat","{","hop=1","}" it returns
  // true with at just past the "}".
  if (at + 2 > lines.size()) return false;
  header = lines[at++];
  if (lines[at++] != "{") return false;
  for (; at < lines.size(); ++at) {
    if (lines[at] == "}") {
      ++at;
      return true;
    }
    const std::size_t eq = lines[at].find('=');
    // A line without "=" or a missing "}" fails the block; pairs split at the first "=", so a
    // value may contain "=".
    if (eq == std::string::npos) return false;
    pairs.emplace_back(lines[at].substr(0, eq), lines[at].substr(eq + 1));
  }
  return false;
}

// Sends `text` from `fd` to 127.0.0.1:<port> for each of `ports`.
void sendToClients(int fd, const std::string& text, const std::vector<int>& ports) {
  // Send results are ignored, so a client that has gone loses the datagram silently.
  for (const int port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

}  // namespace

std::string XplText::headerValue(const std::string& name) const { return firstValue(header, name); }
std::string XplText::bodyValue(const std::string& name) const { return firstValue(body, name); }

std::vector<std::string> XplText::bodyNames() const {
  std::vector<std::string> names;
  for (const auto& pair : body) names.push_back(pair.first);
  return names;
}

XplText parseXplText(const std::string& text) {
  XplText parsed;
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline strips only "\n", so a "\r" stays part of each line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::size_t at = 0;
  if (!readBlock(lines, at, parsed.type, parsed.header)) return parsed;
  if (!readBlock(lines, at, parsed.schema, parsed.body)) return parsed;
  // valid is set only when both blocks parse; anything after the second block is ignored.
  parsed.valid = true;
  return parsed;
}

bool inTestNamespace() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strcpy(req.ifr_name, "xpl0");
  req.ifr_addr.sa_family = AF_INET;
  // SIOCGIFADDR fails when xpl0 does not exist or has no IPv4 address.
  const bool found = ::ioctl(sock, SIOCGIFADDR, &req) == 0;
  ::close(sock);
  if (!found) return false;
  sockaddr_in address;
  std::memcpy(&address, &req.ifr_addr, sizeof address);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::strcmp(text, "198.51.100.1") == 0;
}

TestHub::TestHub() {
  if (!inTestNamespace()) {
    error_ = "not inside the private test network namespace (run through scripts/netns-run)";
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // On any early return ok_ stays false and no thread starts; the destructor then only closes what
  // was opened.
  if (fd_ < 0 || stopFd_ < 0) {
    error_ = std::string("socket/eventfd: ") + std::strerror(errno);
    return;
  }
  // SO_REUSEADDR lets taps bind port 3865 beside the hub.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kHubPort);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    error_ = std::string("bind 3865: ") + std::strerror(errno);
    return;
  }
  ok_ = true;
  // The thread starts last, after the bind, so run() only ever reads a bound socket.
  thread_ = std::thread([this] { run(); });
}

TestHub::~TestHub() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Writing the eventfd makes it readable, which wakes run()'s poll at once.
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TestHub::run() {
  pollfd watched[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  char buffer[kMaxDatagram];
  for (;;) {
    const int ready = ::poll(watched, 2, kPollMs);
    if (ready < 0 && errno != EINTR) return;
    // Stop is checked before the socket, so a stop wins over a waiting datagram.
    if (watched[1].revents != 0) return;
    if (ready <= 0 || watched[0].revents == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // A datagram longer than 2048 bytes is cut to that length.
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
    if (got < 0) continue;
    handle(std::string(buffer, static_cast<std::size_t>(got)), ntohs(from.sin_port));
  }
}

void TestHub::handle(const std::string& text, int fromPort) {
  HubDatagram datagram;
  datagram.text = text;
  datagram.parsed = parseXplText(text);
  datagram.receivedAt = std::chrono::steady_clock::now();
  datagram.fromPort = fromPort;

  const XplText& parsed = datagram.parsed;
  const bool isHeartbeat = parsed.valid && strcasecmp(parsed.type.c_str(), "xpl-stat") == 0 &&
                           (startsWithIgnoreCase(parsed.schema, "hbeat.") ||
                            startsWithIgnoreCase(parsed.schema, "config."));
  const bool isGoodbye = isHeartbeat && endsWithIgnoreCase(parsed.schema, ".end");
  int clientPort = 0;
  if (isHeartbeat) {
    const std::string port = parsed.bodyValue("port");
    // A non-numeric port makes atoi return 0, so the sender is not learned.
    clientPort = port.empty() ? 0 : std::atoi(port.c_str());
  }

  std::vector<int> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(datagram);
    // Port 3865 is refused because forwarding to it would reach the hub itself. A client is added
    // before the targets are copied, so its first heartbeat is echoed back to it.
    if (clientPort > 0 && clientPort != kHubPort &&
        std::find(clients_.begin(), clients_.end(), clientPort) == clients_.end())
      clients_.push_back(clientPort);
    if (forwarding_) targets = clients_;
    // Removal comes after the copy, so the goodbye still reaches its sender and every other
    // client.
    if (isGoodbye) clients_.erase(std::remove(clients_.begin(), clients_.end(), clientPort), clients_.end());
  }

  // Sent outside the lock, so callers of received() are not held up by the sends.
  sendToClients(fd_, text, targets);
}

std::vector<HubDatagram> TestHub::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::size_t TestHub::receivedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void TestHub::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

std::vector<int> TestHub::clientPorts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

int TestHub::inject(const std::string& text) {
  const std::vector<int> targets = clientPorts();
  sendToClients(fd_, text, targets);
  // Counts the clients the text was sent to, not the sends that succeeded.
  return static_cast<int>(targets.size());
}

}  // namespace xpltest
