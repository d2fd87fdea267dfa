// The MQTT kind's texts: JSON escaping, the delay, the time, topic roots
// and the Home Assistant discovery config (the broker conversation is in
// test_net_mqtt).
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "gateway.h"
#include "json_string.h"
#include "mqtt.h"
#include "receivers.h"
#include "temp_dir.h"
#include "xPL_priv.h"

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
  // Streaming c.text names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(support::jsonString(c.text), c.json) << c.text;
}

// jsonDelay gives a bare JSON number only for plain decimal digits whose value stays below
// 1000000000. Leading zeros go ("007" gives 7, and the 13-digit "0000000000001" gives 1), so the
// bound is on the value, not the length. Empty, null, signed, spaced, fractional or suffixed texts
// all give null.
TEST(MqttJson, DelayIsSecondsOrNull) {
  const struct {
    const char* delay;
    const char* json;
  } cases[] = {{nullptr, "null"}, {"", "null"},        {"7", "7"},          {"0", "0"},
               {"000", "0"},      {"007", "7"},        {"1.5", "null"},     {"-3", "null"},
               {" 5", "null"},    {"5s", "null"},      {"999999999", "999999999"},
               {"1000000000", "null"}, {"0000000000001", "1"}};
  // A null delay cannot be streamed into the failure message, so "(none)" stands for it.
  for (const auto& c : cases) EXPECT_EQ(tarnwick::jsonDelay(c.delay), c.json) << (c.delay ? c.delay : "(none)");
}

// The fields come out in one fixed order. The text is JSON-escaped and the delay "12" is written
// as the unquoted number 12.
TEST(MqttJson, DisplayPayloadHasEveryFieldInOrder) {
  EXPECT_EQ(tarnwick::displayPayload("Door \"open\"", "acme-sensor.hall", "Hall", "osd.basic", "12",
                                     "2026-12-17T08:00:00.123Z"),
            R"({"event_type":"write","text":"Door \"open\"","source":"acme-sensor.hall","appname":"Hall",)"
            R"("notename":"osd.basic","delay":12,"time":"2026-12-17T08:00:00.123Z"})");
}

// utcTimestamp takes milliseconds since the Unix epoch. The cases cover the epoch itself, the leap
// day of 2000 and the last millisecond of 2099. The .007 and .000 cases show the milliseconds are
// always padded to three digits.
TEST(MqttJson, TimeIsIso8601UtcWithMilliseconds) {
  const struct {
    long long unixMs;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
               {1'797'494'400'123, "2026-12-17T08:00:00.123Z"},
               {951'782'400'007, "2000-02-29T00:00:00.007Z"},
               {4'102'444'799'999, "2099-12-31T23:59:59.999Z"}};
  for (const auto& c : cases) EXPECT_EQ(tarnwick::utcTimestamp(c.unixMs), c.text) << c.unixMs;
}

// isTopicRoot accepts non-empty UTF-8 with spaces and non-ASCII characters. It refuses wildcards,
// NUL, invalid UTF-8, anything longer than kMqttTopicMax bytes, and the control characters and
// non-characters listed below.
TEST(MqttTopic, RootsWithoutWildcardsOnly) {
  EXPECT_TRUE(tarnwick::isTopicRoot("xpl/quorvex-growl.hall"));
  EXPECT_TRUE(tarnwick::isTopicRoot("home/hall display"));
  // Exactly kMqttTopicMax bytes is still a root; the bad list checks that one byte more is
  // refused.
  EXPECT_TRUE(tarnwick::isTopicRoot(std::string(tarnwick::kMqttTopicMax, 'a')));
  EXPECT_TRUE(tarnwick::isTopicRoot("caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x8f\xa0"));  // é, €, a house
  EXPECT_TRUE(tarnwick::isTopicRoot("\xc2\xa0nbsp\xef\xbf\xbd"));                  // U+00A0, U+FFFD
  for (const std::string& bad :
       {std::string(), std::string("a/+/b"), std::string("a/#"), std::string("a\0b", 3), std::string("bad\xff"),
        std::string(tarnwick::kMqttTopicMax + 1, 'a'),
        // What a broker or Home Assistant refuses: C0, DEL, C1, non-characters.
        std::string("tab\there"), std::string("line\n"), std::string("esc\x1b"), std::string("del\x7f"),
        std::string("c1\xc2\x80"), std::string("c1\xc2\x9f"), std::string("nc\xef\xb7\x90"),
        std::string("nc\xef\xb7\xaf"), std::string("nc\xef\xbf\xbe"), std::string("nc\xef\xbf\xbf"),
        std::string("nc\xf0\x9f\xbf\xbe"), std::string("nc\xf4\x8f\xbf\xbf")})
    EXPECT_FALSE(tarnwick::isTopicRoot(bad)) << bad;
}

// The '.' of the device becomes '_' while the existing underscore stays. The node id is placed
// between homeassistant/event/ and /display/config.
TEST(MqttDiscovery, NodeIdAndTopic) {
  EXPECT_EQ(tarnwick::discoveryNodeId("quorvex-growl.hall_2"), "quorvex-growl_hall_2");
  EXPECT_EQ(tarnwick::discoveryTopic("quorvex-growl.hall"), "homeassistant/event/quorvex-growl_hall/display/config");
  tarnwick::MqttSettings settings;
  // The quotes in the topic must come out JSON-escaped inside the config, as the finds below
  // expect.
  settings.topic = "home/\"x\"";
  settings.device = "quorvex-growl.hall";
  // "1.0" is the version handed in; it reappears as sw_version in the origin block.
  const std::string config = tarnwick::discoveryPayload(settings, "1.0");
  EXPECT_NE(config.find(R"("state_topic":"home/\"x\"/display")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("availability_topic":"home/\"x\"/status")"), std::string::npos) << config;
  // Home Assistant subscribes at QoS 1, and knows what published the config.
  EXPECT_NE(config.find(R"("qos":1,)"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("origin":{"name":"tarnwick","sw_version":"1.0")"), std::string::npos) << config;
}

TEST(MqttProtocol, MqttIsAProtocolWithItsPort) {
  // parseProtocol ignores case and answers with the address of kMqttReceivers, whose default port
  // is 1883.
  ASSERT_TRUE(tarnwick::parseProtocol("MQTT"));
  EXPECT_EQ(tarnwick::parseProtocol("mqtt"), &tarnwick::kMqttReceivers);
  EXPECT_EQ(tarnwick::kMqttReceivers.defaultPort, 1883);
}

// The MQTT kind's items are declared and checked by the gateway from the
// kind's own description: bad values of the file are dropped with a line,
// bad ones from the network leave the item as it was, an item without a
// check takes any value, and the port follows tls.
TEST(MqttItems, DeclaredAndCheckedFromTheKindsDescription) {
  // createGatewayService reads kConfigFile from the current directory, so the test moves into a
  // temporary one and saves the old directory in before to return to it.
  xpltest::TempDir dir;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  // In this file, topic=home/+ holds a wildcard and tls=maybe is neither yes nor no, so both are
  // refused. user has no check and keeps any value. discovery=NO is accepted, which shows the
  // yes/no check ignores case.
  ASSERT_TRUE(xpltest::writeFile(dir.file(tarnwick::kConfigFile),
                                 "[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\n"
                                 "option=filter[255]\noption=appname\noption=notename\noption=password\n"
                                 "option=protocol\noption=host[4]\noption=topic\noption=user\noption=tls\n"
                                 "option=discovery\nnewconf=hall\ninterval=5\nfilter=\ngroup=\nappname=Kitchen\n"
                                 "notename=doorbell\npassword=\nprotocol=mqtt\nhost=broker\ntopic=home/+\nuser=me\n"
                                 "tls=maybe\ndiscovery=NO\n"));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The capture collects what the service prints on stderr while it is created; stop() hands back
  // that text.
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = tarnwick::createGatewayService();
  std::string err = capture.stop();
  ASSERT_NE(service, nullptr) << err;
  // A missing item comes back as "", so a dropped item compares equal to the empty string.
  const auto value = [service](const char* item) {
    const char* text = xPL_getServiceConfigValue(service, item);
    return std::string(text != nullptr ? text : "");
  };
  EXPECT_NE(err.find("tarnwick: refused topic=home/+: a topic holds no '+' or '#' and is UTF-8 of at most 200 "
                     "bytes; dropping it from tarnwick.xml\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("tarnwick: refused tls=maybe: the value is yes or no; dropping it from tarnwick.xml\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("refused user"), std::string::npos) << err;
  EXPECT_EQ(err.find("refused discovery"), std::string::npos) << err;
  EXPECT_EQ(value("topic"), "");
  EXPECT_EQ(value("tls"), "");
  EXPECT_EQ(value("user"), "me");
  EXPECT_EQ(value("discovery"), "NO");
  // With tls dropped, portFor falls back to the plain MQTT port.
  EXPECT_EQ(tarnwick::kMqttReceivers.portFor(service), tarnwick::kMqttPort);

  // From the network (the lines about topic and tls are held back: one per
  // item per minute).
  const auto install = [service](std::initializer_list<std::pair<const char*, const char*>> items) {
    xpltest::StderrCapture network;
    xPL_NameValueListPtr response = xPL_newNamedValueList();
    for (const auto& [item, text] : items) xPL_addNamedValue(response, item, text);
    xpl::installNewConfig(service, response, FALSE);
    xPL_freeNamedValueList(response);
    return network.stop();
  };
  // topic and tls are valid this time, but discovery=perhaps is refused. A network value keeps the
  // previous setting ("NO") instead of being dropped.
  err = install({{"topic", "home/hall"}, {"tls", "YES"}, {"discovery", "perhaps"}});
  EXPECT_NE(err.find("tarnwick: refused discovery=perhaps: the value is yes or no; keeping the previous setting\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(value("topic"), "home/hall");
  EXPECT_EQ(value("discovery"), "NO");
  EXPECT_EQ(value("tls"), "YES");
  // tls=YES switches portFor to the TLS port.
  EXPECT_EQ(tarnwick::kMqttReceivers.portFor(service), tarnwick::kMqttTlsPort);
  // home/# is refused, so topic stays home/hall, while a lowercase "no" for tls is taken. err only
  // serves as a diagnostic here because the refusal lines are rate-limited.
  err = install({{"topic", "home/#"}, {"tls", "no"}});
  EXPECT_EQ(value("topic"), "home/hall") << err;
  EXPECT_EQ(value("tls"), "no") << err;

  // The service is released before returning to the saved directory.
  xPL_releaseService(service);
  ASSERT_EQ(chdir(before), 0);
}

}  // namespace
