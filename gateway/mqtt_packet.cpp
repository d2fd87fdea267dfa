// mqtt_packet.cpp -- MQTT 3.1.1 packets, written and read.
#include "mqtt_packet.h"

namespace tarnwick::mqtt {

namespace {

constexpr std::uint8_t kProtocolLevel = 4;  // MQTT 3.1.1

// CONNECT flags.
constexpr std::uint8_t kUserFlag = 0x80;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kWillRetainFlag = 0x20;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kCleanSessionFlag = 0x02;

// The packet type goes in the high four bits and the flags in the low four; flags are OR'd in
// unmasked, so callers pass values below 16.
constexpr std::uint8_t firstByte(PacketType type, std::uint8_t flags) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

void appendByte(std::string& out, std::uint8_t byte) { out += static_cast<char>(byte); }

// Writes the value in big-endian order, high byte first: 0x1234 becomes 0x12 then 0x34.
void appendTwoBytes(std::string& out, std::uint16_t value) {
  appendByte(out, static_cast<std::uint8_t>(value >> 8));
  appendByte(out, static_cast<std::uint8_t>(value & 0xff));
}

// A length-prefixed string or binary field.
void appendField(std::string& out, std::string_view text) {
  // The two-byte prefix can state at most 65535, so callers keep every field within that length.
  appendTwoBytes(out, static_cast<std::uint16_t>(text.size()));
  out += text;
}

// Counts exactly what appendField writes, so the remaining lengths computed below match the bytes
// appended.
constexpr std::size_t fieldSize(std::string_view text) { return 2 + text.size(); }

// The fixed header: the first byte and the remaining length (7 bits a byte,
// least significant first, the high bit saying "more").
void appendFixedHeader(std::string& out, std::uint8_t first, std::size_t remaining) {
  appendByte(out, first);
  // The do-while writes at least one byte, so a remaining length of 0 is the single byte 0x00; 321
  // becomes 0xC1 (321 % 128 = 65, with the "more" bit) then 0x02 (321 / 128).
  do {
    std::uint8_t digit = remaining % 128;
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    appendByte(out, digit);
  } while (remaining > 0);
}

// Reads a big-endian value; the caller has already checked that both bytes at `at` and `at + 1`
// exist.
std::uint16_t twoBytes(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 | static_cast<std::uint8_t>(bytes[at + 1]));
}

// A packet whose whole body is a nonzero packet id.
std::optional<Incoming> idOnly(PacketType type, std::string_view body) {
  // The body must be exactly the two-byte id, and id 0 is refused because MQTT packet ids start at
  // 1.
  if (body.size() != 2) return std::nullopt;
  Incoming packet;
  packet.type = type;
  packet.id = twoBytes(body, 0);
  if (packet.id == 0) return std::nullopt;
  return packet;
}

std::optional<Incoming> publishPacket(std::uint8_t flags, std::string_view body) {
  Incoming packet;
  packet.type = PacketType::kPublish;
  // The low nibble holds DUP in bit 3, QoS in bits 1-2 and RETAIN in bit 0; QoS 3 and DUP with QoS
  // 0 are not allowed.
  packet.qos = (flags >> 1) & 3;
  packet.retain = (flags & 1) != 0;
  const bool duplicate = (flags & 8) != 0;
  if (packet.qos == 3 || (duplicate && packet.qos == 0)) return std::nullopt;
  if (body.size() < 2) return std::nullopt;
  const std::size_t topicLength = twoBytes(body, 0);
  std::size_t at = 2 + topicLength;
  // Refuses a topic length that runs past the body before the topic is cut out.
  if (at > body.size()) return std::nullopt;
  packet.topic = body.substr(2, topicLength);
  if (packet.qos > 0) {
    if (at + 2 > body.size()) return std::nullopt;
    packet.id = twoBytes(body, at);
    if (packet.id == 0) return std::nullopt;
    at += 2;
  }
  // Whatever follows the topic and id is the payload, possibly empty.
  packet.payload = body.substr(at);
  return packet;
}

}  // namespace

void appendConnect(std::string& out, const ConnectRequest& request) {
  constexpr std::string_view kProtocolName = "MQTT";
  // A will is sent only with a non-empty will topic, and a password only together with a user
  // name.
  const bool will = !request.willTopic.empty();
  const bool user = !request.user.empty();
  const bool password = user && request.password.has_value();
  std::uint8_t flags = 0;
  if (request.cleanSession) flags |= kCleanSessionFlag;
  if (will) {
    flags |= kWillFlag | static_cast<std::uint8_t>((request.willQos & 3) << 3);
    if (request.willRetain) flags |= kWillRetainFlag;
  }
  if (user) flags |= kUserFlag;
  if (password) flags |= kPasswordFlag;

  // The protocol name field (6 bytes), level, flags and keep-alive make 10 bytes; a client id
  // "abc" adds 5, for 15.
  std::size_t remaining = fieldSize(kProtocolName) + 1 + 1 + 2 + fieldSize(request.clientId);
  if (will) remaining += fieldSize(request.willTopic) + fieldSize(request.willMessage);
  if (user) remaining += fieldSize(request.user);
  if (password) remaining += fieldSize(*request.password);

  appendFixedHeader(out, firstByte(PacketType::kConnect, 0), remaining);
  appendField(out, kProtocolName);
  appendByte(out, kProtocolLevel);
  appendByte(out, flags);
  // The keep-alive is sent as two bytes, so callers keep it within 0 to 65535 seconds.
  appendTwoBytes(out, static_cast<std::uint16_t>(request.keepAliveSeconds));
  appendField(out, request.clientId);
  if (will) {
    appendField(out, request.willTopic);
    appendField(out, request.willMessage);
  }
  if (user) appendField(out, request.user);
  if (password) appendField(out, *request.password);
}

void appendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos, bool retain,
                   std::uint16_t id) {
  const std::uint8_t flags = static_cast<std::uint8_t>((qos & 3) << 1 | (retain ? 1 : 0));
  // The packet id is present only for QoS 1 and 2, matching the appendTwoBytes call below.
  const std::size_t remaining = fieldSize(topic) + (qos > 0 ? 2 : 0) + payload.size();
  appendFixedHeader(out, firstByte(PacketType::kPublish, flags), remaining);
  appendField(out, topic);
  if (qos > 0) appendTwoBytes(out, id);
  out += payload;
}

void appendSubscribe(std::string& out, std::uint16_t id, std::string_view filter, int qos) {
  // SUBSCRIBE's reserved flags are 0010.
  appendFixedHeader(out, firstByte(PacketType::kSubscribe, 2), 2 + fieldSize(filter) + 1);
  // The remaining length counts the id, one filter field and its one requested-QoS byte.
  appendTwoBytes(out, id);
  appendField(out, filter);
  appendByte(out, static_cast<std::uint8_t>(qos & 3));
}

// PINGREQ and DISCONNECT have no body, so each is two bytes in all.
void appendPingreq(std::string& out) { appendFixedHeader(out, firstByte(PacketType::kPingreq, 0), 0); }

void appendDisconnect(std::string& out) { appendFixedHeader(out, firstByte(PacketType::kDisconnect, 0), 0); }

Frame readFrame(std::string_view bytes, std::size_t limit) {
  Frame frame;
  if (bytes.empty()) return frame;
  frame.header = static_cast<std::uint8_t>(bytes[0]);
  std::size_t remaining = 0;
  std::size_t multiplier = 1;
  // At most four length bytes are read, so a fifth byte with the "more" bit still set is
  // malformed; the multiplier runs 1, 128, 16384, 2097152.
  for (std::size_t at = 1;; ++at) {
    if (at > 4) {
      frame.status = Frame::Status::kMalformed;
      return frame;
    }
    // Returning here leaves the frame's status as constructed, telling the caller to wait for more
    // bytes.
    if (at >= bytes.size()) return frame;  // the length is not whole yet
    const auto digit = static_cast<std::uint8_t>(bytes[at]);
    remaining += (digit & 0x7f) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) {
      frame.bodyOffset = at + 1;
      break;
    }
  }
  frame.size = frame.bodyOffset + remaining;
  // The limit covers the fixed header too and is checked once the length is known, so an oversized
  // packet is refused before its body arrives.
  if (frame.size > limit) {
    frame.status = Frame::Status::kTooLarge;
    return frame;
  }
  // The frame is whole once the buffer holds frame.size bytes; the caller can then take exactly
  // that many.
  if (bytes.size() >= frame.size) frame.status = Frame::Status::kComplete;
  return frame;
}

std::optional<Incoming> parseIncoming(std::uint8_t header, std::string_view body) {
  const auto type = static_cast<PacketType>(header >> 4);
  const std::uint8_t flags = header & 0x0f;
  if (type == PacketType::kPublish) return publishPacket(flags, body);
  // Every other packet a broker sends has fixed reserved flags.
  const std::uint8_t reserved = type == PacketType::kPubrel ? 2 : 0;
  if (flags != reserved) return std::nullopt;
  switch (type) {
    case PacketType::kConnack: {
      // In CONNACK only bit 0 of the first byte, session present, may be set; the second byte is
      // the return code.
      if (body.size() != 2 || (static_cast<std::uint8_t>(body[0]) & 0xfe) != 0) return std::nullopt;
      Incoming packet;
      packet.type = type;
      packet.sessionPresent = body[0] != 0;
      packet.code = static_cast<std::uint8_t>(body[1]);
      return packet;
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: return idOnly(type, body);
    case PacketType::kSuback: {
      // A SUBACK needs its id and at least one return code; each code must be 0, 1, 2 or 0x80, and
      // only the first is reported.
      if (body.size() < 3) return std::nullopt;
      std::optional<Incoming> packet = idOnly(type, body.substr(0, 2));
      if (!packet) return std::nullopt;
      for (const char c : body.substr(2)) {
        const auto code = static_cast<std::uint8_t>(c);
        if (code > 2 && code != 0x80) return std::nullopt;
      }
      packet->code = static_cast<std::uint8_t>(body[2]);
      return packet;
    }
    case PacketType::kPingresp: {
      if (!body.empty()) return std::nullopt;
      Incoming packet;
      packet.type = type;
      return packet;
    }
    // Other types, such as CONNECT or SUBSCRIBE, are not ones a broker sends a client.
    default: return std::nullopt;
  }
}

// Codes 1 to 5 are the refusals MQTT 3.1.1 defines; any other nonzero code gets the generic text.
const char* connackText(int code) {
  switch (code) {
    case 0: return "Connection Accepted.";
    case 1: return "Connection Refused: unacceptable protocol version.";
    case 2: return "Connection Refused: identifier rejected.";
    case 3: return "Connection Refused: broker unavailable.";
    case 4: return "Connection Refused: bad user name or password.";
    case 5: return "Connection Refused: not authorised.";
    default: return "Connection Refused: unknown reason.";
  }
}

}  // namespace tarnwick::mqtt
