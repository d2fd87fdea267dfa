// The companion tools (xpl-hub, xpl-send, xpl-logger) as separate programs,
// talking over real sockets inside the private network namespace that
// scripts/netns-run makes (xpl0 = 198.51.100.1/24).
//
// Observers:
//   - FakeClient: a plain UDP socket that announces itself to the hub with
//     hand-written heartbeats and records every datagram relayed to it;
//   - Sniffer: a socket sharing port 3865 (address reuse) that sees every
//     broadcast on the segment -- used only while no hub runs, since the hub
//     refuses to start beside another holder of the port;
//   - xpl-logger instances and one in-process library client.
// Ordering, not sleeping: a later "marker" message that has arrived proves
// that an earlier one was either relayed already or never will be.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "net_segment.h"
#include "temp_dir.h"
#include "testhub.h"
#include "xpl_datagram.h"
#include "xPL.h"

namespace {

using xpltest::binPath;
using xpltest::broadcastXpl;
using xpltest::Child;
using xpltest::eventually;
using xpltest::kTestAddress;
using xpltest::kTestInterface;
using xpltest::kXplPort;
using xpltest::toolArgs;
using xpltest::xplDatagram;

// Runs xpl-send to completion; answers its exit code.
int runSend(std::vector<std::string> rest) {
  Child send(toolArgs("xpl-send", rest));
  if (!send.waitExit()) return -1;
  EXPECT_EQ(send.err(), "");
  return send.exitCode();
}

// A socket on port 3865 beside others (address reuse): sees every broadcast.
class Sniffer : public xpltest::UdpTap {
 public:
  Sniffer() : UdpTap(kXplPort) { EXPECT_TRUE(ok()); }
};

std::string heartbeat(const std::string& schema, int port, const std::string& interval,
                      const std::string& remoteIp = kTestAddress, const std::string& source = "acme-fake.one") {
  return xpltest::heartbeatDatagram(schema, port, source, interval, remoteIp);
}

// A hub client made by hand: its own port, its own heartbeats.
class FakeClient : public xpltest::UdpReceiver {
 public:
  explicit FakeClient(std::string source = "acme-fake.one") : source_(std::move(source)) {
    EXPECT_TRUE(socket_.bindTo("0.0.0.0", 0));
  }
  void beat(const std::string& interval = "5", const std::string& schema = "hbeat.app") const {
    broadcastXpl(heartbeat(schema, port(), interval, kTestAddress, source_));
  }
  void goodbye(const std::string& schema = "hbeat.end") const {
    broadcastXpl(heartbeat(schema, port(), "5", kTestAddress, source_));
  }

 private:
  std::string source_;
};

class Hub : public xpltest::HubProcess {
 public:
  using HubProcess::HubProcess;
  // Announces the client until the hub has learned it.  Again and again: the
  // port shows as held from the hub's probe of it on, a moment before the
  // hub's own socket takes it, and a heartbeat in that moment is lost.
  bool attach(const FakeClient& client, const std::string& interval = "5") {
    constexpr int kBeatGapMs = 500;
    const std::string joined = "client joined: port " + std::to_string(client.port()) + " ";
    for (int waited = 0; waited < xpltest::kSoonMs; waited += kBeatGapMs) {
      client.beat(interval);
      if (waitErr(joined, kBeatGapMs)) return true;
    }
    return false;
  }
};

// Starts an xpl-logger and waits until the hub has echoed its heartbeat.
class Logger : public Child {
 public:
  explicit Logger(std::vector<std::string> options) : Child(toolArgs("xpl-logger", options)) {
    EXPECT_TRUE(waitErr("xpl-logger: attached to the xPL hub, listening on port ")) << err();
    const std::string& text = err();
    const auto at = text.find("listening on port ");
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 18);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run (needs xpl0 = 198.51.100.1)";
  }
};

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

struct BadLine {
  std::string tool;
  std::vector<std::string> args;
  std::string reasonFragment;
};

TEST_F(ToolsTest, BadCommandLinesGiveOneLineExitOneAndSendNothing) {
  Sniffer sniffer;
  const std::string tooLong(1499, 'x');
  const std::vector<BadLine> cases = {
      {"xpl-send", {}, "no schema given"},
      {"xpl-send", {"osd"}, "not of the form class.type"},
      {"xpl-send", {"osd.basicxxxx"}, "class and type must each be"},
      {"xpl-send", {"osd.basic", "command"}, "not of the form name=value"},
      {"xpl-send", {"osd.basic", "=write"}, "the name must be"},
      {"xpl-send", {"osd.basic", "na!me=1"}, "the name must be"},
      {"xpl-send", {"osd.basic", "text=a\nb"}, "line feed"},
      {"xpl-send", {"osd.basic", "text=a\rb"}, "control character"},
      {"xpl-send", {"osd.basic", "text=" + tooLong}, "the limit is 1499"},
      {"xpl-send", {"--type", "cmd", "osd.basic"}, "--type wants cmnd, stat or trig"},
      {"xpl-send", {"-c", "-s", "osd.basic"}, "more than one message type"},
      {"xpl-send", {"--source", "acme.panel", "osd.basic"}, "vendor-device.instance"},
      {"xpl-send", {"--source", "acme-pa-nel.x", "osd.basic"}, "device"},
      {"xpl-send", {"--source", "toolongvendor-d.i", "osd.basic"}, "vendor"},
      {"xpl-send", {"--source", "a-b.instance_with_us", "osd.basic"}, "instance"},
      {"xpl-send", {"--target", "XPL-GROUP.", "osd.basic"}, "group name"},
      {"xpl-send", {"--target", "XPL-GROUP.name-longer-than-16", "osd.basic"}, "group name"},
      {"xpl-send", {"--target", "acme-panel", "osd.basic"}, "target"},
      {"xpl-send", {"--bogus", "osd.basic"}, "unknown option '--bogus'"},
      {"xpl-send", {"-x", "osd.basic"}, "unknown option '-x'"},
      {"xpl-send", {"osd.basic", "--source"}, "needs a value"},
      {"xpl-send", {"-interface", "nosuch0", "osd.basic"}, "no network interface named 'nosuch0'"},
      // A name the library could not take must not leave the choice to it.
      {"xpl-send", {"osd.basic", "x=1", "-interface"}, "-interface needs an interface name"},
      {"xpl-send", {"-interface", "averylonginterface0", "osd.basic"}, "longer than 15 characters"},
      {"xpl-send", {"-interface", "", "osd.basic"}, "-interface needs an interface name"},
      {"xpl-hub", {"--max-clients", "0"}, "--max-clients"},
      {"xpl-hub", {"--max-clients", "many"}, "--max-clients"},
      {"xpl-hub", {"--minute", "0"}, "--minute"},
      {"xpl-hub", {"--minute"}, "needs a value"},
      {"xpl-hub", {"extra"}, "unexpected argument 'extra'"},
      {"xpl-hub", {"-interface"}, "-interface needs an interface name"},
      {"xpl-logger", {"--count", "0"}, "--count"},
      {"xpl-logger", {"--time", "-1"}, "--time"},
      {"xpl-logger", {"--time", "soon"}, "--time"},
      {"xpl-logger", {"--schema", "a.b.c"}, "schema pattern"},
      {"xpl-logger", {"--schema", "osd.bas!c"}, "schema pattern"},
      {"xpl-logger", {"--json", "--full"}, "cannot be combined"},
      {"xpl-logger", {"extra"}, "unexpected argument"},
      {"xpl-logger", {"--nope"}, "unknown option"},
      {"xpl-logger", {"-interface", "averylonginterface0"}, "longer than 15 characters"},
      {"xpl-logger", {"--json", "-interface"}, "-interface needs an interface name"},
      // Discovery lists heartbeats: no datagram to print whole, no schema to choose.
      {"xpl-logger", {"--discover", "--full"}, "--discover and --full cannot be combined"},
      {"xpl-logger", {"--schema", "config.*", "--discover"}, "--discover and --schema cannot be combined"},
      // Its listening time is --time's, not an argument of its own.
      {"xpl-logger", {"--discover", "5"}, "unexpected argument '5'"},
      {"xpl-logger", {"--discover", "--time", "0"}, "--time"},
      {"xpl-logger", {"--discover", "--count", "0"}, "--count"},
  };
  for (const BadLine& line : cases) {
    std::string shownArgs;
    for (const std::string& arg : line.args) shownArgs += " [" + arg + "]";
    SCOPED_TRACE(line.tool + shownArgs);
    // "-interface" as given by the case, else the test segment's.
    std::vector<std::string> args{binPath(line.tool)};
    if (line.args.empty() || line.args[0] != "-interface") {
      args.insert(args.end(), {"-interface", kTestInterface});
    }
    args.insert(args.end(), line.args.begin(), line.args.end());
    Child tool(args);
    ASSERT_TRUE(tool.waitExit());
    EXPECT_EQ(tool.exitCode(), 1) << tool.err();
    EXPECT_EQ(tool.out(), "");
    const std::string& err = tool.err();
    EXPECT_EQ(err.rfind(line.tool + ": ", 0), 0U) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find(line.reasonFragment), std::string::npos) << err;
  }
  // Nothing reached the segment: the first datagram seen is this good one.
  ASSERT_EQ(runSend({"osd.basic", "seq=good"}), 0);
  ASSERT_TRUE(sniffer.waitFor("seq=good"));
  EXPECT_NE(sniffer.received().front().find("seq=good"), std::string::npos) << sniffer.received().front();
}

TEST_F(ToolsTest, HelpExitsZeroAndSendsNothing) {
  Sniffer sniffer;
  for (const char* tool : {"xpl-hub", "xpl-send", "xpl-logger"}) {
    SCOPED_TRACE(tool);
    Child help(toolArgs(tool, {"--help"}));
    ASSERT_TRUE(help.waitExit());
    EXPECT_EQ(help.exitCode(), 0) << help.err();
    EXPECT_EQ(help.out().rfind(std::string("usage: ") + tool, 0), 0U) << help.out();
    EXPECT_NE(help.out().find("-interface"), std::string::npos);
  }
  ASSERT_EQ(runSend({"osd.basic", "seq=after-help"}), 0);
  ASSERT_TRUE(sniffer.waitFor("seq=after-help"));
  EXPECT_EQ(sniffer.received().size(), 1U);
}

// ---------------------------------------------------------------------------
// xpl-send on the wire
// ---------------------------------------------------------------------------

struct SendCase {
  std::vector<std::string> args;
  std::string expected;
};

TEST_F(ToolsTest, SendWritesTheMessageAsAsked) {
  Sniffer sniffer;
  const std::string src = "acme-panel.hall";
  const std::vector<SendCase> cases = {
      {{"--source", src, "-c", "osd.basic", "command=write", "text=Door open"},
       xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"command=write", "text=Door open"})},
      {{"--source", src, "osd.basic", "seq=2", "seq=3"},  // default type; repeated names kept in order
       xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"seq=2", "seq=3"})},
      {{"--source", src, "-s", "--target", "quorvex-growl.C0A8010A0000lfls", "sensor.basic", "seq=4"},
       xplDatagram("xpl-stat", src, "quorvex-growl.C0A8010A0000lfls", "sensor.basic", {"seq=4"})},
      {{"--source", src, "-t", "--target", "xpl-group.lights", "x10.basic", "seq=5"},
       xplDatagram("xpl-trig", src, "XPL-GROUP.lights", "x10.basic", {"seq=5"})},
      {{"--source", src, "--type", "stat", "hbeat.request", "seq=6", "empty=", "eq=a=b"},
       xplDatagram("xpl-stat", src, "*", "hbeat.request", {"seq=6", "empty=", "eq=a=b"})},
      {{"--source", src, "config.list"}, xplDatagram("xpl-cmnd", src, "*", "config.list", {})},
  };
  for (const SendCase& sendCase : cases) {
    SCOPED_TRACE(sendCase.expected);
    const std::size_t before = sniffer.received().size();
    ASSERT_EQ(runSend(sendCase.args), 0);
    ASSERT_TRUE(eventually([&] { return sniffer.received().size() > before; }));
    EXPECT_EQ(sniffer.received().back(), sendCase.expected);
  }

  // The largest message that fits (1499 bytes) goes out whole.
  const std::string base = xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"text="});
  const std::string fill(1499 - base.size(), 'y');
  const std::size_t before = sniffer.received().size();
  ASSERT_EQ(runSend({"--source", src, "osd.basic", "text=" + fill}), 0);
  ASSERT_TRUE(eventually([&] { return sniffer.received().size() > before; }));
  EXPECT_EQ(sniffer.received().back().size(), 1499U);
  EXPECT_EQ(sniffer.received().back(), xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"text=" + fill}));
}

TEST_F(ToolsTest, SendDefaultSourceIsAValidIdentity) {
  Sniffer sniffer;
  ASSERT_EQ(runSend({"osd.basic", "seq=default-source"}), 0);
  ASSERT_TRUE(sniffer.waitFor("seq=default-source"));
  const std::string& datagram = sniffer.received().back();
  const auto at = datagram.find("\nsource=quorvex-send.");
  ASSERT_NE(at, std::string::npos) << datagram;
  const auto end = datagram.find('\n', at + 1);
  const std::string instance = datagram.substr(at + 21, end - at - 21);
  EXPECT_GE(instance.size(), 1U);
  EXPECT_LE(instance.size(), 16U);
  EXPECT_EQ(instance.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << instance;
}

// ---------------------------------------------------------------------------
// xpl-hub
// ---------------------------------------------------------------------------

TEST_F(ToolsTest, HubRelaysEachMessageOnceToEveryClient) {
  Hub hub;
  Logger loggerA({"--json", "--schema", "osd.basic"});
  Logger loggerB({"--json", "--schema", "osd.basic"});
  FakeClient fake;
  ASSERT_TRUE(hub.attach(fake));

  // An in-process library client, attached through the same hub.
  xPL_setBroadcastInterface(kTestInterface);
  ASSERT_TRUE(xPL_initialize(xcViaHub));
  xPL_ServicePtr service = xPL_createService("acme", "inproc", "test");
  ASSERT_NE(service, nullptr);
  std::vector<std::string> seen;
  xPL_addServiceListener(
      service,
      [](xPL_ServicePtr, xPL_MessagePtr message, xPL_ObjectPtr user) {
        const char* seq = xPL_getMessageNamedValue(message, "seq");
        static_cast<std::vector<std::string>*>(user)->push_back(seq != nullptr ? seq : "");
      },
      xPL_MESSAGE_COMMAND, "osd", "basic", &seen);
  xPL_setServiceEnabled(service, TRUE);
  EXPECT_TRUE(eventually([] { return xPL_isHubConfirmed() == TRUE; }));

  const std::string src = "acme-panel.hall";
  ASSERT_EQ(runSend({"--source", src, "osd.basic", "seq=1", "text=first"}), 0);
  ASSERT_EQ(runSend({"--source", src, "osd.basic", "seq=2"}), 0);
  const auto all = [&] {
    return fake.countContaining("seq=2") > 0 && loggerA.out().find("\"2\"") != std::string::npos &&
           loggerB.out().find("\"2\"") != std::string::npos && seen.size() >= 2;
  };
  ASSERT_TRUE(eventually(all));

  // Relayed byte for byte, once each.
  EXPECT_EQ(fake.countContaining("seq=1"), 1);
  EXPECT_EQ(fake.countContaining("seq=2"), 1);
  for (const std::string& datagram : fake.received()) {
    if (datagram.find("seq=1") != std::string::npos) {
      EXPECT_EQ(datagram, xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"seq=1", "text=first"}));
    }
  }
  const std::string firstJson =
      "{\"type\":\"xpl-cmnd\",\"hop\":1,\"source\":\"acme-panel.hall\",\"target\":\"*\",\"schema\":\"osd.basic\","
      "\"body\":[{\"name\":\"seq\",\"value\":\"1\"},{\"name\":\"text\",\"value\":\"first\"}]}";
  for (Logger* logger : {&loggerA, &loggerB}) {
    const std::vector<std::string> lines = logger->outLines();
    ASSERT_EQ(lines.size(), 2U) << logger->out();
    EXPECT_EQ(lines[0], firstJson);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  xPL_releaseService(service);
  xPL_shutdown();
}

// A burst read in receive batches reaches every client complete and in
// order, whatever the batching.
TEST_F(ToolsTest, HubRelaysABurstInOrder) {
  Hub hub;
  FakeClient first("acme-fake.first");
  FakeClient second("acme-fake.second");
  ASSERT_TRUE(hub.attach(first));
  ASSERT_TRUE(hub.attach(second));
  constexpr int kBurst = 60;  // several receive batches, within the sockets' default queues
  for (int i = 0; i < kBurst; ++i)
    broadcastXpl(xplDatagram("xpl-cmnd", "acme-panel.hall", "*", "osd.basic", {"seq=burst" + std::to_string(i)}));
  for (FakeClient* client : {&first, &second}) {
    ASSERT_TRUE(client->waitFor("seq=burst" + std::to_string(kBurst - 1)));
    std::vector<int> order;
    for (const std::string& datagram : client->received()) {
      const auto at = datagram.find("seq=burst");
      if (at != std::string::npos) order.push_back(std::atoi(datagram.c_str() + at + 9));
    }
    std::vector<int> expected(kBurst);
    for (int i = 0; i < kBurst; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
  }
}

// More clients than one fan-out call serves (64): every one gets each
// datagram exactly once, byte for byte.
TEST_F(ToolsTest, HubRelaysToMoreClientsThanOneSendServes) {
  Hub hub;
  constexpr int kClients = 70;
  std::vector<std::unique_ptr<FakeClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FakeClient>("acme-fake.c" + std::to_string(i)));
    ASSERT_TRUE(hub.attach(*clients.back())) << "client " << i;
  }
  const std::string src = "acme-panel.hall";
  ASSERT_EQ(runSend({"--source", src, "osd.basic", "seq=fan"}), 0);
  const std::string expected = xplDatagram("xpl-cmnd", src, "*", "osd.basic", {"seq=fan"});
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->waitFor("seq=fan"));
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->countContaining("seq=fan"), 1);
    for (const std::string& datagram : clients[static_cast<std::size_t>(i)]->received()) {
      if (datagram.find("seq=fan") != std::string::npos) {
        EXPECT_EQ(datagram, expected);
      }
    }
  }
}

TEST_F(ToolsTest, ClientThatSaysGoodbyeStopsReceiving) {
  Hub hub;
  FakeClient stays("acme-fake.stays");
  FakeClient leavesHbeat("acme-fake.hbeat");
  FakeClient leavesConfig("acme-fake.config");
  ASSERT_TRUE(hub.attach(stays));
  ASSERT_TRUE(hub.attach(leavesHbeat));
  ASSERT_TRUE(hub.attach(leavesConfig));

  leavesHbeat.goodbye("hbeat.end");
  leavesConfig.goodbye("config.end");
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(leavesHbeat.port()) + " (acme-fake.hbeat)"));
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(leavesConfig.port()) + " (acme-fake.config)"));

  ASSERT_EQ(runSend({"osd.basic", "seq=after-goodbye"}), 0);
  ASSERT_TRUE(stays.waitFor("seq=after-goodbye"));
  EXPECT_EQ(leavesHbeat.countContaining("seq=after-goodbye"), 0);
  EXPECT_EQ(leavesConfig.countContaining("seq=after-goodbye"), 0);
}

// Port and address are in every heartbeat, so anyone can forge a goodbye
// for them: only the client's own source ends its subscription.  A heartbeat
// from a new source on a known port is still an identity change.
TEST_F(ToolsTest, HubIgnoresAGoodbyeFromAnotherSource) {
  Hub hub;
  FakeClient client("acme-fake.real");
  ASSERT_TRUE(hub.attach(client));

  for (const char* schema : {"hbeat.end", "config.end"})
    broadcastXpl(heartbeat(schema, client.port(), "5", kTestAddress, "evil-forger.x"));
  ASSERT_EQ(runSend({"osd.basic", "seq=after-forgery"}), 0);
  EXPECT_TRUE(client.waitFor("seq=after-forgery")) << "a forged goodbye dropped the client";
  EXPECT_EQ(hub.err().find("client left"), std::string::npos) << hub.err();

  // The client's own identity change: goodbye, then heartbeats as the new one.
  client.goodbye();
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(client.port()) + " (acme-fake.real)"));
  broadcastXpl(heartbeat("hbeat.app", client.port(), "5", kTestAddress, "acme-fake.renamed"));
  EXPECT_TRUE(hub.waitErr("client joined: port " + std::to_string(client.port()) + " (acme-fake.renamed)"));
  broadcastXpl(heartbeat("hbeat.end", client.port(), "5", kTestAddress, "acme-fake.real"));
  ASSERT_EQ(runSend({"osd.basic", "seq=after-rename"}), 0);
  EXPECT_TRUE(client.waitFor("seq=after-rename")) << "the old identity's goodbye dropped the new one";
}

TEST_F(ToolsTest, SilentClientExpiresAndChangedIntervalIsKept) {
  // One "minute" is one second: interval 0 expires after 1 s, interval 3
  // after 7 s.
  Hub hub({"--minute", "1"});
  FakeClient silent("acme-fake.silent");
  FakeClient slower("acme-fake.slower");
  ASSERT_TRUE(hub.attach(silent, "0"));
  ASSERT_TRUE(hub.attach(slower, "0"));
  slower.beat("3");
  ASSERT_TRUE(hub.waitErr("client changed: port " + std::to_string(slower.port()) +
                          " (acme-fake.slower), interval 0 -> 3 min"));

  ASSERT_TRUE(hub.waitErr("client expired: port " + std::to_string(silent.port()) + " (acme-fake.silent)"));
  EXPECT_FALSE(hub.errContains("client expired: port " + std::to_string(slower.port()) + " ("));

  ASSERT_EQ(runSend({"osd.basic", "seq=after-expiry"}), 0);
  ASSERT_TRUE(slower.waitFor("seq=after-expiry"));
  EXPECT_EQ(silent.countContaining("seq=after-expiry"), 0);

  // A heartbeat brings an expired client back.
  ASSERT_TRUE(hub.attach(silent, "5"));
}

TEST_F(ToolsTest, ClientLimitHolds) {
  Hub hub({"--max-clients", "3"});
  std::vector<std::unique_ptr<FakeClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<FakeClient>("acme-fake.c" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.attach(*clients[i]));
  clients[3]->beat();
  clients[4]->beat();
  ASSERT_TRUE(hub.waitErr("client refused: port " + std::to_string(clients[3]->port()) +
                          " (acme-fake.c3): the client table is full"));

  ASSERT_EQ(runSend({"osd.basic", "seq=limit"}), 0);
  ASSERT_TRUE(clients[2]->waitFor("seq=limit"));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->countContaining("seq=limit"), i < 3 ? 1 : 0);
  }

  // A goodbye frees a place for a refused client.
  clients[0]->goodbye();
  ASSERT_TRUE(hub.waitErr("client left: port " + std::to_string(clients[0]->port())));
  ASSERT_TRUE(hub.attach(*clients[4]));
}

TEST_F(ToolsTest, HubRelaysOnlyWholeXplDatagramsAndLearnsOnlyLocalClients) {
  Hub hub;
  FakeClient watcher("acme-fake.watcher");
  FakeClient foreign("acme-fake.foreign");
  ASSERT_TRUE(hub.attach(watcher));

  // Not xPL: dropped.  A valid message in a form no writer of ours produces
  // (keyword case, header order, an extra header line, a NUL and bytes after
  // the last block): relayed exactly as it came.
  broadcastXpl("hello, is this xPL?\n");
  const std::string odd = std::string("XPL-TRIG\n{\ntarget=*\nextra=1\nhop=3\nsource=acme-odd.one\n}\n") +
                          "sensor.basic\n{\nseq=odd\n}\n" + std::string(1, '\0') + "trailing";
  broadcastXpl(odd);
  // A message followed by so much padding that it fills the read buffer: it
  // may have been cut, so it is not relayed although the part read parses.
  broadcastXpl(xplDatagram("xpl-cmnd", "acme-big.one", "*", "osd.basic", {"seq=big"}) + std::string(2100, ' '));
  // Heartbeats the hub must not act on: a remote-ip of another host, and
  // the hub's own port.
  broadcastXpl(heartbeat("hbeat.app", foreign.port(), "5", "203.0.113.9", "acme-fake.foreign"));
  broadcastXpl(heartbeat("hbeat.app", kXplPort, "5", kTestAddress, "acme-fake.loop"));
  ASSERT_TRUE(hub.waitErr("client refused: port 3865 (acme-fake.loop): that is the hub's own port"));
  ASSERT_EQ(runSend({"osd.basic", "seq=marker"}), 0);
  ASSERT_TRUE(watcher.waitFor("seq=marker"));

  EXPECT_EQ(watcher.countContaining("hello"), 0);
  EXPECT_EQ(watcher.countContaining("seq=big"), 0);
  ASSERT_EQ(watcher.countContaining("seq=odd"), 1);
  for (const std::string& datagram : watcher.received()) {
    if (datagram.find("seq=odd") != std::string::npos) {
      EXPECT_EQ(datagram, odd);
    }
  }
  EXPECT_TRUE(foreign.received().empty());
  // The port is followed by " (": a client on port 38651 must not match 3865.
  EXPECT_FALSE(hub.errContains("client joined: port " + std::to_string(foreign.port()) + " ("));
  EXPECT_FALSE(hub.errContains("client joined: port 3865 ("));
}

TEST_F(ToolsTest, SecondHubRefusesToStart) {
  Hub first;
  Child second(toolArgs("xpl-hub", {}));
  ASSERT_TRUE(second.waitExit());
  EXPECT_EQ(second.exitCode(), 2) << second.err();
  EXPECT_EQ(second.err(),
            "xpl-hub: the xPL port 3865 is already in use (another hub or a standalone xPL application?)\n");
  EXPECT_TRUE(first.running());
}

// Runs `args` with standard error a pipe of its own and JOURNAL_STREAM naming
// that pipe (`namingStderr`) or another file; answers what it wrote there
// until it ended.
std::string stderrWithJournalStream(const std::vector<std::string>& args, bool namingStderr) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return "pipe2 failed";
  struct stat status {};
  if (namingStderr ? fstat(err[1], &status) != 0 : stat("/", &status) != 0) return "stat failed";
  const std::string value = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const char* inherited = std::getenv("JOURNAL_STREAM");
  const std::string saved = inherited != nullptr ? inherited : "";
  setenv("JOURNAL_STREAM", value.c_str(), 1);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = xpltest::spawn(args, devNull, err[1]);
  if (inherited != nullptr) {
    setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
  close(devNull);
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (int waited = 0; waited < xpltest::kSoonMs;) {
    pollfd ready{err[0], POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      waited += 100;
      continue;
    }
    const ssize_t got = read(err[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(err[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return text;
}

// With JOURNAL_STREAM naming its standard error a tool leads every line, the
// library's included, with its syslog priority; naming another file, it
// writes the lines as ever.
TEST_F(ToolsTest, LinesCarryTheirPriorityOnlyWhenStderrIsTheJournal) {
  Hub first;
  const std::string refusal =
      "xpl-hub: the xPL port 3865 is already in use (another hub or a standalone xPL application?)\n";
  const std::string libraryDebug = "xpl-hub: Ostrale debugging enabled\n";
  const std::string journal = stderrWithJournalStream(toolArgs("xpl-hub", {"-xpldebug"}), true);
  EXPECT_NE(journal.find("<7>" + libraryDebug), std::string::npos) << journal;
  EXPECT_NE(journal.find("<3>" + refusal), std::string::npos) << journal;
  const std::string plain = stderrWithJournalStream(toolArgs("xpl-hub", {"-xpldebug"}), false);
  EXPECT_NE(plain.find(libraryDebug), std::string::npos) << plain;
  EXPECT_NE(plain.find(refusal), std::string::npos) << plain;
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  EXPECT_TRUE(first.running());
}

TEST_F(ToolsTest, HubStopsCleanlyOnSignals) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Hub hub;
    hub.signal(sig);
    ASSERT_TRUE(hub.waitExit());
    EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    EXPECT_EQ(hub.err(), "");
    EXPECT_EQ(xpltest::udpBindings(kXplPort), 0);
  }
}

// ---------------------------------------------------------------------------
// xpl-hub: the recorded client table
// ---------------------------------------------------------------------------

using xpltest::kHubRecordHeader;
using xpltest::writeHubRecord;

long long wallNow() { return static_cast<long long>(time(nullptr)); }

std::string recordLine(int port, int interval, long long heard, const std::string& source) {
  return std::to_string(port) + " " + std::to_string(interval) + " " + std::to_string(heard) + " " + source + "\n";
}

ino_t inodeOf(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string restoredLine(const FakeClient& client) {
  return "client restored: port " + std::to_string(client.port()) + " (";
}

TEST_F(ToolsTest, RestartedHubServesItsRecordedClientsAtOnce) {
  xpltest::TempDir state;
  FakeClient stays("acme-fake.stays");
  FakeClient slow("acme-fake.slow");
  FakeClient leaves("acme-fake.leaves");
  {
    Hub hub({"--state-dir", state.path()});
    ASSERT_TRUE(hub.attach(stays));
    ASSERT_TRUE(hub.attach(slow, "30"));
    ASSERT_TRUE(hub.attach(leaves));
    leaves.goodbye();
    ASSERT_TRUE(hub.waitErr("client left: port " + std::to_string(leaves.port())));
    // Killed: nothing of a clean stop runs.
    hub.signal(SIGKILL);
    ASSERT_TRUE(hub.waitExit());
  }
  const std::string record = xpltest::readFile(state.file("clients"));
  EXPECT_EQ(record.rfind(kHubRecordHeader, 0), 0u) << record;
  EXPECT_NE(record.find(std::to_string(slow.port()) + " 30 "), std::string::npos) << record;
  struct stat info{};
  ASSERT_EQ(stat(state.file("clients").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  Hub hub({"--state-dir", state.path()});
  ASSERT_TRUE(hub.waitErr(restoredLine(stays) + "acme-fake.stays), interval 5 min, last heard "));
  ASSERT_TRUE(hub.waitErr(restoredLine(slow) + "acme-fake.slow), interval 30 min, last heard ")) << hub.err();
  EXPECT_FALSE(hub.errContains(restoredLine(leaves)));

  // Each recorded client is asked for a heartbeat, on its own port...
  for (FakeClient* client : {&stays, &slow}) {
    ASSERT_TRUE(client->waitFor("\nhbeat.request\n{\ncommand=request\n}\n")) << client->port();
    EXPECT_EQ(client->countContaining("hbeat.request"), 1);
  }
  EXPECT_EQ(leaves.countContaining("hbeat.request"), 0);
  // ...and served before any of them has sent one.
  ASSERT_EQ(runSend({"osd.basic", "seq=after-restart"}), 0);
  ASSERT_TRUE(stays.waitFor("seq=after-restart"));
  ASSERT_TRUE(slow.waitFor("seq=after-restart"));
  EXPECT_EQ(leaves.countContaining("seq=after-restart"), 0);
  EXPECT_FALSE(hub.errContains("refused"));
}

TEST_F(ToolsTest, RecordChangesWithTheTableButNotWithEachHeartbeat) {
  xpltest::TempDir state;
  Hub hub({"--state-dir", state.path()});
  FakeClient client("acme-fake.rec");
  const std::string port = std::to_string(client.port());
  // The hub writes its line, then the record.
  const auto recordHolds = [&](const std::string& text) {
    return eventually([&] { return xpltest::readFile(state.file("clients")).find(text) != std::string::npos; });
  };
  ASSERT_TRUE(hub.attach(client));
  ASSERT_TRUE(recordHolds("\n" + port + " 5 "));

  // Heartbeats that change nothing leave the record alone (within the minute).
  const ino_t joined = inodeOf(state.file("clients"));
  for (int i = 0; i < 5; ++i) client.beat();
  ASSERT_EQ(runSend({"osd.basic", "seq=marker"}), 0);
  ASSERT_TRUE(client.waitFor("seq=marker"));
  EXPECT_EQ(inodeOf(state.file("clients")), joined);

  client.beat("7");
  ASSERT_TRUE(hub.waitErr("client changed: port " + port));
  ASSERT_TRUE(recordHolds("\n" + port + " 7 "));

  client.goodbye();
  ASSERT_TRUE(hub.waitErr("client left: port " + port));
  ASSERT_TRUE(eventually([&] { return xpltest::readFile(state.file("clients")) == kHubRecordHeader; }));
  EXPECT_EQ(state.entries(), std::vector<std::string>{"clients"});  // no temporary left
}

TEST_F(ToolsTest, RecordedClientsExpireAsUsual) {
  // One "minute" is one second: interval 0 expires after 1 s silent,
  // interval 2 after 5 s, interval 5 after 11 s.
  xpltest::TempDir state;
  FakeClient stale("acme-fake.stale");
  FakeClient silent("acme-fake.silent");
  FakeClient answers("acme-fake.answers");
  FakeClient future("acme-fake.future");
  const long long now = wallNow();
  writeHubRecord(state, std::string(kHubRecordHeader) + recordLine(stale.port(), 0, now - 30, "acme-fake.stale") +
                            recordLine(silent.port(), 2, now - 1, "acme-fake.silent") +
                            recordLine(answers.port(), 2, now - 1, "acme-fake.answers") +
                            recordLine(future.port(), 2, now + 100000, "acme-fake.future"));
  Hub hub({"--state-dir", state.path(), "--minute", "1"});
  ASSERT_TRUE(hub.waitErr("client expired: port " + std::to_string(stale.port()) + " (acme-fake.stale)"));
  EXPECT_FALSE(hub.errContains(restoredLine(stale)));
  EXPECT_EQ(stale.countContaining("hbeat.request"), 0);
  // A last-heard time in the future counts as now.
  ASSERT_TRUE(hub.waitErr(restoredLine(future) + "acme-fake.future), interval 2 min, last heard 0 s ago"));

  ASSERT_TRUE(answers.waitFor("hbeat.request"));
  answers.beat("5");
  future.beat("5");
  ASSERT_TRUE(hub.waitErr("client expired: port " + std::to_string(silent.port()) + " (acme-fake.silent)"));
  EXPECT_FALSE(hub.errContains("client expired: port " + std::to_string(answers.port()) + " ("));
  EXPECT_FALSE(hub.errContains("client expired: port " + std::to_string(future.port()) + " ("));
  ASSERT_EQ(runSend({"osd.basic", "seq=after-expiry"}), 0);
  ASSERT_TRUE(answers.waitFor("seq=after-expiry"));
  EXPECT_EQ(silent.countContaining("seq=after-expiry"), 0);
  EXPECT_EQ(stale.countContaining("seq=after-expiry"), 0);
  // The record follows the expiries.
  const std::string record = xpltest::readFile(state.file("clients"));
  EXPECT_EQ(record.find(std::to_string(silent.port()) + " "), std::string::npos) << record;
  EXPECT_NE(record.find(std::to_string(answers.port()) + " 5 "), std::string::npos) << record;
}

struct HostileEntry {
  std::string line;  // without its newline
  std::string reason;
};

TEST_F(ToolsTest, HostileRecordIsRefusedEntryByEntry) {
  xpltest::TempDir state;
  FakeClient good("acme-fake.good");
  FakeClient alsoGood("acme-fake.also");
  const long long now = wallNow();
  const std::string t = std::to_string(now);
  const std::string goodPort = std::to_string(good.port());
  const std::vector<HostileEntry> hostile = {
      {"80 5 " + t + " acme-fake.low", "not a client port (1024 to 65535)"},
      {"3865 5 " + t + " acme-fake.hub", "the hub's own port"},
      {"70000 5 " + t + " acme-fake.big", "not a client port (1024 to 65535)"},
      {"+2000 5 " + t + " acme-fake.sign", "not a client port (1024 to 65535)"},
      {"2001 2881 " + t + " acme-fake.long", "not an interval (0 to 2880 minutes)"},
      {"2002 5 -" + t + " acme-fake.neg", "not a last-heard time"},
      {"2003 5 " + t + " acme-fake.ctl\x1b[2J", "not a source"},
      {"2004 5 " + t + " " + std::string(60, 'a'), "not a source"},
      {"2005 5 " + t, "too few fields"},
      {goodPort + " 5 " + t + " acme-fake.twice", "a second entry for its port"},
      {"2006 5 " + t + " " + std::string(200, 'b'), "too long"},
  };
  std::string text = std::string(kHubRecordHeader) + recordLine(good.port(), 5, now, "acme-fake.good");
  for (const HostileEntry& entry : hostile) text += entry.line + "\n";
  text += recordLine(alsoGood.port(), 5, now, "acme-fake.also");
  text += "2007 5 " + t + " acme-fake.cut";  // no end of line
  writeHubRecord(state, text);

  Hub hub({"--state-dir", state.path()});
  ASSERT_TRUE(hub.waitErr(restoredLine(alsoGood))) << hub.err();
  ASSERT_TRUE(hub.waitErr("recorded clients: 4 more refused entries not shown"));
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(hostile[i].line);
    EXPECT_TRUE(hub.errContains("recorded client refused: line " + std::to_string(i + 3) + ": " + hostile[i].reason + "\n"));
  }
  EXPECT_TRUE(hub.errContains(restoredLine(good)));
  // Eight refusals shown, their summary, the two restored: nothing more.
  EXPECT_EQ(std::count(hub.err().begin(), hub.err().end(), '\n'), 8 + 1 + 2) << hub.err();
  // Only the two good ones are served, and the record now holds them alone.
  ASSERT_EQ(runSend({"osd.basic", "seq=hostile"}), 0);
  ASSERT_TRUE(good.waitFor("seq=hostile"));
  ASSERT_TRUE(alsoGood.waitFor("seq=hostile"));
  EXPECT_EQ(xpltest::readFile(state.file("clients")),
            std::string(kHubRecordHeader) + recordLine(good.port(), 5, now, "acme-fake.good") +
                recordLine(alsoGood.port(), 5, now, "acme-fake.also"));
}

TEST_F(ToolsTest, RecordOnlyUpToTheTableIsRoom) {
  xpltest::TempDir state;
  FakeClient first("acme-fake.first");
  FakeClient second("acme-fake.second");
  const long long now = wallNow();
  writeHubRecord(state, std::string(kHubRecordHeader) + recordLine(first.port(), 5, now, "acme-fake.first") +
                            recordLine(second.port(), 5, now, "acme-fake.second"));
  Hub hub({"--state-dir", state.path(), "--max-clients", "1"});
  ASSERT_TRUE(hub.waitErr("recorded client refused: line 3: the client table is full"));
  EXPECT_TRUE(hub.errContains(restoredLine(first)));
}

// A record that is not the hub's own file, or not a record at all, is
// refused whole; the hub runs with an empty table and writes a new one.
TEST_F(ToolsTest, UntrustedRecordIsRefusedWhole) {
  FakeClient client("acme-fake.one");
  const std::string good = std::string(kHubRecordHeader) + recordLine(client.port(), 5, wallNow(), "acme-fake.one");
  struct Case {
    const char* what;
    std::function<void(const xpltest::TempDir&)> make;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"group-writable", [&](const xpltest::TempDir& d) { writeHubRecord(d, good); chmod(d.file("clients").c_str(), 0620); },
       "is not a regular file that only this user may write"},
      {"a link", [&](const xpltest::TempDir& d) {
         ASSERT_TRUE(xpltest::writeFile(d.file("elsewhere"), good));
         ASSERT_EQ(symlink(d.file("elsewhere").c_str(), d.file("clients").c_str()), 0); },
       "cannot read"},
      {"a directory", [&](const xpltest::TempDir& d) { ASSERT_EQ(mkdir(d.file("clients").c_str(), 0700), 0); },
       "is not a regular file that only this user may write"},
      {"another header", [&](const xpltest::TempDir& d) { writeHubRecord(d, "xpl-hub clients 2\n" + good.substr(18)); },
       "is not a record of this hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xpltest::TempDir state;
    c.make(state);
    Hub hub({"--state-dir", state.path()});
    ASSERT_TRUE(hub.waitErr("xpl-hub: recorded clients refused: ")) << hub.err();
    EXPECT_TRUE(hub.errContains(c.line)) << hub.err();
    EXPECT_FALSE(hub.errContains("client restored"));
    ASSERT_TRUE(hub.attach(client));
  }
}

TEST_F(ToolsTest, HubRefusesAStateDirectoryOthersMayWrite) {
  xpltest::TempDir state;
  ASSERT_EQ(chmod(state.path().c_str(), 0777), 0);
  Child hub(toolArgs("xpl-hub", {"--state-dir", state.path()}));
  ASSERT_TRUE(hub.waitExit());
  EXPECT_EQ(hub.exitCode(), 2);
  EXPECT_EQ(hub.err(), "xpl-hub: cannot record the clients in " + state.path() +
                           ": it is not a directory that only this user may write\n");
  Child missing(toolArgs("xpl-hub", {"--state-dir", state.file("nothing")}));
  ASSERT_TRUE(missing.waitExit());
  EXPECT_EQ(missing.exitCode(), 2);
}

// ---------------------------------------------------------------------------
// xpl-logger
// ---------------------------------------------------------------------------

TEST_F(ToolsTest, LoggerFiltersFormatsAndStops) {
  Hub hub;
  Logger lines({"--schema", "osd.basic", "--count", "2"});
  Logger json({"--json", "--schema", "OSD.*", "--count", "1"});
  Logger full({"--full", "--schema", "*.sensor"});
  Logger timed({"--time", "1.5"});

  const std::string src = "acme-panel.hall";
  ASSERT_EQ(runSend({"--source", src, "-t", "x10.sensor", "seq=1"}), 0);
  ASSERT_EQ(runSend({"--source", src, "--target", "xpl-group.lights", "osd.basic", "seq=2",
                     "text=a \"b\" c\\", "empty="}),
            0);
  ASSERT_EQ(runSend({"--source", src, "osd.basic", "seq=3"}), 0);

  // --count: exits 0 by itself after the N-th message, having said goodbye.
  ASSERT_TRUE(lines.waitExit());
  EXPECT_EQ(lines.exitCode(), 0) << lines.err();
  EXPECT_EQ(lines.out(),
            "xpl-cmnd acme-panel.hall -> XPL-GROUP.lights osd.basic seq=2 text=\"a \\\"b\\\" c\\\\\" empty=\n"
            "xpl-cmnd acme-panel.hall -> * osd.basic seq=3\n");
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(lines.port()) + " "));

  ASSERT_TRUE(json.waitExit());
  EXPECT_EQ(json.exitCode(), 0) << json.err();
  EXPECT_EQ(json.out(),
            "{\"type\":\"xpl-cmnd\",\"hop\":1,\"source\":\"acme-panel.hall\",\"target\":\"XPL-GROUP.lights\","
            "\"schema\":\"osd.basic\",\"body\":[{\"name\":\"seq\",\"value\":\"2\"},"
            "{\"name\":\"text\",\"value\":\"a \\\"b\\\" c\\\\\"},{\"name\":\"empty\",\"value\":\"\"}]}\n");

  // --time: exits 0 by itself.
  ASSERT_TRUE(timed.waitExit());
  EXPECT_EQ(timed.exitCode(), 0) << timed.err();

  // SIGTERM: a clean stop with a goodbye; --full printed the datagram.
  EXPECT_TRUE(eventually([&] { return full.out().find("seq=1") != std::string::npos; }));
  full.signal(SIGTERM);
  ASSERT_TRUE(full.waitExit());
  EXPECT_EQ(full.exitCode(), 0) << full.err();
  EXPECT_EQ(full.out(), xplDatagram("xpl-trig", src, "*", "x10.sensor", {"seq=1"}) + "\n");
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(full.port()) + " "));
}

TEST_F(ToolsTest, LoggerStopsQuietlyWhenItsReaderGoesAway) {
  Hub hub;
  Logger logger({"--schema", "osd.basic"});
  logger.closeOut();
  ASSERT_EQ(runSend({"osd.basic", "seq=nobody-reads"}), 0);
  ASSERT_TRUE(logger.waitExit());
  EXPECT_EQ(logger.exitCode(), 0) << logger.err();
  EXPECT_EQ(logger.err().find("cannot write"), std::string::npos) << logger.err();
  EXPECT_TRUE(hub.waitErr("client left: port " + std::to_string(logger.port()) + " "));
}

TEST_F(ToolsTest, LoggerWarnsWhenNoHubAnswers) {
  Child logger(toolArgs("xpl-logger", {"--time", "12"}));
  // Discovery cannot hear any answer without a hub: it gives up, as a failure.
  Child discovery(toolArgs("xpl-logger", {"--discover"}));
  ASSERT_TRUE(logger.waitErr("xpl-logger: no xPL hub has answered after 10 seconds", 30000)) << logger.err();
  logger.signal(SIGINT);
  ASSERT_TRUE(logger.waitExit());
  EXPECT_EQ(logger.exitCode(), 0) << logger.err();
  EXPECT_EQ(logger.out(), "");

  ASSERT_TRUE(discovery.waitExit(30000));
  EXPECT_EQ(discovery.exitCode(), 2) << discovery.err();
  EXPECT_EQ(discovery.err(),
            "xpl-logger: no xPL hub has answered after 10 seconds; is one running on this host?\n");
  EXPECT_EQ(discovery.out(), "");
}

// ---------------------------------------------------------------------------
// xpl-logger --discover
// ---------------------------------------------------------------------------

// The identities of the clients the hub has taken on so far whose identity
// starts with `prefix`, in order, from its "client joined" lines.
std::vector<std::string> joinedSources(Hub& hub, const std::string& prefix) {
  std::vector<std::string> sources;
  std::istringstream lines(hub.err());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("client joined: port ") == std::string::npos) continue;
    const auto open = line.find(" (" + prefix);
    const auto close = line.find(')', open);
    if (open != std::string::npos && close != std::string::npos) sources.push_back(line.substr(open + 2, close - open - 2));
  }
  return sources;
}

// A tarnwick in a working directory of its own.  Given an instance, it starts
// configured under that name from the configuration file a configuration
// manager would have left there; without one it waits for its configuration.
class Daemon {
 public:
  explicit Daemon(const std::string& instance = "") {
    if (!instance.empty()) {
      const std::string file = dir_.file("tarnwick.xml");
      EXPECT_TRUE(xpltest::writeFile(
          file, "[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
                "option=appname\noption=notename\noption=password\nnewconf=" + instance +
                    "\ninterval=5\nfilter=\ngroup=\nappname=tarnwick\nnotename=osd.basic\npassword=\n"));
      EXPECT_EQ(chmod(file.c_str(), 0600), 0);  // the daemon reads only an owner-only file
    }
    child_ = std::make_unique<Child>(std::vector<std::string>{binPath("tarnwick"), "-f", "-interface", kTestInterface},
                                     dir_.path());
  }

 private:
  xpltest::TempDir dir_;
  std::unique_ptr<Child> child_;  // stops before its directory goes
};

// One answer the test sends as soon as the request has reached its fake
// client, and how discovery lists it (empty: not at all).
struct Answer {
  std::string datagram;
  std::string line;
  std::string json;
};

// Runs `xpl-logger --discover` with `options` to its end while `fake` answers
// the request with `answers`, in order.
std::unique_ptr<Child> runDiscovery(FakeClient& fake, const std::vector<Answer>& answers,
                                    std::vector<std::string> options) {
  const auto requests = [&] {
    int count = 0;
    for (const std::string& datagram : fake.received()) {
      if (datagram.rfind("xpl-cmnd\n{\nhop=1\nsource=quorvex-logger.", 0) == 0 &&
          datagram.find("\ntarget=*\n}\nhbeat.request\n{\ncommand=request\n}\n") != std::string::npos)
        ++count;
    }
    return count;
  };
  const int requestsBefore = requests();
  options.insert(options.begin(), "--discover");
  auto discovery = std::make_unique<Child>(toolArgs("xpl-logger", std::move(options)));
  EXPECT_TRUE(eventually([&] { return requests() > requestsBefore; }))
      << "the request never reached the hub's clients: " << discovery->err();
  for (const Answer& answer : answers) broadcastXpl(answer.datagram);
  EXPECT_TRUE(discovery->waitExit(30000)) << "still running; standard error: " << discovery->err()
                                          << "\nstandard output: " << discovery->out();
  return discovery;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lines from `lines` that start with `prefix`, in order.
std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

TEST_F(ToolsTest, DiscoveryListsEachAnsweringDeviceOnce) {
  Hub hub;
  Daemon configured("kitchen");
  Daemon unconfigured;
  Logger listener({"--schema", "osd.basic"});
  FakeClient fake("acme-fake.one");
  ASSERT_TRUE(hub.attach(fake));
  ASSERT_TRUE(eventually([&] { return joinedSources(hub, "quorvex-growl.").size() == 2; })) << hub.err();
  const std::vector<std::string> daemons = joinedSources(hub, "quorvex-growl.");
  ASSERT_NE(std::find(daemons.begin(), daemons.end(), "quorvex-growl.kitchen"), daemons.end()) << hub.err();
  const std::string waiting = daemons[0] == "quorvex-growl.kitchen" ? daemons[1] : daemons[0];
  const std::vector<std::string> listenerSource =
      joinedSources(hub, "quorvex-logger.");  // so far only the listener has joined
  ASSERT_EQ(listenerSource.size(), 1U) << hub.err();

  // What the library's devices answer, 0.5 to 2.5 s after the request.
  const std::vector<Answer> devices = {
      {"", "quorvex-growl.kitchen hbeat.app interval=5 awaiting-config=no",
       R"({"source":"quorvex-growl.kitchen","schema":"hbeat.app","interval":5,"awaitingConfig":false})"},
      {"", waiting + " config.app interval=1 awaiting-config=yes",
       R"({"source":")" + waiting + R"(","schema":"config.app","interval":1,"awaitingConfig":true})"},
      {"", listenerSource[0] + " hbeat.app interval=5 awaiting-config=no",
       R"({"source":")" + listenerSource[0] + R"(","schema":"hbeat.app","interval":5,"awaitingConfig":false})"},
  };
  // Answers from the test, at once: the other heartbeat forms, and what is
  // not an announcement of a present device.
  const std::vector<Answer> answers = {
      {heartbeat("hbeat.app", fake.port(), "5", kTestAddress, "acme-fake.one"),
       "acme-fake.one hbeat.app interval=5 awaiting-config=no",
       R"({"source":"acme-fake.one","schema":"hbeat.app","interval":5,"awaitingConfig":false})"},
      {xplDatagram("xpl-stat", "acme-fake.two", "*", "config.basic", {"interval=10"}),
       "acme-fake.two config.basic interval=10 awaiting-config=yes",
       R"({"source":"acme-fake.two","schema":"config.basic","interval":10,"awaitingConfig":true})"},
      // An interval no device may announce, and one that is no number.
      {xplDatagram("xpl-trig", "acme-fake.big", "*", "hbeat.basic", {"interval=2881"}),
       "acme-fake.big hbeat.basic interval=- awaiting-config=no",
       R"({"source":"acme-fake.big","schema":"hbeat.basic","interval":null,"awaitingConfig":false})"},
      {xplDatagram("xpl-stat", "acme-fake.odd", "*", "hbeat.app", {"port=1"}),
       "acme-fake.odd hbeat.app interval=- awaiting-config=no",
       R"({"source":"acme-fake.odd","schema":"hbeat.app","interval":null,"awaitingConfig":false})"},
      // The same device again, in another letter case and schema: listed once.
      {heartbeat("config.app", fake.port(), "7", kTestAddress, "ACME-FAKE.ONE"), "", ""},
      {xplDatagram("xpl-stat", "acme-fake.gone", "*", "hbeat.end", {"interval=5"}), "", ""},
      {xplDatagram("xpl-cmnd", "acme-fake.cmnd", "*", "hbeat.app", {"interval=5"}), "", ""},
      {xplDatagram("xpl-stat", "acme-fake.sensor", "*", "sensor.basic", {"interval=5"}), "", ""},
      {xplDatagram("xpl-cmnd", "acme-fake.asker", "*", "hbeat.request", {"command=request"}), "", ""},
  };

  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "lines");
    std::vector<std::string> expectedAnswers;
    std::vector<std::string> expected;
    for (const Answer& answer : answers) {
      const std::string& listed = json ? answer.json : answer.line;
      if (!listed.empty()) expectedAnswers.push_back(listed);
    }
    expected = expectedAnswers;
    for (const Answer& device : devices) expected.push_back(json ? device.json : device.line);

    const auto discovery = runDiscovery(fake, answers, json ? std::vector<std::string>{"--json"}
                                                            : std::vector<std::string>{});
    EXPECT_EQ(discovery->exitCode(), 0) << discovery->err();
    EXPECT_EQ(discovery->err(), "");
    const std::vector<std::string> lines = discovery->outLines();
    // Each device once (its own heartbeats excepted), the test's answers in
    // the order they were sent.
    EXPECT_EQ(sorted(lines), sorted(expected)) << discovery->out();
    EXPECT_EQ(startingWith(lines, json ? R"({"source":"acme-fake.)" : "acme-fake."), expectedAnswers);
  }

  // --count: stops at the N-th device, long before its listening time ends.
  const auto goodbyes = [&] {
    const std::string& text = hub.err();
    long count = 0;
    for (auto at = text.find("client left: port "); at != std::string::npos;
         at = text.find("client left: port ", at + 1))
      ++count;
    return count;
  };
  const long goodbyesBefore = goodbyes();
  // Two answers at once from the test, so the count is reached whatever the
  // real devices' delays are on a loaded machine.
  const std::vector<Answer> two = {
      {xplDatagram("xpl-stat", "acme-fake.first", "*", "hbeat.app", {"interval=5"}), "", ""},
      {xplDatagram("xpl-stat", "acme-fake.second", "*", "hbeat.app", {"interval=5"}), "", ""},
  };
  const auto counted = runDiscovery(fake, two, {"--count", "2", "--time", "120"});
  EXPECT_EQ(counted->exitCode(), 0) << counted->err();
  const std::vector<std::string> lines = counted->outLines();
  ASSERT_EQ(lines.size(), 2U) << counted->out();
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_TRUE(eventually([&] { return goodbyes() > goodbyesBefore; })) << "no goodbye after --count";
}

TEST_F(ToolsTest, DiscoveryWithoutAnswersSaysSoAndSucceeds) {
  Hub hub;
  Child discovery(toolArgs("xpl-logger", {"--discover", "--time", "1.5"}));
  ASSERT_TRUE(discovery.waitExit(30000));
  EXPECT_EQ(discovery.exitCode(), 0) << discovery.err();
  EXPECT_EQ(discovery.out(), "");
  EXPECT_EQ(discovery.err(), "xpl-logger: no xPL device answered the discovery request within 1.5 s\n");
}

// ---------------------------------------------------------------------------
// The service manager's notifications (Type=notify units)
// ---------------------------------------------------------------------------

// A datagram socket standing in for the service manager's: NOTIFY_SOCKET
// (and WATCHDOG_USEC, when given) name it to the programs started while it
// lives.  Records each message with the time it arrived.
class FakeServiceManager {
 public:
  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  explicit FakeServiceManager(const char* watchdogUsec = nullptr)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_.file("notify");
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    if (watchdogUsec != nullptr) setenv("WATCHDOG_USEC", watchdogUsec, 1);
  }
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;
  ~FakeServiceManager() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  // Programs started from now on are not told of this socket.
  void unname() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  const std::vector<Message>& messages() {
    char buf[512];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;)
      messages_.push_back({std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
    return messages_;
  }
  int count(const std::string& prefix) {
    return static_cast<int>(std::count_if(messages().begin(), messages().end(),
                                          [&](const Message& m) { return m.text.rfind(prefix, 0) == 0; }));
  }
  bool waitFor(const std::string& prefix, int timeoutMs = xpltest::kSoonMs) {
    return eventually([&] { return count(prefix) > 0; }, timeoutMs);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Message& m : messages()) out.push_back(m.text);
    return out;
  }

 private:
  xpltest::TempDir dir_;
  int fd_;
  std::vector<Message> messages_;
};

TEST_F(ToolsTest, HubTellsTheServiceManagerAndFeedsItsWatchdog) {
  FakeServiceManager manager("4000000");  // a watchdog of 4 s: a message every 2 s
  Hub hub;
  ASSERT_TRUE(manager.waitFor("READY=1\nSTATUS=relaying on port 3865 to 0 clients"));
  FakeClient client("acme-fake.notify");
  ASSERT_TRUE(hub.attach(client));
  ASSERT_TRUE(manager.waitFor("STATUS=relaying on port 3865 to 1 clients"));
  ASSERT_TRUE(eventually([&] { return manager.count("WATCHDOG=1") >= 4; }));
  // Each within the watchdog time of the one before, and not at every tick.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& message : manager.messages()) {
    if (message.text == "WATCHDOG=1") at.push_back(message.at);
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
    EXPECT_GT(gapMs, 1000) << i;
    EXPECT_LT(gapMs, 4000) << i;
  }
  EXPECT_EQ(manager.count("READY=1"), 1);
}

TEST_F(ToolsTest, DaemonIsReadyWhenAttachedOrWhenNoHubHasAnswered) {
  {
    Hub hub;
    FakeServiceManager manager;
    Daemon daemon;
    ASSERT_TRUE(manager.waitFor("READY=1\nSTATUS=attached to the xPL hub, listening on port "));
    EXPECT_EQ(manager.texts().front(), "STATUS=waiting for the xPL hub");
    EXPECT_EQ(manager.count("READY=1"), 1);
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0);  // none asked for
  }
  // Without a hub the start is over when the daemon points that out, so a
  // service manager neither waits for ever nor restarts it in a loop.
  FakeServiceManager manager;
  Daemon daemon;
  ASSERT_TRUE(manager.waitFor("READY=1\nSTATUS=no xPL hub has answered; waiting for one", 2 * xpltest::kSoonMs));
  manager.unname();
  Hub hub;
  ASSERT_TRUE(manager.waitFor("STATUS=attached to the xPL hub, listening on port "));
  EXPECT_EQ(manager.count("READY=1"), 1);
}

}  // namespace
