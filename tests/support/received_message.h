// Test support: received messages built field by field, without the reader.
#ifndef XPL_TEST_RECEIVED_MESSAGE_H
#define XPL_TEST_RECEIVED_MESSAGE_H

#include <memory>

#include "xPL.h"

namespace xpltest {

struct MessageReleaser {
  void operator()(xPL_MessagePtr theMessage) const { xPL_releaseMessage(theMessage); }
};
using MessageHolder = std::unique_ptr<xPL_Message, MessageReleaser>;

// A received message (it owns all its texts, as one from the reader does).
//   source: "vendor-device.instance"
//   target: "*" (broadcast), "XPL-GROUP.<g>" (group, kept whole, as the
//           reader keeps it) or "vendor-device.instance"
//   schema: "class.type", or "" for a message made of its header block only
MessageHolder makeReceivedMessage(xPL_MessageType type, const char* source, const char* target,
                                  const char* schema);

}  // namespace xpltest

#endif
