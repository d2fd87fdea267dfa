// The configuration protocol over real sockets, inside the private network
// namespace made by scripts/netns-run: config.list and config.current
// answers, and the order of what a config.response does to an enabled
// service (goodbye, file, heartbeat, listeners).
//
// The runtime runs as a hub client on a system-chosen port; requests are
// sent to it on 127.0.0.1, and a socket of the test on the xPL port sees
// what the library broadcasts.  No hub runs, so nothing is echoed back.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_segment.h"
#include "temp_dir.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

// What the library broadcast, in order, and what the configuration file
// held at the moment of each send.
struct SentRecord {
  std::string schema;
  std::string source;
  bool fileExisted;
  std::string fileText;
};
std::vector<SentRecord> sentLog;
std::string watchedFile;  // configuration file observed at each send

}  // namespace

// Forwarding sendto: notes every broadcast of the library before it leaves.
// The test binary is its own process; nothing else sees this wrapper.
extern "C" ssize_t sendto(int fd, const void* data, std::size_t length, int flags, const sockaddr* address,
                          socklen_t addressLength) {
  using SendTo = ssize_t (*)(int, const void*, std::size_t, int, const sockaddr*, socklen_t);
  static SendTo next = reinterpret_cast<SendTo>(dlsym(RTLD_NEXT, "sendto"));
  if (fd == xpl::xPLBroadcastFD && fd >= 0) {
    const xpltest::XplText parsed = xpltest::parseXplText(std::string(static_cast<const char*>(data), length));
    const bool exists = !watchedFile.empty() && xpltest::fileExists(watchedFile);
    sentLog.push_back({parsed.schema, parsed.headerValue("source"), exists,
                       exists ? xpltest::readFile(watchedFile) : std::string()});
  }
  return next(fd, data, length, flags, address, addressLength);
}

namespace {

using xpltest::XplText;

// The runtime is started once for the binary and shut down at its end.
class RuntimeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) return;
    started = xPL_initialize(xcViaHub) == TRUE;
  }
  void TearDown() override {
    if (started) xPL_shutdown();
  }
  static inline bool started = false;
};
[[maybe_unused]] const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class NetConfig : public testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    ASSERT_TRUE(RuntimeEnvironment::started) << "xPL_initialize failed";
    ASSERT_GE(observer_.fd(), 0);
    ASSERT_TRUE(observer_.reuseAddress());
    ASSERT_TRUE(observer_.bindTo("0.0.0.0", xpl::kXplPort));

    path_ = dir_.file("tarnwick.xml");
    watchedFile = path_;
    service_ = xPL_createConfigurableService("quorvex", "growl", path_.c_str());
    ASSERT_NE(service_, nullptr);
    xPL_setServiceInstanceID(service_, "kitchen");
    for (auto [name, value] : {std::pair{"appname", "tarnwick"}, {"notename", "osd.basic"}, {"password", ""}}) {
      ASSERT_TRUE(xPL_addServiceConfigurable(service_, name, xPL_CONFIG_OPTIONAL, 1));
      xPL_setServiceConfigValue(service_, name, value);
    }
  }

  void TearDown() override {
    if (service_ != nullptr) xPL_releaseService(service_);
    EXPECT_EQ(xPL_getServiceCount(), 0);
    watchedFile.clear();
  }

  // Enables the service and swallows its first heartbeat.
  void enable() {
    xPL_setServiceEnabled(service_, TRUE);
    const std::vector<XplText> first = collect(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].schema, "config.app");
  }

  // Sends one message text to the library's port and lets the loop serve it.
  void deliver(const std::string& text) {
    ASSERT_TRUE(xpltest::UdpSocket().sendTo("127.0.0.1", xPL_getPort(), text));
    xPL_processMessages(0);
  }

  // Waits (bounded) for at least `expected` datagrams, then takes whatever
  // else is already queued.  Loopback delivery is synchronous, so the wait
  // only matters on a slow machine.
  std::vector<XplText> collect(std::size_t expected, int timeoutMs = 2000) {
    std::vector<XplText> out;
    char buffer[2048];
    for (;;) {
      const ssize_t got = ::recv(observer_.fd(), buffer, sizeof buffer, 0);
      if (got >= 0) {
        out.push_back(xpltest::parseXplText(std::string(buffer, static_cast<std::size_t>(got))));
        continue;
      }
      if (out.size() >= expected || timeoutMs <= 0) return out;
      pollfd waitFor{observer_.fd(), POLLIN, 0};
      ::poll(&waitFor, 1, 100);
      timeoutMs -= 100;
    }
  }

  // Answers only: the regular heartbeats of an enabled service may fall
  // due at any time on a slow machine and are not what these tests look at.
  std::vector<XplText> collectAnswers(std::size_t expected, int timeoutMs = 2000) {
    std::vector<XplText> out;
    for (XplText& message : collect(expected, timeoutMs))
      if (message.schema != "config.app") out.push_back(std::move(message));
    return out;
  }

  static std::string request(const std::string& type, const std::string& schema, const std::string& target,
                             const std::string& body) {
    return type + "\n{\nhop=1\nsource=acme-manager.desk\ntarget=" + target + "\n}\n" + schema + "\n{\n" + body +
           "}\n";
  }

  static std::vector<std::string> bodyLines(const XplText& message) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : message.body) lines.push_back(name + "=" + value);
    return lines;
  }

  // Checks a broadcast answer of this service.
  void expectAnswer(const XplText& message, const std::string& schema) {
    EXPECT_TRUE(message.valid);
    EXPECT_EQ(message.type, "xpl-stat");
    EXPECT_EQ(message.schema, schema);
    EXPECT_EQ(message.headerValue("target"), "*");
    EXPECT_EQ(message.headerValue("source"), std::string("quorvex-growl.") + xPL_getServiceInstanceID(service_));
  }

  xpltest::TempDir dir_;
  std::string path_;
  xpltest::UdpSocket observer_;  // on the xPL port beside the library (address reuse)
  xPL_ServicePtr service_ = nullptr;
};

const std::vector<std::string> kGatewayList = {
    "reconf=newconf", "reconf=interval", "option=group[255]", "option=filter[255]",
    "option=appname", "option=notename", "option=password",
};

TEST_F(NetConfig, ListRequestInAnyCaseGetsTheListedBody) {
  enable();
  for (const char* command : {"request", "REQUEST", "ReQuest"}) {
    SCOPED_TRACE(command);
    deliver(request("xpl-cmnd", "config.list", "*", std::string("command=") + command + "\n"));
    const std::vector<XplText> answers = collectAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    expectAnswer(answers[0], "config.list");
    EXPECT_EQ(bodyLines(answers[0]), kGatewayList);
  }
}

TEST_F(NetConfig, ListShowsCountsAndSkipsUntypedItems) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "zones", xPL_CONFIG_MANDATORY, 16));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "hidden", static_cast<xPL_ConfigurableType>(3), 1));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "mode", xPL_CONFIG_RECONF, 1));
  // Targeted at the device alone: the answer is still a broadcast.
  deliver(request("xpl-cmnd", "config.list", "quorvex-growl.kitchen", "command=request\n"));
  const std::vector<XplText> answers = collectAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  expectAnswer(answers[0], "config.list");
  std::vector<std::string> expected = kGatewayList;
  expected.push_back("config=zones[16]");
  expected.push_back("reconf=mode");
  EXPECT_EQ(bodyLines(answers[0]), expected);
}

TEST_F(NetConfig, RequestsThatDoNotQualifyAreIgnored) {
  enable();
  const std::string cases[] = {
      request("xpl-cmnd", "config.list", "*", ""),                         // no command
      request("xpl-cmnd", "config.list", "*", "command=requests\n"),       // other command
      request("xpl-cmnd", "config.current", "*", "command=list\n"),
      request("xpl-stat", "config.list", "*", "command=request\n"),        // not a command
      request("xpl-trig", "config.current", "*", "command=request\n"),
      request("xpl-cmnd", "config.other", "*", "command=request\n"),       // other schema type
      request("xpl-stat", "config.response", "*", "newconf=elsewhere\n"),  // another device's
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    deliver(text);
    EXPECT_TRUE(collectAnswers(0, 0).empty());
  }
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "kitchen");
  EXPECT_FALSE(xPL_isServiceConfigured(service_));
  EXPECT_FALSE(xpltest::fileExists(path_));
}

TEST_F(NetConfig, CurrentRequestGetsTheListedBody) {
  enable();
  deliver(request("xpl-cmnd", "config.current", "*", "command=request\n"));
  std::vector<XplText> answers = collectAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  expectAnswer(answers[0], "config.current");
  EXPECT_EQ(bodyLines(answers[0]), (std::vector<std::string>{"newconf=kitchen", "interval=5", "group=", "filter=",
                                                             "appname=tarnwick", "notename=osd.basic",
                                                             "password="}));
}

TEST_F(NetConfig, CurrentShowsGroupsFiltersAndOnlySlotsWithText) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "zones", xPL_CONFIG_OPTIONAL, 4));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "empty", xPL_CONFIG_OPTIONAL, 2));
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  xPL_addNamedValue(list, "group", "xpl-group.one");
  xPL_addNamedValue(list, "group", "xpl-group.two");
  xPL_addNamedValue(list, "filter", "XPL-CMND.*.*.*.osd.basic");
  xPL_addNamedValue(list, "appname", "x");
  xpl::installNewConfig(service_, list, TRUE);
  xPL_freeNamedValueList(list);
  // First slot without text, second with: only the second is shown.
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "zones", nullptr));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "zones", "second"));
  service_->heartbeatInterval = -61;  // any int must be shown, sign included

  // Targeted: the service's filter would drop a broadcast request.
  deliver(request("xpl-cmnd", "config.current", "quorvex-growl.kitchen", "command=request\n"));
  const std::vector<XplText> answers = collectAnswers(1);
  ASSERT_EQ(answers.size(), 1u);
  expectAnswer(answers[0], "config.current");
  EXPECT_EQ(bodyLines(answers[0]),
            (std::vector<std::string>{"newconf=kitchen", "interval=-1", "group=xpl-group.one", "group=xpl-group.two",
                                      "filter=xpl-cmnd.*.*.*.osd.basic", "appname=x", "notename=", "password=",
                                      "zones=second", "empty="}));
}

// What the config-changed listener saw when it ran.
struct ChangeView {
  int calls = 0;
  std::size_t sendsBefore = 0;
  bool fileExisted = false;
};

void noteChange(xPL_ServicePtr, xPL_ObjectPtr userValue) {
  auto* view = static_cast<ChangeView*>(userValue);
  ++view->calls;
  view->sendsBefore = sentLog.size();
  view->fileExisted = xpltest::fileExists(watchedFile);
}

TEST_F(NetConfig, ResponseWithNewIdentityRestartsInOrder) {
  ChangeView view;
  xPL_addServiceConfigChangedListener(service_, noteChange, &view);
  enable();
  ASSERT_FALSE(xpltest::fileExists(path_));
  sentLog.clear();

  deliver(request("xpl-cmnd", "config.response", "quorvex-growl.kitchen",
                  "newconf=Kitchen\ninterval=10\nappname=fresh\npassword=pw\n"));

  // 1. goodbye under the old identity, the file not yet written;
  // 2. heartbeat under the new identity, the file already in place;
  // 3. the listeners, after both.
  ASSERT_GE(sentLog.size(), 2u);
  EXPECT_EQ(sentLog[0].schema, "config.end");
  EXPECT_EQ(sentLog[0].source, "quorvex-growl.kitchen");
  EXPECT_FALSE(sentLog[0].fileExisted);
  EXPECT_EQ(sentLog[1].schema, "hbeat.app");
  EXPECT_EQ(sentLog[1].source, "quorvex-growl.Kitchen");
  EXPECT_TRUE(sentLog[1].fileExisted);
  EXPECT_NE(sentLog[1].fileText.find("\nnewconf=Kitchen\ninterval=10\n"), std::string::npos);
  EXPECT_EQ(view.calls, 1);
  EXPECT_EQ(view.sendsBefore, 2u);
  EXPECT_TRUE(view.fileExisted);

  // The same two datagrams reached the network.
  const std::vector<XplText> seen = collect(2);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].schema, "config.end");
  EXPECT_EQ(seen[0].headerValue("source"), "quorvex-growl.kitchen");
  EXPECT_EQ(seen[1].schema, "hbeat.app");
  EXPECT_EQ(seen[1].headerValue("source"), "quorvex-growl.Kitchen");
  EXPECT_EQ(seen[1].bodyValue("interval"), "10");

  EXPECT_TRUE(xPL_isServiceEnabled(service_));
  EXPECT_TRUE(xPL_isServiceConfigured(service_));
  EXPECT_EQ(xPL_getHeartbeatInterval(service_), 600);
  EXPECT_STREQ(xPL_getServiceConfigValue(service_, "appname"), "fresh");
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "notename"), 0);  // left out: cleared
}

TEST_F(NetConfig, ResponseWithoutChangesRestartsNothingButSavesAndTells) {
  ChangeView view;
  xPL_addServiceConfigChangedListener(service_, noteChange, &view);
  enable();
  sentLog.clear();

  // No "command" pair is needed; the current instance and interval change
  // nothing, so there is no goodbye.  Being the first configuration, it is
  // announced at once with a fresh hbeat.app: the cached config.app promised
  // a 1-minute interval that the configured schedule no longer keeps, and a
  // hub would expire the device.
  deliver(request("xpl-cmnd", "config.response", "*", "newconf=kitchen\ninterval=5\nappname=same\n"));
  ASSERT_EQ(sentLog.size(), 1u);
  EXPECT_EQ(sentLog[0].schema, "hbeat.app");
  EXPECT_EQ(sentLog[0].source, "quorvex-growl.kitchen");
  EXPECT_TRUE(sentLog[0].fileExisted);
  EXPECT_EQ(view.calls, 1);
  EXPECT_EQ(view.sendsBefore, 1u);
  EXPECT_TRUE(view.fileExisted);
  const std::vector<XplText> seen = collect(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].schema, "hbeat.app");
  EXPECT_EQ(seen[0].bodyValue("interval"), "5");
  EXPECT_TRUE(xPL_isServiceConfigured(service_));
  EXPECT_NE(xpltest::readFile(path_).find("\nappname=same\n"), std::string::npos);

  // Once configured, an unchanged response sends nothing at all.
  sentLog.clear();
  deliver(request("xpl-cmnd", "config.response", "*", "newconf=kitchen\ninterval=5\nappname=again\n"));
  EXPECT_TRUE(sentLog.empty());
  EXPECT_EQ(view.calls, 2);
  EXPECT_TRUE(collect(0, 0).empty());
  EXPECT_NE(xpltest::readFile(path_).find("\nappname=again\n"), std::string::npos);
}

TEST_F(NetConfig, ResponseToADisabledServiceSavesButTellsNobody) {
  ChangeView view;
  xPL_addServiceConfigChangedListener(service_, noteChange, &view);
  sentLog.clear();
  deliver(request("xpl-cmnd", "config.response", "*", "newconf=elsewhere\ninterval=2\n"));
  EXPECT_TRUE(sentLog.empty());
  EXPECT_EQ(view.calls, 0);
  EXPECT_FALSE(xPL_isServiceEnabled(service_));
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "elsewhere");
  EXPECT_EQ(xPL_getHeartbeatInterval(service_), 120);
  EXPECT_NE(xpltest::readFile(path_).find("\nnewconf=elsewhere\n"), std::string::npos);
}

}  // namespace
