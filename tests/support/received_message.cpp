/*
 * Builds a received xPL message from short text fields without the reader. Source and target text
 * are split into vendor, device and instance, the schema is split into class and type, and the
 * holder's releaser frees the message.
 */
#include "received_message.h"

#include <string>

#include "xPL_priv.h"

namespace xpltest {

namespace {

struct Address {
  std::string vendor, device, instance;
};

// "v-d.i" split at the first "-" and the first "." after it.
Address splitAddress(const std::string& text) {
  const auto dash = text.find('-');
  const auto dot = text.find('.', dash == std::string::npos ? 0 : dash + 1);
  Address a;
  a.vendor = text.substr(0, dash);
  // "acme-lamp.hall" gives a dash at 4 and a dot at 9: vendor "acme", device the 4 characters from
  // 5, "lamp", and instance "hall".
  a.device = text.substr(dash + 1, dot - dash - 1);
  a.instance = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  return a;
}

}  // namespace

MessageHolder makeReceivedMessage(xPL_MessageType type, const char* source, const char* target,
                                  const char* schema) {
  MessageHolder message(xpl::createReceivedMessage(type));
  const Address from = splitAddress(source);
  xPL_setSource(message.get(), from.vendor.c_str(), from.device.c_str(), from.instance.c_str());
  const std::string to(target);
  if (to == "*") {
    xPL_setBroadcastMessage(message.get(), TRUE);
  } else if (to.rfind("XPL-GROUP.", 0) == 0 || to.rfind("xpl-group.", 0) == 0) {
    xPL_setTargetGroup(message.get(), to.c_str());
  } else {
    const Address at = splitAddress(to);
    xPL_setTarget(message.get(), at.vendor.c_str(), at.device.c_str(), at.instance.c_str());
  }
  const std::string schemaText(schema);
  if (!schemaText.empty()) {
    const auto dot = schemaText.find('.');
    // "hbeat.app" gives "hbeat" and "app"; text with no dot becomes the class, with an empty type.
    xPL_setSchema(message.get(), schemaText.substr(0, dot).c_str(),
                  dot == std::string::npos ? "" : schemaText.substr(dot + 1).c_str());
  }
  return message;
}

}  // namespace xpltest
