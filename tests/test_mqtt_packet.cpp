// The MQTT packets the client writes (byte for byte) and how it judges what
// a broker sends: sizes from the fixed header alone, malformed bodies and
// packets no broker sends refused.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mqtt_packet.h"

namespace {

using namespace tarnwick::mqtt;

// Building from int values lets packets spell out NUL bytes and bytes above 0x7f; each value is
// cast to char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

TEST(MqttPacket, ConnectCarriesWillUserAndPassword) {
  ConnectRequest request;
  request.clientId = "id";
  request.willTopic = "t/status";
  request.willMessage = "offline";
  request.willQos = 1;
  request.willRetain = true;
  request.user = "u";
  request.password = std::string_view("p\0w", 3);  // binary is allowed
  request.keepAliveSeconds = 10;
  std::string out;
  appendConnect(out, request);
  // The remaining length 41 is 10 (name "MQTT" with its length, level 4, flags, keep-alive) + 4 +
  // 10 + 9 + 3 + 5 for the client id, will topic, will message, user and password. The flags byte
  // 0xee is 0x80 user + 0x40 password + 0x20 will retain + 0x08 will QoS 1 + 0x04 will + 0x02
  // clean session.
  const std::string expected = bytes({0x10, 41, 0, 4}) + "MQTT" + bytes({4, 0xee, 0, 10, 0, 2}) + "id" +
                               bytes({0, 8}) + "t/status" + bytes({0, 7}) + "offline" + bytes({0, 1}) + "u" +
                               bytes({0, 3}) + std::string("p\0w", 3);
  EXPECT_EQ(out, expected);

  // No user: neither user nor password goes out (3.1.1 forbids a password alone).
  ConnectRequest bare;
  bare.clientId = "id";
  bare.password = "ignored";
  out.clear();
  appendConnect(out, bare);
  // Only the clean-session bit 0x02 is set, the keep-alive is 0, and the length is 10 + 4 for
  // "id".
  EXPECT_EQ(out, bytes({0x10, 14, 0, 4}) + "MQTT" + bytes({4, 0x02, 0, 0, 0, 2}) + "id");
}

TEST(MqttPacket, PublishSubscribePingDisconnect) {
  std::string out;
  appendPublish(out, "a/b", "hi", 1, false, 0x1234);
  // 0x32 is PUBLISH at QoS 1. The length 9 counts 2 + 3 for the topic, 2 for the id 0x1234 and 2
  // for "hi".
  EXPECT_EQ(out, bytes({0x32, 9, 0, 3}) + "a/b" + bytes({0x12, 0x34}) + "hi");
  out.clear();
  appendPublish(out, "s", "", 1, true, 7);  // a retained topic cleared
  // 0x33 adds the retain bit. The length 5 holds the topic and the id with an empty payload.
  EXPECT_EQ(out, bytes({0x33, 5, 0, 1}) + "s" + bytes({0, 7}));
  out.clear();
  appendSubscribe(out, 9, "homeassistant/status", 0);
  // 0x82 is SUBSCRIBE with its required flags. The length 25 counts 2 for the id, 2 + 20 for the
  // filter and 1 for the requested QoS 0.
  EXPECT_EQ(out, bytes({0x82, 25, 0, 9, 0, 20}) + "homeassistant/status" + bytes({0}));
  out.clear();
  appendPingreq(out);
  appendDisconnect(out);
  // Both packets are appended back to back, each a type byte with a zero length.
  EXPECT_EQ(out, bytes({0xc0, 0, 0xe0, 0}));
}

// Remaining lengths at each size of the length field, written and read back.
TEST(MqttPacket, RemainingLengthRoundTrips) {
  // With topic "t" at QoS 0, the remaining length is 3 + payload. So 100 needs one length byte,
  // 16'000 needs two and 2'097'140 needs three. Passing out.size() as the limit keeps every case
  // under it.
  for (const std::size_t payload : {0u, 100u, 121u, 122u, 16'000u, 16'378u, 2'097'140u}) {
    std::string out;
    appendPublish(out, "t", std::string(payload, 'x'), 0, false, 0);
    const Frame frame = readFrame(out, out.size());
    ASSERT_EQ(frame.status, Frame::Status::kComplete) << payload;
    EXPECT_EQ(frame.size, out.size());
    EXPECT_EQ(frame.body(out).size(), 3 + payload);
    // One byte short: incomplete, never complete.
    EXPECT_EQ(readFrame(std::string_view(out).substr(0, out.size() - 1), out.size()).status,
              Frame::Status::kIncomplete);
  }
}

TEST(MqttPacket, FramesAreJudgedFromTheirHeader) {
  const struct {
    const char* what;
    std::string bytes;
    Frame::Status status;
    std::size_t size;
  } cases[] = {
      {"nothing yet", "", Frame::Status::kIncomplete, 0},
      {"the length not whole", bytes({0x30, 0x80}), Frame::Status::kIncomplete, 0},
      {"a PINGRESP", bytes({0xd0, 0}), Frame::Status::kComplete, 2},
      {"a PUBACK and more behind it", bytes({0x40, 2, 0, 1, 0xd0}), Frame::Status::kComplete, 4},
      {"at the limit", bytes({0x30, 0x7e}), Frame::Status::kIncomplete, 128},
      {"one over the limit, nothing of its body read", bytes({0x30, 0x7f}), Frame::Status::kTooLarge, 129},
      {"256 MiB announced", bytes({0x30, 0xff, 0xff, 0xff, 0x7f}), Frame::Status::kTooLarge, 268'435'460},
      {"a fifth length byte", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), Frame::Status::kMalformed, 0},
  };
  for (const auto& c : cases) {
    // 128 is the limit on the whole frame, header included.
    const Frame frame = readFrame(c.bytes, 128);
    EXPECT_EQ(frame.status, c.status) << c.what;
    // A size of 0 in the table means the size is not checked for that case.
    if (c.size != 0) {
      EXPECT_EQ(frame.size, c.size) << c.what;
    }
  }
}

// Each packet is framed with its own size as the limit, then parseIncoming judges the header and
// body together.
TEST(MqttPacket, WhatABrokerMaySend) {
  // The answer's views point into `packet`: the callers keep it.
  const auto parse = [](const std::string& packet) {
    const Frame frame = readFrame(packet, packet.size());
    EXPECT_EQ(frame.status, Frame::Status::kComplete);
    return parseIncoming(frame.header, frame.body(packet));
  };
  // The body carries the session-present flag 1 and the return code 5, which connackText turns
  // into its message.
  auto connack = parse(bytes({0x20, 2, 1, 5}));
  ASSERT_TRUE(connack);
  EXPECT_EQ(connack->type, PacketType::kConnack);
  EXPECT_TRUE(connack->sessionPresent);
  EXPECT_EQ(connack->code, 5);
  EXPECT_STREQ(connackText(5), "Connection Refused: not authorised.");

  auto puback = parse(bytes({0x40, 2, 0x12, 0x34}));
  ASSERT_TRUE(puback);
  EXPECT_EQ(puback->type, PacketType::kPuback);
  EXPECT_EQ(puback->id, 0x1234);

  // A SUBACK failure code 0x80 is accepted as a code.
  auto suback = parse(bytes({0x90, 3, 0, 9, 0x80}));
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->code, 0x80);

  // 0x31 is PUBLISH at QoS 0 with retain. The length 24 is 2 + 20 for the topic plus 2 for "on",
  // with no packet id at QoS 0.
  const std::string status = bytes({0x31, 24, 0, 20}) + "homeassistant/status" + "on";
  auto publish = parse(status);
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->qos, 0);
  EXPECT_TRUE(publish->retain);
  EXPECT_EQ(publish->topic, "homeassistant/status");
  EXPECT_EQ(publish->payload, "on");

  // 0x34 selects QoS 2, so an id (5) follows the topic. The length 6 is 2 + 1 + 2 + 1.
  const std::string exactlyOnce = bytes({0x34, 6, 0, 1}) + "t" + bytes({0, 5}) + "x";
  auto qos2 = parse(exactlyOnce);
  ASSERT_TRUE(qos2);
  EXPECT_EQ(qos2->qos, 2);
  EXPECT_EQ(qos2->id, 5);
  EXPECT_EQ(qos2->payload, "x");

  // Each of these frames completely, yet parseIncoming must answer with nothing. The list covers
  // bad sizes and flags, id 0, packets only a client sends, and the reserved types 0 and 15.
  const struct {
    const char* what;
    std::string packet;
  } refused[] = {
      {"CONNACK of three bytes", bytes({0x20, 3, 0, 0, 0})},
      {"CONNACK with reserved flags", bytes({0x20, 2, 2, 0})},
      {"PUBACK with flags", bytes({0x41, 2, 0, 1})},
      {"PUBACK for id 0", bytes({0x40, 2, 0, 0})},
      {"PUBLISH whose topic runs past the body", bytes({0x30, 3, 0, 9, 'a'})},
      {"PUBLISH QoS 3", bytes({0x36, 5, 0, 1, 't', 0, 1})},
      {"PUBLISH QoS 1 without its id", bytes({0x32, 3, 0, 1, 't'})},
      {"PUBLISH QoS 0 marked duplicate", bytes({0x38, 3, 0, 1, 't'})},
      {"SUBACK with a code that is no QoS", bytes({0x90, 3, 0, 1, 3})},
      {"PINGRESP with a body", bytes({0xd0, 1, 0})},
      {"a CONNECT", bytes({0x10, 0})},
      {"a PINGREQ", bytes({0xc0, 0})},
      {"type 0", bytes({0x00, 0})},
      {"type 15", bytes({0xf0, 0})},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse(c.packet)) << c.what;
}

}  // namespace
