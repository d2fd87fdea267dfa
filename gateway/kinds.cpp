// kinds.cpp -- the table of receiver kinds: the one place that lists them.
// Each kind describes itself in its own file (its name, default port,
// items and operations) and declares that description in its header; the
// gateway, the help and the `protocol` check read this table only.
#include <string>

#include "ascii_case.h"
#include "dbus.h"
#include "gntp.h"
#include "growl.h"
#include "mqtt.h"
#include "receivers.h"

namespace tarnwick {

namespace {

// In the order the help lists them; the first is the default protocol.
constexpr const ReceiverKind* kKinds[] = {
    &kUdpReceivers,
    &kGntpReceivers,
    &kDbusReceivers,
    &kMqttReceivers,
};

}  // namespace

std::span<const ReceiverKind* const> receiverKinds() { return kKinds; }

const ReceiverKind* parseProtocol(std::string_view text) {
  for (const ReceiverKind* kind : kKinds)
    if (support::equalsIgnoringCase(text, kind->name)) return kind;
  return nullptr;
}

std::string protocolNames(std::string_view separator, std::string_view last) {
  std::string names;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (i > 0) names += i + 1 == std::size(kKinds) ? last : separator;
    names += kKinds[i]->name;
  }
  return names;
}

}  // namespace tarnwick
