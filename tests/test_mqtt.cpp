// The MQTT kind's texts: JSON escaping, the delay, topic roots and the
// Home Assistant discovery names (the broker conversation is in
// test_net_mqtt).
#include <string>

#include <gtest/gtest.h>

#include "mqtt.h"
#include "receivers.h"

namespace {

TEST(MqttJson, EveryTextIsAValidJsonString) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0x\x01\x1f\x7f", 8), R"("nul\u0000x\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff \xc3( \xed\xa0\x80", "\"bad \xef\xbf\xbd \xef\xbf\xbd( \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::jsonString(c.text), c.json) << c.text;
}

TEST(MqttJson, DelayIsSecondsOrNull) {
  const struct {
    const char* delay;
    const char* json;
  } cases[] = {{nullptr, "null"}, {"", "null"},        {"7", "7"},          {"0", "0"},
               {"000", "0"},      {"007", "7"},        {"1.5", "null"},     {"-3", "null"},
               {" 5", "null"},    {"5s", "null"},      {"999999999", "999999999"},
               {"1000000000", "null"}, {"0000000000001", "1"}};
  for (const auto& c : cases) EXPECT_EQ(tarnwick::jsonDelay(c.delay), c.json) << (c.delay ? c.delay : "(none)");
}

TEST(MqttJson, DisplayPayloadHasEveryFieldInOrder) {
  EXPECT_EQ(tarnwick::displayPayload("Door \"open\"", "acme-sensor.hall", "Hall", "osd.basic", "12"),
            R"({"event_type":"write","text":"Door \"open\"","source":"acme-sensor.hall","appname":"Hall",)"
            R"("notename":"osd.basic","delay":12})");
}

TEST(MqttTopic, RootsWithoutWildcardsOnly) {
  EXPECT_TRUE(tarnwick::isTopicRoot("xpl/quorvex-growl.hall"));
  EXPECT_TRUE(tarnwick::isTopicRoot("home/hall display"));
  EXPECT_TRUE(tarnwick::isTopicRoot(std::string(tarnwick::kMqttTopicMax, 'a')));
  for (const std::string& bad : {std::string(), std::string("a/+/b"), std::string("a/#"), std::string("a\0b", 3),
                                std::string("bad\xff"), std::string(tarnwick::kMqttTopicMax + 1, 'a')})
    EXPECT_FALSE(tarnwick::isTopicRoot(bad)) << bad;
}

TEST(MqttDiscovery, NodeIdAndTopic) {
  EXPECT_EQ(tarnwick::discoveryNodeId("quorvex-growl.hall_2"), "quorvex-growl_hall_2");
  EXPECT_EQ(tarnwick::discoveryTopic("quorvex-growl.hall"), "homeassistant/event/quorvex-growl_hall/display/config");
  tarnwick::MqttSettings settings;
  settings.topic = "home/\"x\"";
  settings.device = "quorvex-growl.hall";
  const std::string config = tarnwick::discoveryPayload(settings, "1.0");
  EXPECT_NE(config.find(R"("state_topic":"home/\"x\"/display")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("availability_topic":"home/\"x\"/status")"), std::string::npos) << config;
}

TEST(MqttProtocol, MqttIsAProtocolWithItsPort) {
  ASSERT_TRUE(tarnwick::parseProtocol("MQTT"));
  EXPECT_EQ(&tarnwick::receiverKindFor(*tarnwick::parseProtocol("mqtt")), &tarnwick::kMqttReceivers);
  EXPECT_EQ(tarnwick::kMqttReceivers.defaultPort, 1883);
}

}  // namespace
