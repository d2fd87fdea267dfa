// Once the store's caches are warm, receiving, parsing, routing, dispatching
// to the gateway's display handler, building and sending the Growl
// notification, and releasing a message costs no heap allocation at all.
//
// The datagrams travel over a local socket pair installed as the xPL socket,
// and the Growl packets over another one installed as the Growl socket, so
// no network is involved.  Heap calls are counted by replacing malloc and
// friends in this binary; under AddressSanitizer the sanitizer owns the heap
// and the test skips itself.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "gateway.h"
#include "growl.h"
#include "xPL.h"
#include "xPL_priv.h"

namespace {

constexpr int kMessages = 10000;
constexpr int kWarmUpRounds = 50;

struct Seen {
  int writes = 0;         // osd.basic "write" commands with a text
  std::size_t textBytes = 0;
};

// Reads what the gateway's display handler reads, and allocates nothing.
void osdListener(xPL_ServicePtr, xPL_MessagePtr theMessage, xPL_ObjectPtr userValue) {
  auto* seen = static_cast<Seen*>(userValue);
  const String command = xPL_getMessageNamedValue(theMessage, "command");
  const String text = xPL_getMessageNamedValue(theMessage, "text");
  if (command != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0 && text != nullptr) {
    ++seen->writes;
    seen->textBytes += std::strlen(text);
  }
}

std::string wire(const char* type, const char* source, const char* target, const char* schema,
                 const std::vector<std::pair<std::string, std::string>>& body) {
  std::string s = std::string(type) + "\n{\nhop=1\nsource=" + source + "\ntarget=" + target + "\n}\n" + schema +
                  "\n{\n";
  for (const auto& [name, value] : body) s += name + "=" + value + "\n";
  return s + "}\n";
}

class ZeroAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    writeEnd_.reset(ends[0]);
    readEnd_.reset(ends[1]);
    ASSERT_EQ(fcntl(readEnd_.get(), F_SETFL, fcntl(readEnd_.get(), F_GETFL) | O_NONBLOCK), 0);

    // The Growl socket is unconnected and names a destination per packet:
    // here a Unix datagram socket bound to an abstract name stands in for
    // the broadcast address.
    growlEnd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    growlSink_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(growlEnd_.get() >= 0 && growlSink_.get() >= 0);
    sockaddr_un sinkName{};
    sinkName.sun_family = AF_UNIX;
    const std::string abstractName = "tarnwick-zero-alloc-" + std::to_string(getpid());
    std::memcpy(sinkName.sun_path + 1, abstractName.data(), abstractName.size());
    const auto nameLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    ASSERT_EQ(bind(growlSink_.get(), reinterpret_cast<const sockaddr*>(&sinkName), nameLength), 0);
    tarnwick::GrowlDestination sink{};
    std::memcpy(&sink.address, &sinkName, nameLength);
    sink.length = nameLength;
    tarnwick::growlfd = growlEnd_.get();
    tarnwick::growlUseSettings({"tarnwick", "osd.basic", "secret"}, nullptr, sink);

    service_ = xPL_createService("acme", "osd", "hall");
    ASSERT_NE(service_, nullptr);
    xPL_addServiceListener(service_, osdListener, xPL_MESSAGE_COMMAND, "osd", "basic", &seen_);
    // The daemon's own handler: a Growl notification per write command.
    xPL_addServiceListener(service_, tarnwick::osdbasicHandler, xPL_MESSAGE_COMMAND, "osd", "basic", nullptr);
    xPL_addMessageListener(xPL_handleServiceMessage, nullptr);
    // The daemon's batch hooks: a receive batch's Growl packets in one send.
    tarnwick::watchReceiveBatches();
    xPLFD = readEnd_.get();
  }

  void TearDown() override {
    if (!xpltest::kAllocInterposed) return;
    xPLFD = -1;
    tarnwick::growlfd = -1;
    tarnwick::growlUseSettings({"tarnwick", "osd.basic", ""});  // to the broadcast address again
    xPL_setReceiveBatchHooks(nullptr, nullptr, nullptr);
    xPL_removeMessageListener(xPL_handleServiceMessage);
    xPL_releaseService(service_);
  }

  // Sends each datagram and lets the receiver drain it, `rounds` times over.
  void receive(const std::vector<std::string>& datagrams, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& d : datagrams) {
        if (send(writeEnd_.get(), d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) ++sendFailures_;
        // The daemon's handler of the xPL socket: a receive batch, then its
        // Growl packets in one send.
        xPL_receiveMessage(readEnd_.get(), 0, 0);
        drainGrowl();
      }
    }
  }

  // Receives `traffic` for kMessages messages and expects not one heap call
  // meanwhile; answers how many rounds of it that took.
  int receiveExpectingNoHeapCalls(const std::vector<std::string>& traffic) {
    const int rounds = kMessages / static_cast<int>(traffic.size());
    xpltest::AllocCounts counts{};
    {
      xpltest::AllocCounter counter;
      receive(traffic, rounds);
      counts = counter.counts();
    }
    EXPECT_EQ(sendFailures_, 0);
    EXPECT_EQ(counts.allocations, 0) << "heap allocations on the warm receive path";
    EXPECT_EQ(counts.frees, 0) << "heap frees on the warm receive path";
    return rounds;
  }

  // Counts the notification packets the handler sent (type byte 1).
  void drainGrowl() {
    unsigned char packet[2048];
    ssize_t n;
    while ((n = recv(growlSink_.get(), packet, sizeof packet, 0)) > 0) {
      if (n > 1 && packet[1] == 1) ++notifications_;
    }
  }

  xpl::UniqueFd writeEnd_;
  xpl::UniqueFd readEnd_;
  xpl::UniqueFd growlEnd_;
  xpl::UniqueFd growlSink_;
  long notifications_ = 0;
  xPL_ServicePtr service_ = nullptr;
  Seen seen_;
  int sendFailures_ = 0;
};

TEST_F(ZeroAllocTest, WarmReceivePathMakesNoHeapCalls) {
  const std::vector<std::string> traffic = {
      // The display request the gateway acts on, targeted and broadcast.
      wire("xpl-cmnd", "acme-panel.hall", "acme-osd.hall", "osd.basic",
           {{"command", "write"}, {"text", "Door open"}, {"delay", "5"}}),
      wire("xpl-cmnd", "acme-panel.kitchen", "*", "osd.basic", {{"command", "write"}, {"text", "Kettle"}}),
      // Traffic the service does not take: another device's heartbeat and a
      // message targeted elsewhere.
      wire("xpl-stat", "acme-sensor.porch", "*", "hbeat.app",
           {{"interval", "5"}, {"port", "50000"}, {"remote-ip", "198.51.100.9"}}),
      wire("xpl-trig", "acme-switch.den", "acme-lamp.den", "control.basic", {{"device", "a1"}, {"current", "on"}}),
  };
  receive(traffic, kWarmUpRounds);
  ASSERT_EQ(sendFailures_, 0);
  ASSERT_EQ(seen_.writes, 2 * kWarmUpRounds);

  const auto storeBefore = xpl::storeCounters();
  const int rounds = receiveExpectingNoHeapCalls(traffic);
  // Every message was really parsed and dispatched, and every write command
  // became a Growl notification.
  EXPECT_EQ(seen_.writes, 2 * (kWarmUpRounds + rounds));
  EXPECT_EQ(notifications_, 2 * (kWarmUpRounds + rounds));
  EXPECT_EQ(seen_.textBytes, static_cast<std::size_t>(kWarmUpRounds + rounds) * (9 + 6));
  const auto storeAfter = xpl::storeCounters();
  EXPECT_EQ(storeAfter.totalMessageAlloc, storeBefore.totalMessageAlloc);
  EXPECT_EQ(storeAfter.totalNameValueAlloc, storeBefore.totalNameValueAlloc);
  EXPECT_EQ(storeAfter.totalNameValueListAlloc, storeBefore.totalNameValueListAlloc);
}

// Long values too: a 1 KB display request (the text about 950 bytes) and one
// whose text is as long as a value may be (1499 bytes).  Each text used to
// be a LARGE store text of its own, a heap block per message; now every
// text of a received message lives in the record's reused buffer.
TEST_F(ZeroAllocTest, WarmReceivePathWithLongValuesMakesNoHeapCalls) {
  constexpr std::size_t kDatagramSize = 1024;
  constexpr std::size_t kLongestValue = 1499;
  const std::string shortText = "Door open. ";
  std::string oneKilobyte = wire("xpl-cmnd", "acme-panel.hall", "acme-osd.hall", "osd.basic",
                                 {{"command", "write"}, {"text", ""}});
  const std::size_t textLength = kDatagramSize - oneKilobyte.size();
  std::string text;
  while (text.size() < textLength) text += shortText;
  text.resize(textLength);
  oneKilobyte = wire("xpl-cmnd", "acme-panel.hall", "acme-osd.hall", "osd.basic",
                     {{"command", "write"}, {"text", text}});
  ASSERT_EQ(oneKilobyte.size(), kDatagramSize);
  const std::string longest(kLongestValue, 'x');
  const std::vector<std::string> traffic = {
      oneKilobyte,
      wire("xpl-cmnd", "acme-panel.hall", "acme-osd.hall", "osd.basic", {{"command", "write"}, {"text", longest}}),
  };
  receive(traffic, kWarmUpRounds);
  ASSERT_EQ(sendFailures_, 0);
  ASSERT_EQ(seen_.writes, 2 * kWarmUpRounds);

  const int rounds = receiveExpectingNoHeapCalls(traffic);
  EXPECT_EQ(seen_.writes, 2 * (kWarmUpRounds + rounds));
  EXPECT_EQ(seen_.textBytes, static_cast<std::size_t>(kWarmUpRounds + rounds) * (textLength + kLongestValue));
}

// The counter itself works: a store miss on a new length reaches the heap.
TEST_F(ZeroAllocTest, CounterSeesAStoreMiss) {
  xpltest::AllocCounts counts{};
  {
    xpltest::AllocCounter counter;
    constexpr int kLength = xpl::kMaxCachedStringLength + 50;  // LARGE: always the heap
    String s = xPL_StrAlloc(kLength);
    std::memset(s, 'L', kLength);
    s[kLength] = '\0';  // given back as a LARGE text, not filed as an empty one
    xPL_FreeStr(s);
    counts = counter.counts();
  }
  EXPECT_EQ(counts.allocations, 1);
  EXPECT_EQ(counts.frees, 1);
}

}  // namespace
