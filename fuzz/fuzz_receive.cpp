// Fuzz target: the receive path.  Each input is written as one datagram to
// a local socket pair installed as the xPL socket; xPL_receiveMessage reads,
// parses and dispatches it through the router to two services (a plain one
// with an osd.basic listener, a configurable one with the configuration
// listener), then releases it.  Nothing here opens a network socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

int writeEnd = -1;
int readEnd = -1;
volatile std::size_t sink = 0;

// Reads what the gateway's handler reads.
void osdListener(xPL_ServicePtr, xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  const String command = xPL_getMessageNamedValue(theMessage, "command");
  const String text = xPL_getMessageNamedValue(theMessage, "text");
  if (command != nullptr && xPL_strcmpIgnoreCase(command, "write") == 0 && text != nullptr)
    sink = sink + std::strlen(text);
}

// The router, except that broadcast discovery requests skip the answer's
// deliberate 0.5-2.5 s delay: they go to the services' listeners directly.
void routeMessage(xPL_MessagePtr theMessage, xPL_ObjectPtr userValue) {
  const bool discovery = xPL_isBroadcastMessage(theMessage) &&
                         xPL_getMessageType(theMessage) == xPL_MESSAGE_COMMAND &&
                         xPL_getSchemaClass(theMessage) != nullptr &&
                         xPL_strcmpIgnoreCase(xPL_getSchemaClass(theMessage), "hbeat") == 0 &&
                         xPL_getSchemaType(theMessage) != nullptr &&
                         xPL_strcmpIgnoreCase(xPL_getSchemaType(theMessage), "request") == 0;
  if (!discovery) {
    xPL_handleServiceMessage(theMessage, userValue);
    return;
  }
  for (int i = xPL_getServiceCount() - 1; i >= 0; --i) xPL_dispatchServiceEvent(xPL_getServiceAt(i), theMessage);
}

void rawListener(String theData, int dataLen, xPL_ObjectPtr) {
  if (dataLen > 0) sink = sink + static_cast<unsigned char>(theData[dataLen - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  writeEnd = ends[0];
  readEnd = ends[1];
  // The receiver drains until the socket would block.
  if (fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK) != 0) std::abort();
  // Room for one datagram of any size the fuzzer makes.
  const int room = 1 << 20;
  setsockopt(writeEnd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(readEnd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

  xPL_ServicePtr osd = xPL_createService("acme", "osd", "hall");
  xPL_addServiceListener(osd, osdListener, xPL_MESSAGE_COMMAND, "osd", "basic", nullptr);
  // No configuration file: an installed config.response writes nothing to disk.
  xPL_ServicePtr configurable = xPL_createConfigurableService("acme", "fuzz", nullptr);
  xPL_setServiceInstanceID(configurable, "target");
  xPL_addServiceConfigurable(configurable, "appname", xPL_CONFIG_OPTIONAL, 1);
  xPL_addServiceConfigurable(configurable, "names", xPL_CONFIG_RECONF, 4);
  xPL_addMessageListener(routeMessage, nullptr);
  xPL_addRawListener(rawListener, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65000) return 0;  // bigger than any UDP datagram
  if (send(writeEnd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  xPLFD = readEnd;
  xPL_receiveMessage(readEnd, 0, 0);
  xPLFD = -1;
  return 0;
}
