// The receive path: datagrams written to one end of a socket pair whose
// other end stands in for the xPL socket, drained by xPL_receiveMessage,
// handed to raw and message listeners, malformed ones dropped, the hub echo
// noted once, and every record and text given back to the store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "capture.h"
#include "datagram_table.h"
#include "debug_on.h"
#include "store_snapshot.h"
#include "xPL_priv.h"

namespace {

using xpltest::DebugOn;

// Datagrams queued before each drain: below the system's default queue
// length for local datagram sockets (10), so a send never finds it full.
constexpr std::size_t kBatch = 8;

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xPLFD, -1) << "this binary never starts the runtime";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    xplEnd_.reset(fds[0]);
    peer_.reset(fds[1]);
    xPLFD = xplEnd_.get();

    savedAddr_ = xpl::xPLInterfaceAddr;
    savedPort_ = xpl::xPLPort;
    ASSERT_EQ(inet_pton(AF_INET, "198.51.100.1", &xpl::xPLInterfaceAddr), 1);
    xpl::xPLPort = 50123;
    xpl::setHubConfirmed(FALSE);

    current_ = this;
    xPL_addRawListener(&ReceiveTest::onRaw, nullptr);
    xPL_addMessageListener(&ReceiveTest::onMessage, nullptr);
  }

  void TearDown() override {
    xPL_removeRawListener(&ReceiveTest::onRaw);
    xPL_removeMessageListener(&ReceiveTest::onMessage);
    current_ = nullptr;
    xPLFD = -1;
    xpl::xPLInterfaceAddr = savedAddr_;
    xpl::xPLPort = savedPort_;
    xpl::setHubConfirmed(FALSE);
  }

  void send(const std::string& data) {
    const ssize_t sent = ::send(peer_.get(), data.data(), data.size(), 0);
    ASSERT_EQ(sent, static_cast<ssize_t>(data.size())) << "errno " << errno;
  }

  static void receive() { xPL_receiveMessage(xPLFD, POLLIN, 0); }

  // Sends every datagram, draining after each batch.
  void deliver(const std::vector<std::string>& datagrams) {
    std::size_t queued = 0;
    for (const std::string& d : datagrams) {
      send(d);
      if (++queued == kBatch) {
        receive();
        queued = 0;
      }
    }
    receive();
  }

  static void onRaw(String data, int length, xPL_ObjectPtr) {
    ++current_->rawCount_;
    if (current_->record_) current_->raw_.emplace_back(data, static_cast<std::size_t>(length));
  }
  static void onMessage(xPL_MessagePtr m, xPL_ObjectPtr) {
    ++current_->messageCount_;
    if (current_->record_) current_->messages_.push_back(xpltest::summary(m));
  }

  static inline ReceiveTest* current_ = nullptr;
  xpl::UniqueFd xplEnd_;
  xpl::UniqueFd peer_;
  in_addr savedAddr_{};
  int savedPort_ = 0;
  bool record_ = true;  // off where the listeners must not allocate
  int rawCount_ = 0;
  int messageCount_ = 0;
  std::vector<std::string> raw_;
  std::vector<std::string> messages_;
};

// Every datagram of the table reaches the raw listeners byte for byte; the
// good ones reach the message listeners as the message they stand for, the
// malformed ones are dropped with the receiver's line; the store gets back
// everything the path took.
TEST_F(ReceiveTest, DatagramTableThroughTheReceiver) {
  const std::vector<xpltest::ParseCase> cases = xpltest::parseCases();
  std::vector<std::string> datagrams;
  std::vector<std::string> expectedMessages;
  int malformed = 0;
  for (const xpltest::ParseCase& c : cases) {
    datagrams.push_back(c.text);
    if (c.expected.empty())
      ++malformed;
    else
      expectedMessages.push_back(c.expected);
  }

  deliver(datagrams);  // warms the store's pools
  xpltest::primeStringPools(8);
  raw_.clear();
  messages_.clear();

  const xpltest::StoreSnapshot before = xpltest::StoreSnapshot::take();
  xpltest::StderrCapture capture;
  {
    DebugOn debug;
    deliver(datagrams);
  }
  const xpltest::StoreSnapshot after = xpltest::StoreSnapshot::take();

  EXPECT_EQ(raw_, datagrams);
  EXPECT_EQ(messages_, expectedMessages);
  EXPECT_EQ(capture.countContaining("Error parsing network message - ignored"), malformed);
  EXPECT_EQ(capture.countContaining("Now dispatching valid message"),
            static_cast<int>(expectedMessages.size()));
  EXPECT_EQ(xpltest::storeDifferences(before, after), "");
}

TEST_F(ReceiveTest, OneCallDrainsAWholeBurstInOrder) {
  for (int i = 0; i < 5; ++i)
    send(xpltest::command("n=" + std::to_string(i) + "\n"));
  receive();
  ASSERT_EQ(messages_.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(messages_[static_cast<std::size_t>(i)], xpltest::kPlain + "[n=" + std::to_string(i) + "]");
  receive();  // nothing waiting: returns at once
  EXPECT_EQ(rawCount_, 5);
}

TEST_F(ReceiveTest, ReceiverLogsEachDatagramAndItsDispatch) {
  const std::string text = xpltest::command("a=1\n");
  send(text);
  xpltest::StderrCapture capture;
  {
    DebugOn debug;
    receive();
  }
  const std::vector<std::string> lines = capture.messages();
  EXPECT_TRUE(xpltest::linesInOrder(
      lines, {"Just read " + std::to_string(text.size()) + " bytes as packet [xpl-cmnd", "Now dispatching valid message"}));
}

TEST_F(ReceiveTest, OwnHeartbeatConfirmsTheHubOnce) {
  const std::string own = xpltest::datagram("xpl-stat", "hop=1\nsource=acme-panel.hall\ntarget=*\n", "hbeat.app",
                                            "interval=5\nport=50123\nremote-ip=198.51.100.1\n");
  const std::string neighbour = xpltest::datagram("xpl-stat", "hop=1\nsource=acme-clock.hall\ntarget=*\n",
                                                  "hbeat.app", "interval=5\nport=50999\nremote-ip=198.51.100.1\n");
  xpltest::StderrCapture capture;
  DebugOn debug;

  deliver({neighbour});
  EXPECT_FALSE(xPL_isHubConfirmed()) << "another device's heartbeat is no echo";

  deliver({own, neighbour, own});
  EXPECT_TRUE(xPL_isHubConfirmed());
  EXPECT_EQ(capture.countContaining("Hub detected and confirmed existing"), 1);
  EXPECT_EQ(messageCount_, 4) << "echoes are dispatched like any message";
}

// Parsing stops at a NUL byte; the raw listeners still get every byte.
TEST_F(ReceiveTest, NulInsideADatagram) {
  const std::string headerOnly = "xpl-stat\n{\n" + xpltest::kHeader + "}\n";
  const std::string text = headerOnly + std::string(1, '\0') + "c.t\n{\na=1\n}\n";
  deliver({text});
  ASSERT_EQ(raw_.size(), 1u);
  EXPECT_EQ(raw_[0], text);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "stat hop=1 src=a/b/c tgt=* schema=-/- body=");
}

// A datagram longer than the receive buffer is cut to 2047 bytes.
TEST_F(ReceiveTest, OverlongDatagramIsCutAndDropped) {
  const std::string text = xpltest::command("v=" + std::string(2000, 'x') + "\n");
  ASSERT_GT(text.size(), 2047u);
  xpltest::StderrCapture capture;
  {
    DebugOn debug;
    deliver({text});
  }
  ASSERT_EQ(raw_.size(), 1u);
  EXPECT_EQ(raw_[0], text.substr(0, 2047));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(capture.countContaining("Error parsing network message - ignored"), 1);
}

TEST_F(ReceiveTest, EmptyDatagramIsDropped) {
  xpltest::StderrCapture capture;
  {
    DebugOn debug;
    deliver({""});
  }
  ASSERT_EQ(raw_.size(), 1u);
  EXPECT_EQ(raw_[0], "");
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(xpltest::linesInOrder(capture.messages(),
                                    {"Just read 0 bytes as packet []", "Error parsing message header",
                                     "Error parsing network message - ignored"}));
}

TEST_F(ReceiveTest, ReadErrorEndsTheCallWithADebugLine) {
  xPLFD = -1;
  xpltest::StderrCapture capture;
  {
    DebugOn debug;
    receive();
  }
  EXPECT_TRUE(capture.hasMessage("Error reading xPL message from network - Bad file descriptor (9)"));
  EXPECT_EQ(rawCount_, 0);
}

// A raw listener that formats a message (into the writer's buffer) leaves the
// datagram being received intact: it is parsed as it arrived, and so are the
// next ones of the same batch.
TEST_F(ReceiveTest, RawListenerThatFormatsLeavesTheDatagramIntact) {
  static xPL_ServicePtr service = nullptr;
  service = xPL_createService("acme", "panel", "hall");
  auto formatter = [](String, int, xPL_ObjectPtr) {
    xPL_MessagePtr m = xPL_createBroadcastMessage(service, xPL_MESSAGE_STATUS);
    xPL_setSchema(m, "own", "outgoing");
    xPL_formatMessage(m);
    xPL_releaseMessage(m);
  };
  xPL_addRawListener(formatter, nullptr);
  send(xpltest::command("a=1\n"));
  send(xpltest::command("b=2\n"));
  receive();
  xPL_removeRawListener(formatter);
  xPL_releaseService(service);

  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0], xpltest::kPlain + "[a=1]");
  EXPECT_EQ(messages_[1], xpltest::kPlain + "[b=2]");
}

// Once the store's pools are warm, a datagram costs no heap allocation:
// record, list, pairs and texts all come from the pools.
TEST_F(ReceiveTest, WarmReceivePathMakesNoHeapAllocation) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "allocation counting is not available under ASan";
  const std::vector<std::string> datagrams = {
      "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=Door open\n}\n",
      xpltest::datagram("xpl-stat", "hop=1\nsource=acme-panel.hall\ntarget=*\n", "hbeat.app",
                        "interval=5\nport=50123\nremote-ip=198.51.100.1\n"),
      xpltest::datagram("xpl-trig", "hop=2\nsource=a-b.c\ntarget=xpl-group.lights\n", "x.y", "a=1\nb=2\n"),
      xpltest::withHeader("hop=0\nsource=a-b.c\ntarget=*\n"),  // dropped
      "garbage",                                               // dropped
  };
  record_ = false;
  deliver(datagrams);  // warm
  xpltest::AllocCounter counter;
  deliver(datagrams);
  deliver(datagrams);
  const xpltest::AllocCounts counts = counter.counts();
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(messageCount_, 9);
}

}  // namespace
