// mqtt.h -- display requests published to an MQTT broker: each one a QoS 1
// JSON message on "<topic>/display", the device's availability on
// "<topic>/status" (retained, with the connection's will saying "offline")
// and, unless turned off, a retained Home Assistant discovery config that
// describes the device as an MQTT event entity.
//
// libmosquitto is driven by the event loop (its socket is a device of the
// loop; keep-alive and retries run on the loop's one-second tick), and it
// connects to an address the receivers' resolver found off the loop, so a
// broker that is down, slow or refusing never holds up the xPL side.  The
// library is loaded when this kind is first set up: a daemon that never
// speaks MQTT never maps it (nor the TLS library it brings).
// Single-threaded: loop thread only.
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
// Publishes waiting for the broker's acknowledgement (or for a connection)
// at most; a newer one pushes out the oldest, which is counted as dropped.
inline constexpr std::size_t kMqttQueueMax = 64;
// The pause before the next connection attempt doubles after each failure,
// from the first value to the last.
inline constexpr int kMqttRetryFirstSeconds = 1;
inline constexpr int kMqttRetryLastSeconds = 60;
// A connection whose broker has not accepted it this long after it started
// is given up (an unreachable host, a broker that does not answer).
inline constexpr int kMqttConnectSeconds = 10;
// The MQTT keep-alive interval asked of the broker.
inline constexpr int kMqttKeepAliveSeconds = 60;
// A repeated report line about the same matter is held back this long.
inline constexpr int kMqttReportGapSeconds = 60;
// Longest `topic` value taken, in bytes.
inline constexpr std::size_t kMqttTopicMax = 200;
// Where Home Assistant reads discovery configs.
inline constexpr std::string_view kDiscoveryPrefix = "homeassistant";

// Whether `topic` may be a topic root: not empty, at most kMqttTopicMax
// bytes, valid UTF-8, without the wildcards '+' and '#' and without NUL.
bool isTopicRoot(std::string_view topic);

// `text` as a JSON string, quotes included: '"', '\\' and every control
// byte escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);

// The JSON value of a request's `delay`: its seconds as a number when it is
// a decimal number of seconds (digits only, at most 9 of them once leading
// zeros are gone), else "null".
std::string jsonDelay(const char* delay);

// The payload of one display request.
std::string displayPayload(std::string_view text, std::string_view source, std::string_view application,
                           std::string_view notification, const char* delay);

// Home Assistant's node id for `device` ("vendor-device.instance"): the
// characters it allows (letters, digits, '_' and '-'), '.' and the others
// becoming '_'.
std::string discoveryNodeId(std::string_view device);
// The discovery config's topic and payload for the current settings.
std::string discoveryTopic(std::string_view device);
std::string discoveryPayload(const MqttSettings& settings, std::string_view version);

// The operations behind kMqttReceivers (receivers.h).
void mqttSetup(const ReceiverSettings& settings);
void mqttNotify(const char* text, xPL_MessagePtr request);
void mqttStop();

}  // namespace tarnwick

#endif  // TARNWICK_MQTT_H
