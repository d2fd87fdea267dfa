// growl-listen -- receives Growl UDP packets and prints one line per
// datagram: what kind it is, the application, the notification name, the
// description and whether the MD5 checksum matches the password.  With
// --gntp it also takes GNTP/1.0 requests over TCP, prints one line per
// REGISTER or NOTIFY with its key hash checked, and answers each.  At its
// end, one line on standard error counts the datagrams read and those the
// kernel dropped at the socket because its receive buffer was full, so that
// a sender's count can be reconciled with what arrived.
//
// The packet layout and the GNTP text form are the ones the tarnwick daemon
// writes (common/growl_packet.h, common/gntp_message.h), so the two
// cannot drift apart.
#include <arpa/inet.h>
#include <getopt.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "command_line.h"
#include "gntp_message.h"
#include "json_string.h"
#include "growl_packet.h"
#include "library_log.h"
#include "log.h"
#include "stop_pipe.h"
#include "unique_fd.h"

namespace {

constexpr const char* kTool = "growl-listen";
constexpr support::Logger kLog{kTool};
constexpr std::uint16_t kDefaultPort = 9887;
constexpr std::size_t kDatagramMax = 65536;  // the largest UDP payload, so nothing is cut
// A GNTP request may hold this many bytes and take this long to arrive.
constexpr std::size_t kGntpRequestMax = 64 * 1024;
constexpr long long kGntpRequestMs = 5000;
// Connections served at once; one more is closed at once.
constexpr std::size_t kGntpConnectionsMax = 32;

constexpr const char* kHelp =
    "usage: growl-listen [options]\n"
    "\n"
    "Receives Growl UDP registration and notification packets and prints one\n"
    "line per datagram, with the checksum checked against the password; with\n"
    "--gntp also one line per GNTP/1.0 REGISTER or NOTIFY, key hash checked.\n"
    "\n"
    "  -p, --port PORT       UDP port to listen on (default 9887)\n"
    "  -b, --bind ADDRESS    IPv4 address to bind (default 0.0.0.0, all; 127.0.0.1:\n"
    "                        this host only)\n"
    "  -P, --password TEXT   Growl password for the checksum and the GNTP key hash\n"
    "                        (default empty; with -P, GNTP requests whose key hash\n"
    "                        is missing or wrong are answered -ERROR 400)\n"
    "  -g, --gntp            also take GNTP/1.0 requests over TCP\n"
    "      --gntp-port PORT  TCP port for --gntp (default 23053)\n"
    "  -j, --json            one JSON object per line instead of text\n"
    "  -n, --count N         stop after N printed lines (datagrams, GNTP requests)\n"
    "      --timeout SECONDS  stop after this many seconds (fractions allowed)\n"
    "  -h, --help            show this text\n"
    "      --version         show the version\n"
    "\n"
    "It speaks no xPL, so it takes no --interface: -b chooses where it listens.\n"
    "\n"
    "Exit status: 0 after --count, --timeout, SIGINT or SIGTERM, 1 for a bad\n"
    "command line, 2 when it cannot listen (the port taken, the -b address not\n"
    "on this host) or a socket fails.\n";

struct Options {
  std::uint16_t port = kDefaultPort;
  in_addr bindAddress{htonl(INADDR_ANY)};
  std::string password;
  bool passwordGiven = false;
  bool gntp = false;
  std::uint16_t gntpPort = tarnwick::gntp::kPort;
  bool json = false;
  long count = -1;       // datagrams; -1: no limit
  double timeout = -1;   // seconds; -1: no limit
};

constexpr long kMaxCount = 1000000000L;
constexpr double kMaxSeconds = 31536000.0;  // one year

[[noreturn]] void usageError(const std::string& reason) { support::usageError(kTool, reason); }

// A port number 1..65535.
std::uint16_t portOption(const char* name, const char* text) {
  long number = 0;
  if (!support::parseNumber(text, 1, 65535, &number))
    usageError(std::string(name) + " wants a port number from 1 to 65535, not " + support::shown(text));
  return static_cast<std::uint16_t>(number);
}

Options parseOptions(int argc, char** argv) {
  static const option kLong[] = {{"port", required_argument, nullptr, 'p'},
                                 {"bind", required_argument, nullptr, 'b'},
                                 {"password", required_argument, nullptr, 'P'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"gntp", no_argument, nullptr, 'g'},
                                 {"gntp-port", required_argument, nullptr, 'G'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  // The xPL programs' switches have no meaning here: said so, rather than
  // only that they are unknown (getopt would name "-interface" by its "-i").
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view given = argv[i];
    if (given == "-interface" || given == "--interface" || given.starts_with("--interface=") ||
        given == "-xpldebug" || given == "--xpldebug")
      usageError("unknown option " + support::shown(given) +
                 ": growl-listen speaks no xPL; -b chooses where it listens");
  }
  Options options;
  opterr = 0;  // one line of our own instead of getopt's
  int opt;
  // -t is the trigger of xpl-send; here it stays what it was, --timeout,
  // for the scripts that use it.
  while ((opt = getopt_long(argc, argv, ":p:b:P:jgn:t:h", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'p':
        options.port = portOption("--port", optarg);
        break;
      case 'b':
        if (inet_pton(AF_INET, optarg, &options.bindAddress) != 1)
          usageError("--bind wants an IPv4 address, not " + support::shown(optarg));
        break;
      case 'P':
        options.password = optarg;
        options.passwordGiven = true;
        break;
      case 'g':
        options.gntp = true;
        break;
      case 'G':
        options.gntpPort = portOption("--gntp-port", optarg);
        break;
      case 'j':
        options.json = true;
        break;
      case 'n':
        if (!support::parseNumber(optarg, 1, kMaxCount, &options.count))
          usageError("--count wants a whole number from 1 up, not " + support::shown(optarg));
        break;
      case 't':
        if (!support::parseSeconds(optarg, kMaxSeconds, &options.timeout))
          usageError("--timeout wants a number of seconds above 0, not " + support::shown(optarg));
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        std::exit(support::kExitOk);
      case 'V':
        support::printVersion(kTool);
        std::exit(support::kExitOk);
      default:
        support::optionError(kTool, opt, argv, kLong);
    }
  }
  if (optind < argc) usageError("unexpected argument " + support::shown(argv[optind]));
  return options;
}

std::string addressText(const sockaddr_in& from) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
}

// One output line, readable ("kind name=value ...") or JSON.
class Line {
 public:
  Line(const char* kind, bool json) : json_(json) {
    if (json) {
      text_ = "{\"kind\":\"";
      text_ += kind;
      text_ += '"';
    } else {
      text_ = kind;
    }
  }
  void field(const char* name, std::string_view value) {
    name_(name);
    // One line guaranteed: valid UTF-8 is copied, any other byte escaped
    // (\u00XX in JSON, a Latin-1 reading, or \xXX in text).
    support::appendQuoted(text_, value, json_ ? support::kJsonKeptUtf8 : support::kQuotedKeptUtf8);
  }
  // A fixed word: quoted in JSON, bare in text ("checksum=ok").
  void word(const char* name, std::string_view value) {
    if (json_) return field(name, value);
    name_(name);
    text_ += value;
  }
  void number(const char* name, unsigned long value) {
    name_(name);
    text_ += std::to_string(value);
  }
  std::string finish() {
    if (json_) text_ += '}';
    text_ += '\n';
    return text_;
  }

 private:
  void name_(const char* name) {
    text_ += json_ ? ",\"" : " ";
    text_ += name;
    text_ += json_ ? "\":" : "=";
  }
  bool json_;
  std::string text_;
};

std::string describe(const std::uint8_t* bytes, std::size_t size, const sockaddr_in& from,
                     const Options& options) {
  const auto packet = tarnwick::growl::decodePacket({bytes, size}, options.password);
  const char* kind = !packet ? "invalid"
                     : packet->type == tarnwick::growl::kTypeRegistration ? "registration"
                                                                           : "notification";
  Line line(kind, options.json);
  line.word("from", addressText(from));
  if (packet) {
    line.field("app", packet->appname);
    line.field("name", packet->notename);
    if (packet->type == tarnwick::growl::kTypeRegistration) {
      line.number("notifications", static_cast<unsigned long>(packet->notificationCount));
      line.number("defaults", static_cast<unsigned long>(packet->defaultCount));
    } else {
      line.field("title", packet->title);
      line.field("description", packet->description);
      line.number("flags", packet->flags);
    }
  }
  line.number("bytes", size);
  if (packet) line.word("checksum", packet->checksumOk ? "ok" : "BAD");
  return line.finish();
}

// ---------------------------------------------------------------------------
// GNTP over TCP: one request per connection, answered, then closed.
// ---------------------------------------------------------------------------

namespace gntp = tarnwick::gntp;

struct GntpConnection {
  support::Fd fd;
  sockaddr_in from{};
  std::string received;
  long long startedMs = 0;
};

std::string errorAnswer(int code, std::string_view description) {
  std::string answer = "GNTP/1.0 -ERROR NONE\r\nError-Code: " + std::to_string(code) + "\r\nError-Description: ";
  answer += description;
  answer += "\r\n\r\n";
  return answer;
}

// Best effort: the answer is small and the connection fresh, so one send
// normally takes all of it; a peer that is gone is not waited for.
void answer(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

std::string invalidLine(const GntpConnection& connection, std::string_view reason, const Options& options) {
  Line line("gntp-invalid", options.json);
  line.word("from", addressText(connection.from));
  line.field("reason", reason);
  line.number("bytes", connection.received.size());
  return line.finish();
}

// The line for a complete request and the answer it gets.
std::string describeRequest(const GntpConnection& connection, const gntp::Request& request,
                            const Options& options, std::string& reply) {
  const gntp::HashCheck hash = gntp::checkKeyHash(request.keyHash, options.password);
  const bool registering = support::equalsIgnoringCase(request.type, "REGISTER");
  const bool notifying = support::equalsIgnoringCase(request.type, "NOTIFY");
  if (!registering && !notifying) {
    reply = errorAnswer(300, "only REGISTER and NOTIFY are taken here");
    return invalidLine(connection, "unsupported request type " + std::string(request.type), options);
  }
  if (!support::equalsIgnoringCase(request.encryption, "NONE")) {
    reply = errorAnswer(300, "encryption is not supported");
    return invalidLine(connection, "encrypted request", options);
  }
  Line line(registering ? "gntp-register" : "gntp-notify", options.json);
  line.word("from", addressText(connection.from));
  line.field("app", gntp::headerValue(request.headers, "Application-Name"));
  if (registering) {
    line.number("notifications", request.notifications.size());
    std::string names;
    for (const auto& block : request.notifications) {
      if (!names.empty()) names += ',';
      names += gntp::headerValue(block, "Notification-Name");
    }
    line.field("names", names);
  } else {
    line.field("name", gntp::headerValue(request.headers, "Notification-Name"));
    line.field("title", gntp::headerValue(request.headers, "Notification-Title"));
    const std::string_view text = gntp::headerValue(request.headers, "Notification-Text");
    if (!text.empty()) line.field("text", text);
  }
  line.word("hash", gntp::hashCheckWord(hash));
  if (options.passwordGiven && hash != gntp::HashCheck::kOk)
    reply = errorAnswer(400, hash == gntp::HashCheck::kNone ? "a key hash is required" : "the key hash is wrong");
  else
    reply = std::string("GNTP/1.0 -OK NONE\r\nResponse-Action: ") + std::string(request.type) + "\r\n\r\n";
  return line.finish();
}

// Reads what is there; answers the line to print when the request is done
// with (complete, malformed, too large or cut short), else "".  `done` is
// set when the connection is to be closed.
std::string serveConnection(GntpConnection& connection, const Options& options, bool& done) {
  done = false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = recv(connection.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      done = true;
      return invalidLine(connection, std::string("read error: ") + std::strerror(errno), options);
    }
    if (got == 0) {
      done = true;
      gntp::Request request;
      if (gntp::parseRequest(connection.received, request).status == gntp::ParseStatus::kComplete) break;
      return connection.received.empty() ? "" : invalidLine(connection, "connection closed mid-request", options);
    }
    connection.received.append(chunk, static_cast<std::size_t>(got));
    if (connection.received.size() > kGntpRequestMax) {
      done = true;
      answer(connection.fd.get(), errorAnswer(300, "request too large"));
      return invalidLine(connection, "request larger than 64 KiB", options);
    }
  }
  gntp::Request request;
  const gntp::ParseResult parsed = gntp::parseRequest(connection.received, request);
  if (parsed.status == gntp::ParseStatus::kIncomplete) return "";
  done = true;
  if (parsed.status == gntp::ParseStatus::kMalformed) {
    answer(connection.fd.get(), errorAnswer(300, parsed.reason));
    return invalidLine(connection, parsed.reason, options);
  }
  std::string reply;
  std::string line = describeRequest(connection, request, options, reply);
  answer(connection.fd.get(), reply);
  return line;
}

// A socket of `type` bound to `port` on the chosen address, address reuse
// on, listening when `listens`; invalid with errno when it cannot be had.
support::Fd boundSocket(int type, bool listens, std::uint16_t port, const Options& options) {
  support::Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int one = 1;
  // UDP: shares the port with other listeners on the host; each gets every broadcast.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr = options.bindAddress;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      (listens && listen(fd.get(), 16) != 0)) {
    fd.reset();  // keeps errno
  }
  return fd;
}

// What a line about a failed bind adds: the way out of the two failures a
// first run meets.
const char* bindHint(int failure) {
  if (failure == EADDRNOTAVAIL) return " (no interface of this host has that address; `ip -brief address` lists them)";
  if (failure == EADDRINUSE) return " (another program listens there; -p or --gntp-port picks another port)";
  return "";
}

// Datagrams the kernel dropped at the UDP socket, its receive buffer full.
// SO_RXQ_OVFL hands the socket's running count with each datagram read
// (when not 0); SO_MEMINFO reads it at any time, which counts the drops
// after the last datagram read too.
class SocketDrops {
 public:
  // Asks for the count with every datagram; false when the kernel refuses.
  static bool enable(int fd) {
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0;
  }
  // Takes the count from the control data of a datagram just read.
  void take(msghdr& message) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
      if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SO_RXQ_OVFL) continue;
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(part), sizeof count);
      seen_ = std::max(seen_, count);
    }
  }
  // The count now: the later of the last one seen and the socket's own.
  [[nodiscard]] std::uint32_t now(int fd) const {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 && length > SK_MEMINFO_DROPS * sizeof memory[0])
      return std::max(seen_, memory[SK_MEMINFO_DROPS]);
    return seen_;
  }

 private:
  std::uint32_t seen_ = 0;
};

// The address and port a socket was asked for, for lines about it.
std::string shownAddress(const Options& options, std::uint16_t port) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &options.bindAddress, address, sizeof address);
  return std::string(address) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  support::routeLibraryLines(kLog);
  const Options options = parseOptions(argc, argv);

  // SIGTERM and SIGINT make the stop pipe readable, which ends the loop: a
  // signal arriving just before poll still wakes it.
  support::StopPipe stop;
  if (!stop.open()) {
    kLog.error("cannot catch SIGTERM and SIGINT (stop pipe): %s", std::strerror(errno));
    return support::kExitFailure;
  }

  const support::Fd udp = boundSocket(SOCK_DGRAM, false, options.port, options);
  if (!udp.valid()) {
    const int failure = errno;
    kLog.error("cannot listen for Growl datagrams on UDP %s: %s%s", shownAddress(options, options.port).c_str(),
               std::strerror(failure), bindHint(failure));
    return support::kExitFailure;
  }
  const int fd = udp.get();
  SocketDrops socketDrops;
  if (!SocketDrops::enable(fd)) kLog.warning("cannot count what the socket drops (SO_RXQ_OVFL): %s", std::strerror(errno));
  unsigned long long datagrams = 0;

  support::Fd listener;
  if (options.gntp) {
    listener = boundSocket(SOCK_STREAM | SOCK_NONBLOCK, true, options.gntpPort, options);
    if (!listener.valid()) {
      const int failure = errno;
      kLog.error("cannot listen for GNTP requests on TCP %s: %s%s", shownAddress(options, options.gntpPort).c_str(),
                 std::strerror(failure), bindHint(failure));
      return support::kExitFailure;
    }
  }
  const int listenFd = listener.get();
  std::vector<GntpConnection> connections;
  const auto closeConnection = [&](std::size_t index) {
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
  };

  std::vector<std::uint8_t> buffer(kDatagramMax);
  const long long deadline = options.timeout > 0 ? support::nowMs() + std::llround(options.timeout * 1000) : -1;
  long received = 0;
  const auto print = [&](const std::string& line) {
    if (line.empty() || (options.count >= 0 && received >= options.count)) return;
    std::fputs(line.c_str(), stdout);
    ++received;
  };
  std::vector<pollfd> entries;
  for (;;) {
    if (options.count >= 0 && received >= options.count) break;
    int wait = -1;
    if (deadline >= 0) {
      const long long left = deadline - support::nowMs();
      if (left <= 0) break;
      wait = static_cast<int>(left > 1000 ? 1000 : left);
    }
    // Connections past their time are answered and closed first.
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (support::nowMs() - connections[i].startedMs < kGntpRequestMs) continue;
      answer(connections[i].fd.get(), errorAnswer(200, "the request did not arrive within 5 s"));
      print(invalidLine(connections[i], "timed out", options));
      closeConnection(i);
    }
    if (!connections.empty() && (wait < 0 || wait > 500)) wait = 500;

    entries.assign({pollfd{fd, POLLIN, 0}});
    if (listenFd >= 0) entries.push_back(pollfd{listenFd, POLLIN, 0});
    for (const GntpConnection& connection : connections) entries.push_back(pollfd{connection.fd.get(), POLLIN, 0});
    entries.push_back(pollfd{stop.readFd(), POLLIN, 0});
    const int ready = poll(entries.data(), entries.size(), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kLog.error("cannot wait for datagrams and requests (poll): %s", std::strerror(errno));
      return support::kExitFailure;
    }
    if (ready == 0) continue;
    if (entries.back().revents != 0) break;

    // Connections first (their entries match the vector as it was polled).
    const std::size_t firstConnection = listenFd >= 0 ? 2 : 1;
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (entries[firstConnection + i].revents == 0) continue;
      bool done = false;
      print(serveConnection(connections[i], options, done));
      if (done) closeConnection(i);
    }
    if (listenFd >= 0 && (entries[1].revents & POLLIN) != 0) {
      for (;;) {
        GntpConnection connection;
        socklen_t fromLength = sizeof connection.from;
        connection.fd.reset(accept4(listenFd, reinterpret_cast<sockaddr*>(&connection.from), &fromLength,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.fd.valid()) break;
        if (connections.size() >= kGntpConnectionsMax) {
          answer(connection.fd.get(), errorAnswer(500, "too many connections"));
          continue;  // closed as `connection` goes
        }
        connection.startedMs = support::nowMs();
        connections.push_back(std::move(connection));
      }
    }
    if ((entries[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      kLog.error("cannot read a Growl datagram (recvfrom): %s", std::strerror(errno));
      return support::kExitFailure;

      kLog.error("cannot read a Growl datagram (recvmsg): %s", std::strerror(errno));
      return 1;
    }
    ++datagrams;
    socketDrops.take(message);
    print(describe(buffer.data(), static_cast<std::size_t>(size), from, options));
  }
  kLog.line("datagrams read: %llu; dropped by the socket: %u", datagrams, socketDrops.now(fd));
  return 0;  // the descriptors close as their owners go
}
