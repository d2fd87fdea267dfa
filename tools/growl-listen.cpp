// growl-listen -- receives Growl UDP packets and prints one line per
// datagram: what kind it is, the application, the notification name, the
// description and whether the MD5 checksum matches the password.
//
// The packet layout is the one the tarnwick daemon encodes with
// (gateway/growl_packet.h), so the two cannot drift apart.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "../gateway/growl_packet.h"

namespace {

constexpr std::uint16_t kDefaultPort = 9887;
constexpr std::size_t kDatagramMax = 65536;  // the largest UDP payload, so nothing is cut

constexpr const char* kHelp =
    "usage: growl-listen [options]\n"
    "Receives Growl UDP registration and notification packets and prints one\n"
    "line per datagram, with the checksum checked against the password.\n"
    "\n"
    "  -p, --port PORT       UDP port to listen on (default 9887)\n"
    "  -b, --bind ADDRESS    IPv4 address to bind (default 0.0.0.0, all)\n"
    "  -P, --password TEXT   Growl password for the checksum (default empty)\n"
    "  -j, --json            one JSON object per line instead of text\n"
    "  -n, --count N         stop after N datagrams\n"
    "  -t, --timeout SEC     stop after SEC seconds\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 after -n/-t or SIGTERM/SIGINT, 1 on bad usage or a socket error.\n";

struct Options {
  std::uint16_t port = kDefaultPort;
  in_addr bindAddress{htonl(INADDR_ANY)};
  std::string password;
  bool json = false;
  long count = -1;    // datagrams; -1: no limit
  long timeout = -1;  // seconds; -1: no limit
};

volatile std::sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

[[noreturn]] void usageError(const std::string& reason) {
  std::fprintf(stderr, "growl-listen: %s (see growl-listen --help)\n", reason.c_str());
  std::exit(1);
}

bool parseNumber(const char* text, long low, long high, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

Options parseOptions(int argc, char** argv) {
  static const option kLong[] = {{"port", required_argument, nullptr, 'p'},
                                 {"bind", required_argument, nullptr, 'b'},
                                 {"password", required_argument, nullptr, 'P'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"count", required_argument, nullptr, 'n'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;  // one line of our own instead of getopt's
  int opt;
  while ((opt = getopt_long(argc, argv, ":p:b:P:jn:t:h", kLong, nullptr)) != -1) {
    long number = 0;
    switch (opt) {
      case 'p':
        if (!parseNumber(optarg, 1, 65535, number)) usageError(std::string("bad port '") + optarg + "'");
        options.port = static_cast<std::uint16_t>(number);
        break;
      case 'b':
        if (inet_pton(AF_INET, optarg, &options.bindAddress) != 1)
          usageError(std::string("bad IPv4 address '") + optarg + "'");
        break;
      case 'P':
        options.password = optarg;
        break;
      case 'j':
        options.json = true;
        break;
      case 'n':
        if (!parseNumber(optarg, 1, 1000000000L, options.count))
          usageError(std::string("bad count '") + optarg + "'");
        break;
      case 't':
        if (!parseNumber(optarg, 1, 1000000000L, options.timeout))
          usageError(std::string("bad timeout '") + optarg + "'");
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        std::exit(0);
      case ':':
        usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        usageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) usageError(std::string("unexpected argument '") + argv[optind] + "'");
  return options;
}

// Appends `text` as the inside of a quoted string, one line guaranteed:
// quote, backslash and control bytes are escaped; valid UTF-8 is copied;
// any other byte becomes \u00XX in JSON (a Latin-1 reading) or \xXX in text.
void appendQuoted(std::string& out, std::string_view text, bool json) {
  char escape[16];
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", byte);
      out += escape;
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      // Length of a well-formed UTF-8 sequence starting here, 0 if none.
      std::size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte < 0xE0 ? 2 : 0;
      if (byte > 0xF4) length = 0;
      if (length > text.size() - i) length = 0;
      for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
      if (length >= 3) {
        // Overlong forms and surrogates are not UTF-8.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second >= 0xA0) ||
            (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second >= 0x90))
          length = 0;
      }
      if (length == 0) {
        std::snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", byte);
        out += escape;
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  out += '"';
}

std::string describe(const std::uint8_t* bytes, std::size_t size, const sockaddr_in& from,
                     const Options& options) {
  char fromText[INET_ADDRSTRLEN + 8] = "?";
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  std::snprintf(fromText, sizeof fromText, "%s:%u", address, ntohs(from.sin_port));

  const auto packet = tarnwick::growl::decodePacket({bytes, size}, options.password);
  const bool json = options.json;
  std::string line;
  auto field = [&](const char* name, std::string_view value) {
    if (json) {
      line += ",\"";
      line += name;
      line += "\":";
    } else {
      line += ' ';
      line += name;
      line += '=';
    }
    appendQuoted(line, value, json);
  };
  // A fixed word: quoted in JSON, bare in text ("checksum=ok").
  auto word = [&](const char* name, const char* value) {
    if (json) return field(name, value);
    line += ' ';
    line += name;
    line += '=';
    line += value;
  };
  auto number = [&](const char* name, unsigned long value) {
    line += json ? ",\"" : " ";
    line += name;
    line += json ? "\":" : "=";
    line += std::to_string(value);
  };

  const char* kind = !packet ? "invalid"
                     : packet->type == tarnwick::growl::kTypeRegistration ? "registration"
                                                                           : "notification";
  if (json) {
    line = "{\"kind\":\"";
    line += kind;
    line += '"';
  } else {
    line = kind;
  }
  word("from", fromText);
  if (packet) {
    field("app", packet->appname);
    field("name", packet->notename);
    if (packet->type == tarnwick::growl::kTypeRegistration) {
      number("notifications", static_cast<unsigned long>(packet->notificationCount));
      number("defaults", static_cast<unsigned long>(packet->defaultCount));
    } else {
      field("title", packet->title);
      field("description", packet->description);
      number("flags", packet->flags);
    }
  }
  number("bytes", size);
  if (packet) word("checksum", packet->checksumOk ? "ok" : "BAD");
  if (json) line += '}';
  line += '\n';
  return line;
}

long long nowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = parseOptions(argc, argv);

  struct sigaction stop{};
  stop.sa_handler = onStop;  // no SA_RESTART: poll must return to see the flag
  sigfillset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("growl-listen: socket");
    return 1;
  }
  const int one = 1;
  // Shares the port with other listeners on the host; each gets every broadcast.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  local.sin_addr = options.bindAddress;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("growl-listen: bind");
    close(fd);
    return 1;
  }

  std::vector<std::uint8_t> buffer(kDatagramMax);
  const long long deadline = options.timeout > 0 ? nowMilliseconds() + options.timeout * 1000 : -1;
  long received = 0;
  while (stopRequested == 0 && (options.count < 0 || received < options.count)) {
    int wait = -1;
    if (deadline >= 0) {
      const long long left = deadline - nowMilliseconds();
      if (left <= 0) break;
      wait = static_cast<int>(left > 1000 ? 1000 : left);
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("growl-listen: poll");
      close(fd);
      return 1;
    }
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::perror("growl-listen: recvfrom");
      close(fd);
      return 1;
    }
    const std::string line = describe(buffer.data(), static_cast<std::size_t>(size), from, options);
    std::fputs(line.c_str(), stdout);
    ++received;
  }
  close(fd);
  return 0;
}
