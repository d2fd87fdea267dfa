// Cost of the library's per-message work on one typical osd.basic command:
// formatting it, parsing it, routing a parsed message to a service listener,
// and the whole receive path (read, parse, route, dispatch, release) over a
// local socket pair.  Nothing here opens a network socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

constexpr char kOsdCommand[] =
    "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=acme-osd.hall\n}\nosd.basic\n{\n"
    "command=write\ntext=Door open\n}\n";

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

}  // namespace

BENCHMARK_MAIN();
