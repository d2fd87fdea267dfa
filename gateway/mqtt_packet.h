// mqtt_packet.h -- the MQTT 3.1.1 packets the MQTT receiver kind writes and
// reads: CONNECT, PUBLISH, SUBSCRIBE, PINGREQ and DISCONNECT out; CONNACK,
// PUBLISH, PUBACK, SUBACK and PINGRESP in.  Pure functions over bytes, no
// I/O, so that every reading can be tested and fuzzed alone.
//
// The reading side is written for a peer we do not trust: a packet's size
// is judged from its fixed header, before its body is awaited, so a peer
// announcing 256 MiB costs nothing; every length inside a body is checked
// against the body.
#ifndef TARNWICK_MQTT_PACKET_H
#define TARNWICK_MQTT_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::mqtt {

// Control packet types (the high nibble of the first byte).
enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the fixed header can announce.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

// What CONNECT carries.  `password` is sent only with a user (MQTT 3.1.1
// allows no password without a user name).
struct ConnectRequest {
  std::string_view clientId;
  std::string_view willTopic;  // empty: no will
  std::string_view willMessage;
  bool willRetain = false;
  int willQos = 0;
  std::string_view user;                     // empty: no user name
  std::optional<std::string_view> password;  // with a user only
  int keepAliveSeconds = 0;
  bool cleanSession = true;
};

// Each appends one whole packet to `out`.  Texts are written as they are:
// the callers hand over valid UTF-8 topics without wildcards, and no text
// longer than 65535 bytes (payloads excepted).
void appendConnect(std::string& out, const ConnectRequest& request);
// `id` is written for QoS 1 and 2 only.
void appendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos, bool retain,
                   std::uint16_t id);
void appendSubscribe(std::string& out, std::uint16_t id, std::string_view filter, int qos);
void appendPingreq(std::string& out);
void appendDisconnect(std::string& out);

// The first packet at the start of `bytes`.
struct Frame {
  enum class Status {
    kComplete,    // header, bodyOffset and size describe the whole packet
    kIncomplete,  // more bytes are needed (none of the judgments below failed yet)
    kMalformed,   // a remaining length of more than four bytes
    kTooLarge,    // the packet announces more than the limit (size holds the announced size)
  };
  Status status = Status::kIncomplete;
  std::uint8_t header = 0;     // the first byte
  std::size_t bodyOffset = 0;  // where the variable header starts
  std::size_t size = 0;        // the whole packet, fixed header included

  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  std::string_view body(std::string_view bytes) const { return bytes.substr(bodyOffset, size - bodyOffset); }
};
// Judges the packet at the start of `bytes`, none larger than `limit`
// bytes (fixed header included).
Frame readFrame(std::string_view bytes, std::size_t limit);

// A packet a broker may send to a client, read from its first byte and its
// body; the views point into the body.
struct Incoming {
  PacketType type = PacketType::kConnack;
  // CONNACK: the return code; SUBACK: the first granted QoS (0x80: refused).
  int code = 0;
  bool sessionPresent = false;  // CONNACK
  std::uint16_t id = 0;         // PUBACK, SUBACK, PUBLISH with QoS 1 or 2
  int qos = 0;                  // PUBLISH
  bool retain = false;          // PUBLISH
  std::string_view topic;       // PUBLISH
  std::string_view payload;     // PUBLISH
};
// Answers the packet, or nothing when it is malformed (wrong reserved flags,
// lengths that do not add up, QoS 3) or of a type no broker sends to a
// client (CONNECT, SUBSCRIBE, PINGREQ, ...).
std::optional<Incoming> parseIncoming(std::uint8_t header, std::string_view body);

// The text of a CONNACK return code ("Connection Refused: not authorised.").
const char* connackText(int code);

}  // namespace tarnwick::mqtt

#endif  // TARNWICK_MQTT_PACKET_H
