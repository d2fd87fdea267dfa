// growl_packet.h -- Growl UDP packets: the byte layouts, the encoder the
// daemon sends with and the decoder growl-listen and the tests read with.
//
// Header-only so that tools/growl-listen (which links only libxpl and
// Nettle) and the daemon share one description of the layout.
//
// Both packets are built in one 1500-byte buffer and end in a 16-byte MD5
// digest taken over the packet bytes before it, followed by the password
// (which itself is never sent).  Lengths are byte counts, big-endian on the
// wire; texts are copied byte for byte without any character-set handling.
#ifndef TARNWICK_GROWL_PACKET_H
#define TARNWICK_GROWL_PACKET_H

#include <arpa/inet.h>
#include <nettle/md5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "utf8.h"

namespace tarnwick::growl {

inline constexpr std::size_t kPacketSize = 1500;  // bytes: one Ethernet payload
inline constexpr std::size_t kDigestSize = 16;    // MD5
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint8_t kTypeRegistration = 0;
inline constexpr std::uint8_t kTypeNotification = 1;

// Notification flags, least significant bit first.  On a little-endian host
// all of it lands in the first flags byte; the encoder never sets anything,
// so both flags bytes are zero on the wire whatever the host.
struct growlnotflags_t {
  std::uint16_t sticky : 1;
  std::int16_t priority : 3;
  std::uint16_t reserved : 12;
};

// Fixed part of a registration packet; the 16-bit field is big-endian.
struct growlregpkt_t {
  std::uint8_t version;
  std::uint8_t type;
  std::uint16_t appnamelen;
  std::uint8_t numallnotifications;
  std::uint8_t numdefaultnotifications;
};

// Fixed part of a notification packet; the 16-bit fields are big-endian.
struct growlnotpkt_t {
  std::uint8_t version;
  std::uint8_t type;
  growlnotflags_t flags;
  std::uint16_t namelen;
  std::uint16_t titlelen;
  std::uint16_t descriptionlen;
  std::uint16_t appnamelen;
};

static_assert(sizeof(growlnotflags_t) == 2);
static_assert(sizeof(growlregpkt_t) == 6 && offsetof(growlregpkt_t, appnamelen) == 2 &&
              offsetof(growlregpkt_t, numallnotifications) == 4);
static_assert(sizeof(growlnotpkt_t) == 12 && offsetof(growlnotpkt_t, flags) == 2 &&
              offsetof(growlnotpkt_t, namelen) == 4 && offsetof(growlnotpkt_t, titlelen) == 6 &&
              offsetof(growlnotpkt_t, descriptionlen) == 8 &&
              offsetof(growlnotpkt_t, appnamelen) == 10);
static_assert(std::is_trivially_copyable_v<growlregpkt_t> &&
              std::is_trivially_copyable_v<growlnotpkt_t>);

// Registration: header, app name, one (length, name) entry, one default index.
inline constexpr std::size_t kRegistrationOverhead = sizeof(growlregpkt_t) + 2 + 1 + kDigestSize;
// Notification: header, then name, description, app name, digest.
inline constexpr std::size_t kNotificationOverhead = sizeof(growlnotpkt_t) + kDigestSize;
static_assert(kRegistrationOverhead == 25 && kNotificationOverhead == 28);

using PacketBuffer = std::array<std::uint8_t, kPacketSize>;

static_assert(kDigestSize == MD5_DIGEST_SIZE);

// Writes MD5(data, password) to `out`.  The context lives on the stack: a
// notification costs no heap allocation.  Always answers true; the result
// stays for callers that treat a digest as fallible.
inline bool computeDigest(std::span<const std::uint8_t> data, std::string_view password,
                          std::uint8_t* out) noexcept {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  if (!password.empty()) md5_update(&ctx, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()));
  md5_digest(&ctx, kDigestSize, out);
  return true;
}

namespace detail {
inline void putBig16(std::uint8_t* at, std::size_t value) noexcept {
  at[0] = static_cast<std::uint8_t>((value >> 8) & 0xff);
  at[1] = static_cast<std::uint8_t>(value & 0xff);
}
inline std::size_t getBig16(const std::uint8_t* at) noexcept {
  return (static_cast<std::size_t>(at[0]) << 8) | at[1];
}
inline std::uint8_t* putText(std::uint8_t* at, std::string_view text) noexcept {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
}  // namespace detail

// Outcome of building a packet.
enum class BuildStatus {
  kOk,          // built as asked
  kShortened,   // built, with the description cut to fit the buffer
  kNoRoom,      // refused: the names alone do not fit (or leave no room for the text)
  kDigestFailed // refused: the checksum could not be computed
};

struct BuildResult {
  BuildStatus status = BuildStatus::kNoRoom;
  std::size_t length = 0;       // bytes to send (0 when refused)
  std::size_t textLength = 0;   // description bytes actually carried
};

// Builds a registration packet announcing `appname` with the one
// notification type `notename`, enabled by default.  Never writes past
// `data`; refuses (kNoRoom) when 25 + A + N exceeds the buffer.
inline BuildResult buildRegistration(PacketBuffer& data, std::string_view appname,
                                     std::string_view notename, std::string_view password) noexcept {
  BuildResult result;
  if (appname.size() + notename.size() > kPacketSize - kRegistrationOverhead) return result;
  data.fill(0);

  growlregpkt_t header{};
  header.version = kProtocolVersion;
  header.type = kTypeRegistration;
  header.appnamelen = htons(static_cast<std::uint16_t>(appname.size()));
  header.numallnotifications = 1;
  header.numdefaultnotifications = 1;
  std::memcpy(data.data(), &header, sizeof header);

  std::uint8_t* at = data.data() + sizeof header;
  at = detail::putText(at, appname);
  detail::putBig16(at, notename.size());
  at = detail::putText(at + 2, notename);
  *at++ = 0;  // index of the default notification: the first and only one

  const auto bodyLength = static_cast<std::size_t>(at - data.data());
  if (!computeDigest({data.data(), bodyLength}, password, at)) {
    result.status = BuildStatus::kDigestFailed;
    return result;
  }
  result.status = BuildStatus::kOk;
  result.length = bodyLength + kDigestSize;
  return result;
}

// Builds a notification packet with an empty title and `text` as its
// description.  A text too long for the buffer is cut at a UTF-8 boundary
// (kShortened); when the names alone do not fit, or a non-empty text would
// be cut to nothing, the packet is refused (kNoRoom).  Never writes past
// `data`.
inline BuildResult buildNotification(PacketBuffer& data, std::string_view appname,
                                     std::string_view notename, std::string_view password,
                                     std::string_view text) noexcept {
  BuildResult result;
  if (appname.size() + notename.size() > kPacketSize - kNotificationOverhead) return result;
  const std::size_t room = kPacketSize - kNotificationOverhead - appname.size() - notename.size();
  const std::size_t kept = support::utf8Prefix(text, room);
  if (kept == 0 && !text.empty()) return result;
  const bool shortened = kept < text.size();
  text = text.substr(0, kept);
  data.fill(0);

  growlnotpkt_t header{};
  header.version = kProtocolVersion;
  header.type = kTypeNotification;
  header.flags.sticky = 0;
  header.flags.priority = 0;
  header.namelen = htons(static_cast<std::uint16_t>(notename.size()));
  header.titlelen = 0;
  header.descriptionlen = htons(static_cast<std::uint16_t>(text.size()));
  header.appnamelen = htons(static_cast<std::uint16_t>(appname.size()));
  std::memcpy(data.data(), &header, sizeof header);

  std::uint8_t* at = data.data() + sizeof header;
  at = detail::putText(at, notename);
  at = detail::putText(at, text);
  at = detail::putText(at, appname);

  const auto bodyLength = static_cast<std::size_t>(at - data.data());
  if (!computeDigest({data.data(), bodyLength}, password, at)) {
    result.status = BuildStatus::kDigestFailed;
    return result;
  }
  result.status = shortened ? BuildStatus::kShortened : BuildStatus::kOk;
  result.length = bodyLength + kDigestSize;
  result.textLength = kept;
  return result;
}

// A packet read back.  The views point into the datagram given to
// decodePacket and live as long as it does.
struct DecodedPacket {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::string_view appname;
  // Registration: the first notification name and the counts.  Notification:
  // the notification name.
  std::string_view notename;
  int notificationCount = 0;
  int defaultCount = 0;
  // Notification only.
  std::uint16_t flags = 0;  // both flags bytes, first byte high
  std::string_view title;
  std::string_view description;
  std::size_t length = 0;   // bytes up to the end of the digest
  bool checksumOk = false;
};

// Reads a registration or notification packet.  Answers nothing when the
// datagram is not one of the two kinds or its lengths overrun it.  Bytes
// after the digest are ignored.  Only `password` decides checksumOk.
inline std::optional<DecodedPacket> decodePacket(std::span<const std::uint8_t> datagram,
                                                 std::string_view password) noexcept {
  DecodedPacket packet;
  const std::uint8_t* const base = datagram.data();
  const std::size_t size = datagram.size();
  std::size_t at = 0;
  // Takes `count` bytes at `at` as a text; false when they run past the end.
  auto take = [&](std::size_t count, std::string_view& out) {
    if (count > size - at) return false;
    out = std::string_view(reinterpret_cast<const char*>(base + at), count);
    at += count;
    return true;
  };
  auto take16 = [&](std::size_t& out) {
    if (size - at < 2) return false;
    out = detail::getBig16(base + at);
    at += 2;
    return true;
  };

  if (size < 2) return std::nullopt;
  packet.version = base[0];
  packet.type = base[1];
  if (packet.type == kTypeRegistration) {
    if (size < sizeof(growlregpkt_t)) return std::nullopt;
    const std::size_t appLength = detail::getBig16(base + 2);
    packet.notificationCount = base[4];
    packet.defaultCount = base[5];
    at = sizeof(growlregpkt_t);
    if (!take(appLength, packet.appname)) return std::nullopt;
    for (int i = 0; i < packet.notificationCount; ++i) {
      std::size_t nameLength = 0;
      std::string_view name;
      if (!take16(nameLength) || !take(nameLength, name)) return std::nullopt;
      if (i == 0) packet.notename = name;
    }
    std::string_view defaults;
    if (!take(static_cast<std::size_t>(packet.defaultCount), defaults)) return std::nullopt;
  } else if (packet.type == kTypeNotification) {
    if (size < sizeof(growlnotpkt_t)) return std::nullopt;
    packet.flags = static_cast<std::uint16_t>(detail::getBig16(base + 2));
    const std::size_t nameLength = detail::getBig16(base + 4);
    const std::size_t titleLength = detail::getBig16(base + 6);
    const std::size_t descriptionLength = detail::getBig16(base + 8);
    const std::size_t appLength = detail::getBig16(base + 10);
    at = sizeof(growlnotpkt_t);
    if (!take(nameLength, packet.notename) || !take(titleLength, packet.title) ||
        !take(descriptionLength, packet.description) || !take(appLength, packet.appname))
      return std::nullopt;
  } else {
    return std::nullopt;
  }

  if (size - at < kDigestSize) return std::nullopt;
  std::array<std::uint8_t, kDigestSize> expected{};
  packet.checksumOk = computeDigest({base, at}, password, expected.data()) &&
                      std::memcmp(expected.data(), base + at, kDigestSize) == 0;
  packet.length = at + kDigestSize;
  return packet;
}

}  // namespace tarnwick::growl

#endif  // TARNWICK_GROWL_PACKET_H
