// bench_util.h -- small pieces the measurement programs share
// (e2e_driver, relay_driver, bare_relay).
#ifndef TARNWICK_BENCH_UTIL_H
#define TARNWICK_BENCH_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace benchutil {

// A whole decimal number in [low, high] written as the whole text (digits,
// with an optional minus sign); nullopt for anything else.
inline std::optional<long> boundedNumber(std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// A number argument in [low, high]; anything else calls `usage(what)`, the
// driver's usage line, which ends the program.
template <typename Usage>
long numberArg(const char* text, long low, long high, const char* what, Usage usage) {
  const std::optional<long> value = boundedNumber(text, low, high);
  if (!value) {
    usage(what);
    std::exit(1);  // not reached: usage exits
  }
  return *value;
}

// The envelope of a broadcast message of `type` from `source`, up to its
// schema line.
inline std::string xplHeader(const char* type, const std::string& source) {
  return std::string(type) + "\n{\nhop=1\nsource=" + source + "\ntarget=*\n}\n";
}

// Asks for `bytes` of receive buffer: SO_RCVBUFFORCE where permitted (root
// in the private namespace), else as much as SO_RCVBUF allows.
inline void enlargeReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// A UDP socket bound to `port` on every address (0: any free port), with
// `receiveBytes` of receive buffer when above 0 and address reuse when
// `reuse`; -1 when it cannot be had.
inline int boundUdpSocket(std::uint16_t port, int receiveBytes, bool reuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receiveBytes > 0) enlargeReceiveBuffer(fd, receiveBytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// 127.0.0.1:port.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

}  // namespace benchutil

#endif  // TARNWICK_BENCH_UTIL_H
