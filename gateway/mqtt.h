// mqtt.h -- display requests published to an MQTT broker: each one a QoS 1
// JSON message on "<topic>/display", the device's availability on
// "<topic>/status" (retained, with the connection's will saying "offline")
// and, unless turned off, a retained Home Assistant discovery config that
// describes the device as an MQTT event entity, published again whenever
// Home Assistant announces its start on "homeassistant/status".
//
// The client is our own (mqtt_packet.h) and runs on the event loop: its
// socket is a device of the loop, deadlines and keep-alive run on the
// loop's one-second tick, and it connects to an address the receivers'
// resolver found off the loop, so a broker that is down, slow, refusing or
// hostile never holds up the xPL side and never grows the daemon beyond the
// bounds below.  TLS needs libssl, loaded the first time a connection asks
// for it.  Single-threaded: loop thread only.
#ifndef TARNWICK_MQTT_H
#define TARNWICK_MQTT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receivers.h"
#include "xPL.h"

namespace tarnwick {

inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr std::uint16_t kMqttTlsPort = 8883;
// Display requests kept for the broker (not yet acknowledged) at most, by
// count and by bytes (payload and bookkeeping); past either, the oldest not
// yet handed to the broker is dropped and counted.
inline constexpr std::size_t kMqttQueueMax = 16384;
inline constexpr std::size_t kMqttQueueBytesMax = 4 * 1024 * 1024;
// Requests handed to the connection and not yet acknowledged at most.
inline constexpr std::size_t kMqttInFlightMax = 64;
// The pause before the next connection attempt doubles after each failure,
// from the first value to the last; it starts again from the first once a
// connection stayed up kMqttStableSeconds with everything acknowledged.
inline constexpr int kMqttRetryFirstSeconds = 1;
inline constexpr int kMqttRetryLastSeconds = 60;
inline constexpr int kMqttStableSeconds = 30;
// A connection whose broker has not accepted it this long after it started
// is given up (an unreachable host, a broker that does not answer).
inline constexpr int kMqttConnectSeconds = 10;
// The MQTT keep-alive interval asked of the broker; a ping goes out after
// this long without sending.
inline constexpr int kMqttKeepAliveSeconds = 10;
// A publish, subscription or ping the broker has not answered this long
// ends the connection.
inline constexpr int kMqttAnswerSeconds = 10;
// The largest packet taken from the broker, fixed header included (ours
// are acknowledgements and Home Assistant's few-byte status).
inline constexpr std::size_t kMqttPacketMax = 4096;
// A repeated report line about the same matter is held back this long.
inline constexpr int kMqttReportGapSeconds = 60;
// Longest `topic` value taken, in bytes.
inline constexpr std::size_t kMqttTopicMax = 200;
// Where Home Assistant reads discovery configs.
inline constexpr std::string_view kDiscoveryPrefix = "homeassistant";
// Where Home Assistant announces its start ("online") and stop.
inline constexpr std::string_view kHomeAssistantStatusTopic = "homeassistant/status";

// The MQTT kind's own items.
struct MqttSettings {
  std::string topic;  // the topic root, never empty
  std::string user;   // empty: connect without a user name
  bool tls = false;
  bool discovery = true;
  std::string device;  // "vendor-device.instance" of the daemon
};

// Whether `topic` may be a topic root: not empty, at most kMqttTopicMax
// bytes, valid UTF-8, without the wildcards '+' and '#', and without what
// Home Assistant refuses in a topic: C0 and C1 controls (NUL among them),
// DEL and the Unicode non-characters.
bool isTopicRoot(std::string_view topic);

// The JSON value of a request's `delay`: its seconds as a number when it is
// a decimal number of seconds (digits only, at most 9 of them once leading
// zeros are gone), else "null".
std::string jsonDelay(const char* delay);

// `unixMs` (ms since the epoch) as ISO 8601 in UTC with milliseconds:
// "2026-12-17T08:00:00.123Z".
std::string utcTimestamp(long long unixMs);

// The payload of one display request; `time` is when the daemon received
// it (utcTimestamp).
std::string displayPayload(std::string_view text, std::string_view source, std::string_view application,
                           std::string_view notification, const char* delay, std::string_view time);

// Home Assistant's node id for `device` ("vendor-device.instance"): the
// characters it allows (letters, digits, '_' and '-'), '.' and the others
// becoming '_'.
std::string discoveryNodeId(std::string_view device);
// The discovery config's topic and payload for the current settings.
std::string discoveryTopic(std::string_view device);
std::string discoveryPayload(const MqttSettings& settings, std::string_view version);

// The kind "mqtt": this publisher behind the table of kinds, with its
// items "topic", "user", "tls" and "discovery" and its port (kMqttTlsPort
// with tls=yes).
extern const ReceiverKind kMqttReceivers;

}  // namespace tarnwick

#endif  // TARNWICK_MQTT_H
