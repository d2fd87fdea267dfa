// protocol=mqtt end to end, inside the private network namespace made by
// scripts/netns-run: a real mosquitto broker (password file and ACL) on a
// free port of 127.0.0.1, xpl-hub, tarnwick -d and mosquitto_sub as
// separate programs, display requests sent to the hub.
//
// mosquitto_sub prints "RETAIN QOS TOPIC PAYLOAD" per message.  A message
// forwarded live carries retain 0 whatever it was published with, so the
// retained ones are checked with a subscriber that joins afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "daemon_fixture.h"
#include "net_segment.h"
#include "temp_dir.h"
#include "mqtt.h"
#include "mqtt_packet.h"
#include "version.h"
#include "testhub.h"

namespace {

constexpr int kWaitMs = xpltest::kDaemonWaitMs;
constexpr const char* kInstance = "mqtttest";
constexpr const char* kDevice = "quorvex-growl.mqtttest";
constexpr const char* kTopic = "xpl/quorvex-growl.mqtttest";
constexpr const char* kUser = "tarnwick";
constexpr const char* kPassword = "s3cret \"pw\"";
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPub = "/usr/bin/mosquitto_pub";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kOpenssl = "/usr/bin/openssl";

using xpltest::binPath;
using xpltest::Child;

bool eventually(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  return xpltest::eventually(condition, timeoutMs);
}

int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool tcpConnects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

using xpltest::readFile;

// One datagram straight to the hub's port.
void sendDatagramToHub(const std::string& datagram) { xpltest::sendToLoopback(xpltest::kXplPort, {datagram}); }

// Display requests straight to the hub's port, one datagram each; `body`
// holds the osd.basic pairs, one a line.
void sendToHub(const std::vector<std::string>& bodies) {
  for (const std::string& body : bodies)
    sendDatagramToHub("xpl-cmnd\n{\nhop=1\nsource=acme-test.sender\ntarget=*\n}\nosd.basic\n{\n" + body + "}\n");
}

// A config.response for `target` straight to the hub's port: `values`
// after the instance's name and the appname and notename.
void sendConfigResponse(const std::string& target, const std::string& instance,
                        const std::vector<std::string>& values) {
  std::string configure = "xpl-cmnd\n{\nhop=1\nsource=acme-test.sender\ntarget=" + target +
                          "\n}\nconfig.response\n{\nnewconf=" + instance + "\nappname=Hall\nnotename=osd.basic\n";
  for (const std::string& value : values) configure += value + "\n";
  sendDatagramToHub(configure + "}\n");
}

class MqttTest : public xpltest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access(kMosquitto, X_OK) != 0 || access(kSub, X_OK) != 0 || access(kPasswd, X_OK) != 0)
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed (scripts/deps)";
    port_ = freeTcpPort();
    std::ofstream(workDir_ + "/passwd").close();
    for (const auto& [user, pw] : {std::pair{kUser, kPassword}, std::pair{"watcher", "watchpw"}}) {
      Child passwd({kPasswd, "-b", workDir_ + "/passwd", user, pw});
      ASSERT_TRUE(passwd.waitExit());
      ASSERT_EQ(passwd.exitCode(), 0) << passwd.err();
    }
    // The daemon may write its own topics only; the watcher reads them.
    std::ofstream(workDir_ + "/acl") << "user tarnwick\ntopic readwrite xpl/#\ntopic readwrite homeassistant/#\n"
                                    "user watcher\ntopic read xpl/#\ntopic read homeassistant/#\n"
                                    // The watcher also plays Home Assistant announcing its start.
                                    "topic write homeassistant/status\n";
    std::ofstream conf(workDir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << workDir_
         << "/passwd\nacl_file " << workDir_ << "/acl\npersistence false\nlog_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         // A subscriber that falls behind the daemon's burst still gets every message.
         << "max_queued_messages 0\n";
    if (geteuid() == 0) conf << "user root\n";
    conf.close();
    chmod((workDir_ + "/passwd").c_str(), 0600);
    chmod((workDir_ + "/acl").c_str(), 0600);
  }
  void stopOthers() override { broker_.reset(); }

  void startBroker() {
    broker_ = std::make_unique<Child>(std::vector<std::string>{kMosquitto, "-c", workDir_ + "/mosquitto.conf"}, "",
                                      kWaitMs);
    ASSERT_TRUE(eventually([&] { return tcpConnects(port_); })) << broker_->err();
  }

  // A subscriber to everything the daemon publishes.
  std::unique_ptr<Child> subscribe() {
    auto sub = std::make_unique<Child>(
        std::vector<std::string>{kSub, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", "watcher", "-P",
                                 "watchpw", "-q", "1", "-F", "%r %q %t %p", "-t", "xpl/#", "-t", "homeassistant/#"},
        "", kWaitMs);
    // The broker says when the subscription is in place.
    ++watchers_;
    EXPECT_TRUE(eventually([&] { return countOf(broker_->err(), "u'watcher'") >= watchers_; }))
        << broker_->err();
    return sub;
  }

  // The configuration file with `values` after the built-in ones.
  void writeConfig(const std::vector<std::string>& values) {
    std::vector<std::string> lines{"appname=Hall", "notename=osd.basic"};
    lines.insert(lines.end(), values.begin(), values.end());
    xpltest::writeDaemonConfig(workDir_, kInstance, lines,
                               {"option=topic", "option=user", "option=tls", "option=discovery"});
  }
  std::vector<std::string> brokerSettings(const std::string& password = kPassword) {
    return {"protocol=mqtt", "host=127.0.0.1:" + std::to_string(port_), std::string("user=") + kUser,
            "password=" + password};
  }

  // tarnwick -d in the work directory, once the hub relays to it.
  void startDaemon() {
    spawnDaemon();
    ASSERT_TRUE(eventually([&] { return hub_->err().find("(quorvex-growl.") != std::string::npos; }))
        << daemon_->err() << hub_->err();
  }
  // A broker, the hub and a daemon configured for the broker, connected.
  void startConnected() {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    writeConfig(brokerSettings());
    ASSERT_NO_FATAL_FAILURE(startHub());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(daemon_->waitErr(connectedLine())) << daemon_->err();
  }
  std::string connectedLine() { return "tarnwick: connected to MQTT broker 127.0.0.1:" + std::to_string(port_) + "\n"; }

  bool mapsLibssl() {
    return readFile("/proc/" + std::to_string(daemon_->pid()) + "/maps").find("libssl") != std::string::npos;
  }

  int port_ = 0;
  std::size_t watchers_ = 0;
  std::unique_ptr<Child> broker_;
};

const std::string kStatusTopic = std::string(kTopic) + "/status";
const std::string kDisplayTopic = std::string(kTopic) + "/display";
const std::string kDiscoveryTopic = "homeassistant/event/quorvex-growl_mqtttest/display/config";
const std::string kDiscovery =
    R"({"name":"Display","unique_id":"quorvex-growl_mqtttest_display","state_topic":"xpl/quorvex-growl.mqtttest/display",)"
    R"("qos":1,"event_types":["write"],"availability_topic":"xpl/quorvex-growl.mqtttest/status","payload_available":"online",)"
    R"("payload_not_available":"offline","device":{"identifiers":["quorvex-growl_mqtttest"],)"
    R"("name":"quorvex-growl.mqtttest","manufacturer":"quorvex","model":"tarnwick","sw_version":")" +
    std::string(tarnwick::kVersion) + R"("},"origin":{"name":"tarnwick","sw_version":")" +
    std::string(tarnwick::kVersion) + R"("}})";

// A display payload without its "time" (withoutTime).
std::string payload(const std::string& textJson, const std::string& delayJson) {
  return R"({"event_type":"write","text":)" + textJson +
         R"(,"source":"acme-test.sender","appname":"Hall","notename":"osd.basic","delay":)" + delayJson + "}";
}

// A display payload up to the value of its "time".
std::string payloadUpToTime(const std::string& textJson, const std::string& delayJson) {
  std::string start = payload(textJson, delayJson);
  start.pop_back();
  return start + R"(,"time":")";
}

// When the daemon received the request, from a display payload's "time"
// (ISO 8601 UTC with milliseconds, the payload's last field); -1 when the
// line has no such field.
long long receivedAtMs(const std::string& line) {
  static const std::regex kTime(R"(,"time":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z"\}$)");
  std::smatch m;
  if (!std::regex_search(line, m, kTime)) return -1;
  std::tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  return timegm(&parts) * 1000LL + std::stoi(m[7]);
}

// `line` without a display payload's "time" field.
std::string withoutTime(const std::string& line) {
  return std::regex_replace(line, std::regex(R"(,"time":"[^"]*"\}$)"), "}");
}

long long wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Chosen over xPL, without TLS: libssl is never mapped.  Each write command is
// one QoS 1 publish of its JSON (quotes and backslashes escaped, the delay a
// number or null, the time it was received last; the xPL library shows
// control bytes as '|' before the daemon sees them, so their escaping is
// covered by test_mqtt); online and the discovery config are retained; a
// clean stop leaves "offline" retained.
TEST_F(MqttTest, EachWriteIsOneQos1JsonPublishWithAvailabilityAndDiscovery) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  auto live = subscribe();
  writeConfig({"protocol=udp"});
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  sendConfigResponse(kDevice, kInstance, brokerSettings());
  ASSERT_TRUE(daemon_->waitErr(connectedLine())) << daemon_->err();
  EXPECT_FALSE(mapsLibssl());

  struct Case {
    std::string body;
    std::string expected;  // the payload
  };
  const Case cases[] = {
      {"command=write\ntext=Door open\n", payload(R"("Door open")", "null")},
      {"command=write\ntext=Tea \"now\"\ndelay=7\n", payload(R"("Tea \"now\"")", "7")},
      {"command=WRITE\ntext=C:\\path\\x\ndelay=0\n", payload(R"("C:\\path\\x")", "0")},
      {"command=write\ntext=back\\\"slash\ndelay=1.5\n", payload(R"("back\\\"slash")", "null")},
      {"command=write\ntext=Soon\ndelay=007\n", payload(R"("Soon")", "7")},
      {"command=clear\n", ""},
  };
  std::vector<std::string> bodies;
  std::vector<std::string> expected{"0 1 " + kStatusTopic + " online", "0 1 " + kDiscoveryTopic + " " + kDiscovery};
  for (const Case& c : cases) {
    bodies.push_back(c.body);
    if (!c.expected.empty()) expected.push_back("0 1 " + kDisplayTopic + " " + c.expected);
  }
  const long long sentMs = wallMs();
  sendToHub(bodies);
  ASSERT_TRUE(eventually([&] { return live->outLines().size() >= expected.size(); })) << live->out() << daemon_->err();
  const std::vector<std::string> got = live->outLines();
  ASSERT_EQ(got.size(), expected.size()) << live->out();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(withoutTime(got[i]), expected[i]);
    if (got[i].rfind("0 1 " + kDisplayTopic + " ", 0) != 0) continue;
    // Received after it was sent, within the clocks' resolution and the wait.
    const long long receivedMs = receivedAtMs(got[i]);
    EXPECT_GE(receivedMs, sentMs - 5) << got[i];
    EXPECT_LE(receivedMs, wallMs()) << got[i];
  }

  // Retained: a subscriber joining now gets online and the config, no display.
  auto late = subscribe();
  ASSERT_TRUE(eventually([&] { return late->outLines().size() >= 2; })) << late->out();
  std::vector<std::string> retained = late->outLines();
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained, (std::vector<std::string>{"1 1 " + kDiscoveryTopic + " " + kDiscovery,
                                                "1 1 " + kStatusTopic + " online"}));

  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit());
  ASSERT_TRUE(live->waitOut(kStatusTopic + " offline\n")) << live->out();
  auto after = subscribe();
  ASSERT_TRUE(after->waitOut("1 1 " + kStatusTopic + " offline\n")) << after->out();
  EXPECT_EQ(countOf(daemon_->err(), kPassword), 0u);
}

// kill -9: the broker publishes the will, "offline", retained.
TEST_F(MqttTest, TheWillSaysOfflineWhenTheDaemonDies) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  auto live = subscribe();
  ASSERT_TRUE(live->waitOut("1 1 " + kStatusTopic + " online\n")) << live->out();
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(live->waitOut("0 1 " + kStatusTopic + " offline\n")) << live->out();
  auto after = subscribe();
  ASSERT_TRUE(after->waitOut("1 1 " + kStatusTopic + " offline\n")) << after->out();
}

// The daemon's counts from its status line (SIGUSR1): sent (acknowledged by
// the broker), failed, dropped; all -1 until the line is there.
struct Counts {
  long long sent = -1, failed = -1, dropped = -1;
};
Counts statusCounts(Child& daemon) {
  const std::size_t before = countOf(daemon.err(), "tarnwick: status: mqtt ");
  daemon.signal(SIGUSR1);
  Counts counts;
  if (!eventually([&] { return countOf(daemon.err(), "tarnwick: status: mqtt ") > before; })) return counts;
  const std::string& err = daemon.err();
  const std::string line = err.substr(err.rfind("tarnwick: status: mqtt "));
  std::smatch m;
  if (std::regex_search(line, m, std::regex(R"(sent (\d+), failed (\d+), dropped (\d+))")))
    counts = {std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
  return counts;
}

long long rssKiB(pid_t pid) {
  std::smatch m;
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)")) ? std::stoll(m[1]) : -1;
}

// Display requests ("n<index>" and `padding` bytes), in bursts the sockets
// on the way take whole: a burst goes out only while fewer than kAhead of
// those sent are still on their way to the daemon (its "write:" lines say
// which arrived), so a slow build (Debug, ASan) loses none in the kernel's
// buffers.  `readers` have their output read meanwhile, so that none of
// them (a subscriber) waits on a full pipe.
void sendNumbered(Child& daemon, int first, int count, std::size_t padding,
                  std::initializer_list<Child*> readers = {}) {
  constexpr int kBurst = 50;
  constexpr std::size_t kAhead = 100;
  constexpr std::string_view kWrite = "tarnwick: write: n";
  // The daemon's write lines, counted from where the last look stopped.
  std::size_t scanned = 0;
  std::size_t arrived = 0;
  const auto countArrived = [&] {
    const std::string& err = daemon.err();
    for (std::size_t at = err.find(kWrite, scanned); at != std::string::npos; at = err.find(kWrite, at + 1)) ++arrived;
    scanned = err.size() >= kWrite.size() ? err.size() - kWrite.size() + 1 : 0;
    return arrived;
  };
  const std::size_t before = countArrived();
  for (int i = first; i < first + count; i += kBurst) {
    std::vector<std::string> bodies;
    for (int k = i; k < std::min(i + kBurst, first + count); ++k)
      bodies.push_back("command=write\ntext=n" + std::to_string(100000 + k) + std::string(padding, 'x') + "\n");
    sendToHub(bodies);
    const std::size_t sent = static_cast<std::size_t>(std::min(i + kBurst, first + count) - first);
    xpltest::eventually(
        [&] {
          for (Child* reader : readers) reader->out();
          return countArrived() - before + kAhead >= sent;
        },
        10000);
  }
}

// The broker goes away: requests wait within the bounds (the oldest
// dropped past them, with one line), the daemon retries with growing
// pauses, and once the broker is back the rest arrive in order, once each.
// The counts say what happened: sent are the acknowledged, dropped the
// never delivered.
TEST_F(MqttTest, RequestsWaitForABrokerThatCameBackBoundedAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(startConnected());

  broker_->signal(SIGTERM);
  ASSERT_TRUE(broker_->waitExit());
  ASSERT_TRUE(daemon_->waitErr("tarnwick: lost the connection to MQTT broker 127.0.0.1:" + std::to_string(port_)))
      << daemon_->err();
  // Past the byte bound: about 4 MiB of 1.3 KB payloads is some 3 000.
  constexpr int kSent = 3400;
  sendNumbered(*daemon_, 0, kSent, 1200);
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "tarnwick: write: n") == kSent; }))
      << countOf(daemon_->err(), "tarnwick: write: n");
  // One line for the drops; the others are counted until a minute passed.
  ASSERT_TRUE(daemon_->waitErr("wait for MQTT broker 127.0.0.1:" + std::to_string(port_) + ": dropped the "));
  EXPECT_EQ(countOf(daemon_->err(), ": dropped the "), 1u) << daemon_->err();
  const Counts held = statusCounts(*daemon_);
  EXPECT_EQ(held.sent, 0);
  EXPECT_GT(held.dropped, 0);
  EXPECT_LT(held.dropped, kSent / 4);

  ASSERT_NO_FATAL_FAILURE(startBroker());
  auto live = subscribe();
  // Retries 1, 2, 4 ... s apart: within 30 s of the broker's return.
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), connectedLine()) == 2; }, 30000)) << daemon_->err();
  const std::size_t kept = static_cast<std::size_t>(kSent - held.dropped);
  // Whole lines only: the subscriber may be half-way through writing one.
  std::vector<int> numbers;
  const auto displayed = [&] {
    numbers.clear();
    for (const std::string& line : live->outLines())
      if (line.rfind("0 1 " + kDisplayTopic + " ", 0) == 0)
        numbers.push_back(std::stoi(line.substr(line.find("\"text\":\"n") + 9, 6)) - 100000);
    return numbers.size() >= kept;
  };
  ASSERT_TRUE(eventually(displayed, 30000)) << numbers.size() << " of " << kept << "\n"
                                            << std::regex_replace(daemon_->err(), std::regex("tarnwick: write: n.*\n"), "");
  std::vector<int> expected;
  for (int i = static_cast<int>(held.dropped); i < kSent; ++i) expected.push_back(i);
  EXPECT_EQ(numbers, expected);
  const Counts after = statusCounts(*daemon_);
  EXPECT_EQ(after.sent, static_cast<long long>(kept));
  EXPECT_EQ(after.dropped, held.dropped);
}

// A burst of 10 000 to a healthy broker: every one delivered, nothing
// dropped, and the counts say so.
TEST_F(MqttTest, ABurstToAHealthyBrokerIsDeliveredWholeAndCountedTrue) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  auto live = subscribe();
  constexpr int kSent = 10000;
  sendNumbered(*daemon_, 0, kSent, 0, {live.get()});
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "tarnwick: write: n") == kSent; }))
      << countOf(daemon_->err(), "tarnwick: write: n");
  ASSERT_TRUE(eventually([&] { return countOf(live->out(), "0 1 " + kDisplayTopic + " ") >= kSent; }))
      << countOf(live->out(), "0 1 " + kDisplayTopic + " ");
  Counts counts;
  ASSERT_TRUE(eventually([&] { return (counts = statusCounts(*daemon_)).sent == kSent; })) << counts.sent;
  EXPECT_EQ(counts.dropped, 0);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(countOf(daemon_->err(), "dropped the"), 0u);
}

// A broker that stops reading while connected (SIGSTOP): whatever arrives,
// the daemon holds a few MiB at most, notices within seconds, counts what
// it dropped, and delivers the rest once the broker runs again.
TEST_F(MqttTest, AStalledBrokerCostsAFewMiBAndIsNoticed) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const long long startKiB = rssKiB(daemon_->pid());
  broker_->signal(SIGSTOP);
  constexpr int kSent = 20000;  // some 20 MB of requests
  long long peakKiB = startKiB;
  for (int i = 0; i < kSent; i += 1000) {
    sendNumbered(*daemon_, i, 1000, 1000);
    peakKiB = std::max(peakKiB, rssKiB(daemon_->pid()));
  }
  // A datagram or two may be lost on the way in this flood: what the daemon
  // received is what it must account for.
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "tarnwick: write: n") >= kSent * 9 / 10; }));
  const long long received = static_cast<long long>(countOf(daemon_->err(), "tarnwick: write: n"));
  peakKiB = std::max(peakKiB, rssKiB(daemon_->pid()));
  ASSERT_TRUE(daemon_->waitErr("no acknowledgement within 10 s", 20000)) << daemon_->err();
  // The queue's bound is 4 MiB; the rest is the allocator's slack.  Under
  // AddressSanitizer freed memory is held in quarantine, so RSS says
  // nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakKiB - startKiB, 12 * 1024) << startKiB << " KiB at the start";
#else
  (void)peakKiB;
#endif
  const Counts held = statusCounts(*daemon_);
  EXPECT_EQ(held.sent, 0);
  EXPECT_GT(held.dropped, received / 2);
  broker_->signal(SIGCONT);
  Counts counts;
  const auto allAccountedFor = [&] {
    counts = statusCounts(*daemon_);
    return counts.sent + counts.dropped == static_cast<long long>(countOf(daemon_->err(), "tarnwick: write: n"));
  };
  ASSERT_TRUE(eventually(allAccountedFor, 90000))
      << counts.sent << " sent, " << counts.dropped << " dropped" << daemon_->err();
}

// A wrong password: one clear line (the password never in it), and the
// daemon keeps trying.
TEST_F(MqttTest, AWrongPasswordIsOneLineAndRetries) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  writeConfig(brokerSettings("not the password"));
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string refused = "tarnwick: cannot connect to MQTT broker 127.0.0.1:" + std::to_string(port_) +
                              ": refused: Connection Refused: not authorised. (check the user and password items)";
  ASSERT_TRUE(daemon_->waitErr(refused)) << daemon_->err();
  // Attempts 1 s, then 2 s apart: the broker sees three within 5 s.
  ASSERT_TRUE(eventually([&] { return countOf(broker_->err(), "not authorised") >= 3; }))
      << broker_->err();
  EXPECT_EQ(countOf(daemon_->err(), "refused"), 1u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "not the password"), 0u);
  sendToHub({"command=write\ntext=still here\n"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: write: still here\n")) << daemon_->err();
}

// tls=yes: the certificate is checked against the host item's name, not the
// address the daemon resolved and connects to; a certificate for another
// name, or from a CA the daemon does not trust, is one clear line and no
// connection.  The broker has a plain listener for the watcher and a TLS
// one with a certificate for "localhost" from a CA made here; the daemon
// takes that CA as its store through SSL_CERT_FILE.
TEST_F(MqttTest, TlsChecksTheBrokersNameAndCa) {
  if (access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "openssl is not installed (scripts/deps)";
  auto run = [](const std::vector<std::string>& args) {
    Child child(args, "", kWaitMs);
    ASSERT_TRUE(child.waitExit());
    ASSERT_EQ(child.exitCode(), 0) << child.err();
  };
  const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto makeCa = [&](const std::string& name) {
    std::vector<std::string> args{kOpenssl, "req", "-x509"};
    args.insert(args.end(), ecKey.begin(), ecKey.end());
    args.insert(args.end(), {"-keyout", workDir_ + "/" + name + ".key", "-out", workDir_ + "/" + name + ".pem", "-days",
                             "2", "-subj", "/CN=" + name});
    run(args);
  };
  ASSERT_NO_FATAL_FAILURE(makeCa("testca"));
  ASSERT_NO_FATAL_FAILURE(makeCa("otherca"));
  std::vector<std::string> request{kOpenssl, "req"};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  request.insert(request.end(), {"-keyout", workDir_ + "/broker.key", "-out", workDir_ + "/broker.csr", "-subj",
                                 "/CN=localhost"});
  ASSERT_NO_FATAL_FAILURE(run(request));
  std::ofstream(workDir_ + "/san.cnf") << "subjectAltName=DNS:localhost\n";
  ASSERT_NO_FATAL_FAILURE(run({kOpenssl, "x509", "-req", "-in", workDir_ + "/broker.csr", "-CA", workDir_ + "/testca.pem",
                               "-CAkey", workDir_ + "/testca.key", "-CAcreateserial", "-out", workDir_ + "/broker.pem",
                               "-days", "2", "-extfile", workDir_ + "/san.cnf"}));
  const int tlsPort = freeTcpPort();
  std::ofstream(workDir_ + "/mosquitto.conf", std::ios::app)
      << "listener " << tlsPort << " 127.0.0.1\ncertfile " << workDir_ << "/broker.pem\nkeyfile " << workDir_
      << "/broker.key\n";
  ASSERT_NO_FATAL_FAILURE(startBroker());
  ASSERT_TRUE(eventually([&] { return tcpConnects(tlsPort); })) << broker_->err();
  ASSERT_NO_FATAL_FAILURE(startHub());

  const std::string port = std::to_string(tlsPort);
  struct Case {
    const char* what;
    std::string host;
    const char* ca;
    std::string line;  // the daemon's line about the connection
  };
  const std::string notAccepted = ": the broker's certificate is not accepted: ";
  const Case cases[] = {
      {"the broker's name, a trusted CA", "localhost:" + port, "testca",
       "tarnwick: connected to MQTT broker localhost:" + port + " (TLS)\n"},
      {"the address the certificate does not name", "127.0.0.1:" + port, "testca",
       "tarnwick: cannot connect to MQTT broker 127.0.0.1:" + port + notAccepted + "IP address mismatch;"},
      {"a CA the daemon does not trust", "localhost:" + port, "otherca",
       "tarnwick: cannot connect to MQTT broker localhost:" + port + notAccepted +
           "unable to get local issuer certificate;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig({"protocol=mqtt", "host=" + c.host, std::string("user=") + kUser, std::string("password=") + kPassword,
                 "tls=yes"});
    const std::string caFile = workDir_ + "/" + c.ca + ".pem";
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    startDaemon();
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(daemon_->waitErr(c.line)) << daemon_->err() << broker_->err();
    if (c.line.find("connected") != std::string::npos) {
      EXPECT_TRUE(mapsLibssl());
      auto live = subscribe();
      sendToHub({"command=write\ntext=over TLS\n"});
      ASSERT_TRUE(live->waitOut("0 1 " + kDisplayTopic + " " + payloadUpToTime(R"("over TLS")", "null")))
          << live->out() << daemon_->err();
    } else {
      // Attempts 1 s, then 2 s apart: still the one line.
      usleep(3500 * 1000);
      EXPECT_EQ(countOf(daemon_->err(), "not accepted"), 1u) << daemon_->err();
      EXPECT_EQ(countOf(daemon_->err(), "connected to"), 0u) << daemon_->err();
    }
    EXPECT_EQ(countOf(daemon_->err(), kPassword), 0u);
    daemon_.reset();
  }
}

// End to end with the project's own tools: a daemon whose file predates the
// MQTT items is switched to the broker by `xpl-send config.response`
// through xpl-hub, then shows an `xpl-send` display request there.  The
// file gains the MQTT items that were set, and only those.
TEST_F(MqttTest, XplSendThroughTheHubSwitchesToTheBrokerAndDisplays) {
  ASSERT_NO_FATAL_FAILURE(startBroker());
  const std::string before =
      std::string("[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
                  "option=appname\noption=notename\noption=password\noption=protocol\noption=host[4]\n"
                  "newconf=") + kInstance + "\ninterval=5\nfilter=\ngroup=\nappname=Hall\nnotename=osd.basic\n"
                  "password=\nprotocol=udp\n";
  std::ofstream(workDir_ + "/tarnwick.xml") << before;
  chmod((workDir_ + "/tarnwick.xml").c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto live = subscribe();
  auto xplSend = [](std::vector<std::string> args) {
    args.insert(args.begin(), binPath("xpl-send"));
    Child send(args, "", kWaitMs);
    ASSERT_TRUE(send.waitExit());
    ASSERT_EQ(send.exitCode(), 0) << send.err();
  };
  // A configuration manager sends the unset items back empty: the default,
  // not a refusal.
  ASSERT_NO_FATAL_FAILURE(xplSend({"--target", kDevice, "config.response", std::string("newconf=") + kInstance,
                                   "appname=Hall", "notename=osd.basic", "password=", "protocol=udp", "topic=",
                                   "user=", "tls=", "discovery="}));
  const std::string host = "host=127.0.0.1:" + std::to_string(port_);
  ASSERT_NO_FATAL_FAILURE(xplSend({"--target", kDevice, "config.response", std::string("newconf=") + kInstance,
                                   "appname=Hall", "notename=osd.basic", std::string("password=") + kPassword,
                                   "protocol=mqtt", host, "topic=xpl/hall", std::string("user=") + kUser}));
  ASSERT_TRUE(daemon_->waitErr(connectedLine())) << daemon_->err();
  ASSERT_TRUE(live->waitOut("0 1 xpl/hall/status online\n")) << live->out();
  ASSERT_NO_FATAL_FAILURE(xplSend({"osd.basic", "command=write", "text=from xpl-send"}));
  ASSERT_TRUE(live->waitOut(R"("text":"from xpl-send")")) << live->out() << daemon_->err();
  EXPECT_NE(live->out().find("0 1 xpl/hall/display {\"event_type\":\"write\",\"text\":\"from xpl-send\""),
            std::string::npos)
      << live->out();

  const std::string after = readFile(workDir_ + "/tarnwick.xml");
  std::string expected = before;
  expected.insert(expected.find("newconf="), "option=topic\noption=user\n");
  expected.replace(expected.find("password=\nprotocol=udp\n"), std::string::npos,
                   std::string("password=") + kPassword + "\nprotocol=mqtt\n" + host + "\ntopic=xpl/hall\nuser=" +
                       kUser + "\n");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(countOf(daemon_->err(), "refused"), 0u) << daemon_->err();
}

// A broker of the test's own on a free port of 127.0.0.1 that misbehaves in
// one way: it takes connections one after another, reads CONNECT, accepts
// it, then does what `mode` says.  Each connection is served for at most
// kTrafficMs, the whole server lives at most kLifetimeMs, and it stops when
// destroyed.
class MisbehavingBroker {
 public:
  enum class Mode {
    kQos2Flood,           // PUBLISH QoS 2 packets as fast as the socket takes them, never a PUBREL
    kOversized,           // a PUBLISH announcing 256 MiB, then junk in 64 KiB pieces
    kDropAtFirstPublish,  // closes the connection at the client's first PUBLISH
    kNeverAcknowledge,    // answers pings, never a PUBACK or SUBACK
  };

  explicit MisbehavingBroker(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0)
      return;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  MisbehavingBroker(const MisbehavingBroker&) = delete;
  MisbehavingBroker& operator=(const MisbehavingBroker&) = delete;
  ~MisbehavingBroker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static constexpr int kTrafficMs = 15000;
  static constexpr int kLifetimeMs = 40000;
  static constexpr std::size_t kPiece = 64 * 1024;

  static long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Waits up to 100 ms for `events` on `fd`; answers the events that came.
  static short waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 100) > 0 ? p.revents : 0;
  }

  void serve() {
    const long long end = nowMs() + kLifetimeMs;
    while (!stop_ && nowMs() < end) {
      if ((waitFor(listener_, POLLIN) & POLLIN) == 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serveOne(fd, std::min(end, nowMs() + kTrafficMs));
      close(fd);
    }
  }

  // Reads what arrived (without waiting) onto `inbox`; false once the
  // client closed or the connection failed.
  static bool readAvailable(int fd, std::string& inbox) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        inbox.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
  }
  // Writes all of `bytes` while the client reads; false when it does not.
  bool writeAll(int fd, std::string_view bytes, long long end) {
    while (!bytes.empty()) {
      if (stop_ || nowMs() >= end) return false;
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      waitFor(fd, POLLOUT);
    }
    return true;
  }
  // The next whole packet from the client into `frame`; false when the
  // connection ended or the time is up.
  bool nextPacket(int fd, std::string& inbox, tarnwick::mqtt::Frame& frame, long long end) {
    using Status = tarnwick::mqtt::Frame::Status;
    for (;;) {
      frame = tarnwick::mqtt::readFrame(inbox, kPiece);
      if (frame.status == Status::kComplete) return true;
      if (frame.status != Status::kIncomplete) return false;
      if (stop_ || nowMs() >= end) return false;
      waitFor(fd, POLLIN);
      if (!readAvailable(fd, inbox)) return false;
    }
  }

  void serveOne(int fd, long long end) {
    using tarnwick::mqtt::PacketType;
    std::string inbox;
    tarnwick::mqtt::Frame frame;
    if (!nextPacket(fd, inbox, frame, end) || frame.type() != PacketType::kConnect) return;
    inbox.erase(0, frame.size);
    if (!writeAll(fd, std::string_view("\x20\x02\x00\x00", 4), end)) return;
    switch (mode_) {
      case Mode::kQos2Flood: {
        std::uint16_t id = 0;
        while (readAvailable(fd, inbox)) {
          inbox.clear();
          std::string burst;
          for (int i = 0; i < 64; ++i) {
            if (++id == 0) id = 1;
            tarnwick::mqtt::appendPublish(burst, "x", std::string(100, 'q'), 2, false, id);
          }
          if (!writeAll(fd, burst, end)) return;
        }
        return;
      }
      case Mode::kOversized: {
        std::string junk(kPiece, 'j');
        if (!writeAll(fd, std::string_view("\x30\xff\xff\xff\x7f", 5), end)) return;
        while (readAvailable(fd, inbox)) {
          inbox.clear();
          if (!writeAll(fd, junk, end)) return;
        }
        return;
      }
      case Mode::kDropAtFirstPublish:
      case Mode::kNeverAcknowledge:
        while (nextPacket(fd, inbox, frame, end)) {
          const PacketType type = frame.type();
          inbox.erase(0, frame.size);
          if (type == PacketType::kPublish && mode_ == Mode::kDropAtFirstPublish) {
            // An orderly close (not a reset for bytes left unread): the
            // client reads the end of the stream, then closes its side.
            shutdown(fd, SHUT_WR);
            while (!stop_ && nowMs() < end && readAvailable(fd, inbox)) {
              inbox.clear();
              waitFor(fd, POLLIN);
            }
            return;
          }
          if (type == PacketType::kPingreq && !writeAll(fd, std::string_view("\xd0\x00", 2), end)) return;
        }
        return;
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The daemon's lines other than the echo of each request and the status
// lines asked for.
std::size_t reportLines(const std::string& err) {
  std::size_t count = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tarnwick: write:", 0) != 0 && line.rfind("tarnwick: status:", 0) != 0) ++count;
  return count;
}

// Brokers that flood, announce huge packets, drop the connection or never
// acknowledge: while display requests keep coming, the daemon stays within
// a few MiB, says what went wrong in one line (not one per reconnect), and
// its loop keeps answering (the status lines keep coming).
TEST_F(MqttTest, MisbehavingBrokersCostBoundedMemoryAndLines) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  struct Case {
    MisbehavingBroker::Mode mode;
    const char* what;
    std::string reason;  // in the line saying the connection was lost
    int connections;     // at least, with pauses of 1, 2, 4, 8 s between them
  };
  const Case cases[] = {
      {MisbehavingBroker::Mode::kQos2Flood, "QoS 2 flood",
       "the broker sent a PUBLISH never subscribed to (QoS 2, 105 bytes)", 4},
      {MisbehavingBroker::Mode::kOversized, "256 MiB announced",
       "the broker sent a packet of " + std::to_string(tarnwick::mqtt::kMaxRemainingLength + 5) +
           " bytes (at most 4096 are taken)", 4},
      {MisbehavingBroker::Mode::kDropAtFirstPublish, "dropped at the first publish", "the broker closed the connection",
       4},
      {MisbehavingBroker::Mode::kNeverAcknowledge, "never acknowledging", "no acknowledgement within 10 s", 2},
  };
  constexpr long long kPhaseMs = 22000;
  constexpr long long kGrowthKiBMax = 16 * 1024;
  constexpr std::size_t kLinesMax = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingBroker broker(c.mode);
    ASSERT_NE(broker.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(broker.port());
    writeConfig({"protocol=mqtt", "host=" + host, std::string("user=") + kUser, std::string("password=") + kPassword});
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    const long long startKiB = rssKiB(daemon_->pid());
    long long peakKiB = startKiB;
    const long long start = wallMs();
    long long nextStatusMs = start + 2000;
    int statusLines = 0;
    for (int i = 0; wallMs() - start < kPhaseMs; ++i) {
      sendToHub({"command=write\ntext=tick " + std::to_string(i) + "\n"});
      daemon_->err();
      peakKiB = std::max(peakKiB, rssKiB(daemon_->pid()));
      if (wallMs() >= nextStatusMs) {
        ASSERT_NE(statusCounts(*daemon_).sent, -1) << "no status line after " << (wallMs() - start) << " ms\n"
                                                  << daemon_->err();
        ++statusLines;
        nextStatusMs = wallMs() + 2000;
      }
      usleep(100 * 1000);
    }
    const std::string err = daemon_->err();
    EXPECT_GE(statusLines, 5);
    EXPECT_GE(broker.connections(), c.connections) << err;
    // The requests kept being taken in (a few may be lost while the hub
    // learns of the new daemon).
    EXPECT_GT(countOf(err, "tarnwick: write: tick "), kPhaseMs / 100 / 2) << err;
    EXPECT_NE(err.find("tarnwick: lost the connection to MQTT broker " + host + ": " + c.reason +
                       "; trying again in 1 s\n"),
              std::string::npos)
        << err;
    // One line for the matter, not one per reconnect.
    EXPECT_EQ(countOf(err, "tarnwick: lost the connection"), 1u) << err;
    EXPECT_LE(reportLines(err), kLinesMax) << err;
    EXPECT_LT(peakKiB - startKiB, kGrowthKiBMax) << startKiB << " KiB at the start";
    daemon_.reset();
  }
}

// "RETAIN TOPIC" of each line a subscriber printed, sorted.
std::vector<std::string> retainedAndTopics(Child& sub) {
  std::vector<std::string> got;
  for (const std::string& line : sub.outLines()) {
    std::istringstream in(line);
    std::string retain, qos, topic;
    in >> retain >> qos >> topic;
    got.push_back(retain + " " + topic);
  }
  std::sort(got.begin(), got.end());
  return got;
}

// What the daemon retained and no longer owns goes: a new instance name
// leaves no ghost device of the old one, discovery=no takes the config
// away, and another protocol leaves nothing of ours retained.  (A cleared
// topic is a zero-length retained publish, which the broker forgets.)
TEST_F(MqttTest, RetainedTopicsNoLongerOwnedAreCleared) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  auto live = subscribe();
  ASSERT_TRUE(live->waitOut("1 1 " + kDiscoveryTopic + " " + kDiscovery + "\n")) << live->out();
  ASSERT_TRUE(live->waitOut("1 1 " + kStatusTopic + " online\n")) << live->out();

  // The time a subscriber joining now is given for what is retained.
  const auto settle = [] { usleep(1500 * 1000); };
  const std::string instanceB = "ghostb";
  const std::string deviceB = "quorvex-growl." + instanceB;
  const std::string statusB = "xpl/" + deviceB + "/status";
  const std::string discoveryB = "homeassistant/event/quorvex-growl_" + instanceB + "/display/config";
  sendConfigResponse(kDevice, instanceB, brokerSettings());
  ASSERT_TRUE(live->waitOut(" " + kDiscoveryTopic + " \n")) << live->out() << daemon_->err();
  ASSERT_TRUE(live->waitOut(" " + kStatusTopic + " \n")) << live->out();
  ASSERT_TRUE(live->waitOut(" " + statusB + " online\n")) << live->out() << daemon_->err();
  ASSERT_TRUE(live->waitOut(" " + discoveryB + " {")) << live->out();
  {
    auto late = subscribe();
    settle();
    EXPECT_EQ(retainedAndTopics(*late), (std::vector<std::string>{"1 " + discoveryB, "1 " + statusB}))
        << late->out() << "live:\n" << live->out() << daemon_->err() << broker_->err();
    EXPECT_NE(late->out().find("1 1 " + discoveryB + " {\"name\":\"Display\",\"unique_id\":\"quorvex-growl_" +
                               instanceB + "_display\""),
              std::string::npos)
        << late->out();
    EXPECT_NE(late->out().find("1 1 " + statusB + " online\n"), std::string::npos) << late->out();
  }

  // The settings change says goodbye ("offline") and comes back online.
  std::vector<std::string> noDiscovery = brokerSettings();
  noDiscovery.push_back("discovery=no");
  sendConfigResponse(deviceB, instanceB, noDiscovery);
  ASSERT_TRUE(live->waitOut(" " + discoveryB + " \n")) << live->out() << daemon_->err();
  ASSERT_TRUE(eventually([&] { return countOf(live->out(), " " + statusB + " online\n") >= 2; }))
      << live->out() << daemon_->err();
  {
    auto late = subscribe();
    settle();
    EXPECT_EQ(late->out(), "1 1 " + statusB + " online\n");
  }

  sendConfigResponse(deviceB, instanceB, {"protocol=udp"});
  ASSERT_TRUE(live->waitOut(" " + statusB + " \n")) << live->out() << daemon_->err();
  {
    auto late = subscribe();
    settle();
    EXPECT_EQ(late->out(), "");
  }
}

// Home Assistant announces its start ("online" on homeassistant/status):
// the daemon publishes its discovery config again, once; anything else
// there ("offline") does not.
TEST_F(MqttTest, HomeAssistantsBirthMessageBringsTheConfigAgain) {
  if (access(kPub, X_OK) != 0) GTEST_SKIP() << "mosquitto_pub is not installed (scripts/deps)";
  ASSERT_NO_FATAL_FAILURE(startConnected());
  auto live = subscribe();
  ASSERT_TRUE(live->waitOut("1 1 " + kDiscoveryTopic + " " + kDiscovery + "\n")) << live->out();
  const auto announce = [&](const std::string& message) {
    Child pub({kPub, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", "watcher", "-P", "watchpw", "-q", "1", "-t",
               "homeassistant/status", "-m", message},
              "", kWaitMs);
    ASSERT_TRUE(pub.waitExit());
    ASSERT_EQ(pub.exitCode(), 0) << pub.err();
  };
  ASSERT_NO_FATAL_FAILURE(announce("offline"));
  ASSERT_TRUE(live->waitOut("homeassistant/status offline\n")) << live->out();
  ASSERT_NO_FATAL_FAILURE(announce("online"));
  ASSERT_TRUE(live->waitOut("0 1 " + kDiscoveryTopic + " " + kDiscovery + "\n")) << live->out() << daemon_->err();
  usleep(1000 * 1000);
  EXPECT_EQ(countOf(live->out(), " " + kDiscoveryTopic + " "), 2u) << live->out();
  EXPECT_EQ(countOf(daemon_->err(), "lost the connection"), 0u) << daemon_->err();
}

// The host's address that the broker connection goes out from is deleted
// (a DHCP renewal handing out another): the broker's answers would go to an
// address no one has and the connection would die only at the
// acknowledgement deadline.  The daemon notices the departure from the
// kernel's announcement, says so in one line, and connects again at once;
// the request sent meanwhile is delivered.  The broker is reached at
// 198.51.100.1 from a second address of the host (the local route's
// preferred source), which then goes.
TEST_F(MqttTest, ALocalAddressThatLeftTheHostMeansAReconnectAtOnce) {
  const auto ip = [](const std::string& args) {
    return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  constexpr const char* kBrokerAddress = "198.51.100.1";
  constexpr const char* kLeaving = "198.51.100.50";
  const int lanPort = freeTcpPort();
  std::ofstream(workDir_ + "/mosquitto.conf", std::ios::app) << "listener " << lanPort << " " << kBrokerAddress << "\n";
  ASSERT_TRUE(ip(std::string("addr add ") + kLeaving + "/32 dev xpl0"));
  ASSERT_TRUE(ip(std::string("route replace local ") + kBrokerAddress +
                 " dev xpl0 table local proto kernel scope host src " + kLeaving));
  ASSERT_NO_FATAL_FAILURE(startBroker());
  auto live = subscribe();
  const std::string broker = std::string(kBrokerAddress) + ":" + std::to_string(lanPort);
  writeConfig({"protocol=mqtt", "host=" + broker, std::string("user=") + kUser, std::string("password=") + kPassword});
  ASSERT_NO_FATAL_FAILURE(startHub());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string connected = "tarnwick: connected to MQTT broker " + broker + "\n";
  ASSERT_TRUE(daemon_->waitErr(connected)) << daemon_->err();
  // The broker saw the connection come from the second address.
  ASSERT_TRUE(eventually([&] { return broker_->err().find(std::string(kLeaving) + ":") != std::string::npos; }))
      << broker_->err();
  sendToHub({"command=write\ntext=before\n"});
  ASSERT_TRUE(live->waitOut("\"text\":\"before\"")) << live->out();

  // The address goes; the local route prefers the one that stays.
  ASSERT_TRUE(ip(std::string("addr del ") + kLeaving + "/32 dev xpl0"));
  ASSERT_TRUE(ip(std::string("route replace local ") + kBrokerAddress +
                 " dev xpl0 table local proto kernel scope host src " + kBrokerAddress));
  sendToHub({"command=write\ntext=after\n"});
  EXPECT_TRUE(daemon_->waitErr("tarnwick: MQTT broker " + broker + ": local address " + kLeaving +
                                   " left this host; reconnecting\n",
                               10000))
      << daemon_->err();
  EXPECT_TRUE(live->waitOut("\"text\":\"after\"", 10000)) << live->out() << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), connected), 2u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "left this host"), 1u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "lost the connection"), 0u) << daemon_->err();
}

}  // namespace
