// bench_util.h -- small pieces the measurement programs share
// (e2e_driver, relay_driver, bare_relay).
#ifndef TARNWICK_BENCH_UTIL_H
#define TARNWICK_BENCH_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <optional>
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
