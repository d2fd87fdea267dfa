// Cost of the library's per-message work on one typical osd.basic command:
// formatting it, parsing it, routing a parsed message to a service listener,
// and the whole receive path (read, parse, route, dispatch, release) over a
// local socket pair; then parse + route + release of four typical datagrams
// and of an equal mix of them.  Nothing here opens a network socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

constexpr char kOsdCommand[] =
    "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=acme-osd.hall\n}\nosd.basic\n{\n"
    "command=write\ntext=Door open\n}\n";

// A device's heartbeat: broadcast, four body pairs.
constexpr char kHeartbeat[] =
    "xpl-stat\n{\nhop=1\nsource=acme-clock.den\ntarget=*\n}\nhbeat.app\n{\n"
    "interval=5\nport=50123\nremote-ip=192.168.1.20\nversion=1.2\n}\n";

// A configuration answer addressed to the service, seven body pairs.
constexpr char kConfigResponse[] =
    "xpl-cmnd\n{\nhop=1\nsource=acme-admin.desk\ntarget=acme-osd.hall\n}\nconfig.response\n{\n"
    "newconf=hall\ninterval=5\ngroup=xpl-group.lights\nfilter=xpl-cmnd.*.*.*.osd.basic\n"
    "appname=tarnwick\nnotename=door\nhost=127.0.0.1\n}\n";

// The display command padded with text so that the datagram is 1024 bytes.
constexpr std::size_t kLongDatagramSize = 1024;
std::string longOsdCommand() {
  const std::string head =
      "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=acme-osd.hall\n}\nosd.basic\n{\n"
      "command=write\ntext=";
  const std::string tail = "\n}\n";
  std::string text;
  while (head.size() + text.size() + tail.size() < kLongDatagramSize) text += "Door open. ";
  text.resize(kLongDatagramSize - head.size() - tail.size());
  return head + text + tail;
}

int displayed = 0;

// Reads what the gateway's display handler reads.
void osdListener(xPL_ServicePtr, xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  const String command = xPL_getMessageNamedValue(theMessage, "command");
  const String text = xPL_getMessageNamedValue(theMessage, "text");
  if (command != nullptr && text != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0) ++displayed;
}

// A service "acme-osd.hall" with the display listener, and the router as a
// message listener; torn down at the end of the benchmark.
class Receiver {
 public:
  Receiver() {
    service_ = xPL_createService("acme", "osd", "hall");
    xPL_addServiceListener(service_, osdListener, xPL_MESSAGE_COMMAND, "osd", "basic", nullptr);
    xPL_addMessageListener(xPL_handleServiceMessage, nullptr);
  }
  ~Receiver() {
    xPL_removeMessageListener(xPL_handleServiceMessage);
    xPL_releaseService(service_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  xPL_ServicePtr service_;
};

void BM_FormatOsdCommand(benchmark::State& state) {
  xPL_ServicePtr sender = xPL_createService("acme", "panel", "hall");
  xPL_MessagePtr message = xPL_createTargetedMessage(sender, xPL_MESSAGE_COMMAND, "acme", "osd", "hall");
  xPL_setSchema(message, "osd", "basic");
  xPL_setMessageNamedValues(message, "command", "write", "text", "Door open", static_cast<const char*>(nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(xPL_formatMessage(message));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * xpl::formattedLength());
  xPL_releaseMessage(message);
  xPL_releaseService(sender);
}
BENCHMARK(BM_FormatOsdCommand);

void BM_ParseOsdCommand(benchmark::State& state) {
  for (auto _ : state) {
    xPL_MessagePtr message = xpl::parseMessage(kOsdCommand);
    benchmark::DoNotOptimize(message);
    xPL_releaseMessage(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kOsdCommand - 1));
}
BENCHMARK(BM_ParseOsdCommand);

void BM_RouteOsdCommand(benchmark::State& state) {
  Receiver receiver;
  xPL_MessagePtr message = xpl::parseMessage(kOsdCommand);
  const int before = displayed;
  for (auto _ : state) xPL_dispatchMessageEvent(message);
  if (displayed - before != static_cast<int>(state.iterations())) state.SkipWithError("message not routed");
  state.SetItemsProcessed(state.iterations());
  xPL_releaseMessage(message);
}
BENCHMARK(BM_RouteOsdCommand);

void BM_ReceiveOsdCommand(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  xpl::UniqueFd writeEnd(ends[0]);
  xpl::UniqueFd readEnd(ends[1]);
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  Receiver receiver;
  xPLFD = readEnd.get();
  const int before = displayed;
  for (auto _ : state) {
    if (send(writeEnd.get(), kOsdCommand, sizeof kOsdCommand - 1, 0) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    xPL_receiveMessage(readEnd.get(), 0, 0);
  }
  xPLFD = -1;
  if (displayed - before != static_cast<int>(state.iterations())) state.SkipWithError("message not dispatched");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveOsdCommand);

// Parse, route (router plus the display listener) and release, cycling
// through `datagrams`; one item is one datagram.
void parseRouteRelease(benchmark::State& state, const std::string* datagrams, std::size_t count) {
  Receiver receiver;
  std::int64_t bytes = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& text = datagrams[next];
    next = next + 1 == count ? 0 : next + 1;
    // As the receive path reads a datagram: its length is known.
    xPL_MessagePtr message = xpl::parseDatagram(text.c_str(), text.size());
    if (message == nullptr) {
      state.SkipWithError("datagram not parsed");
      break;
    }
    xPL_dispatchMessageEvent(message);
    xPL_releaseMessage(message);
    bytes += static_cast<std::int64_t>(text.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

const std::array<std::string, 4>& mixDatagrams() {
  static const std::array<std::string, 4> datagrams{kOsdCommand, kHeartbeat, kConfigResponse, longOsdCommand()};
  return datagrams;
}

void BM_ParseRouteRelease(benchmark::State& state, std::size_t which) {
  parseRouteRelease(state, &mixDatagrams()[which], 1);
}
BENCHMARK_CAPTURE(BM_ParseRouteRelease, osd, 0);
BENCHMARK_CAPTURE(BM_ParseRouteRelease, hbeat, 1);
BENCHMARK_CAPTURE(BM_ParseRouteRelease, config, 2);
BENCHMARK_CAPTURE(BM_ParseRouteRelease, osd1k, 3);

void BM_ParseRouteReleaseMix(benchmark::State& state) {
  parseRouteRelease(state, mixDatagrams().data(), mixDatagrams().size());
}
BENCHMARK(BM_ParseRouteReleaseMix);

}  // namespace

BENCHMARK_MAIN();
