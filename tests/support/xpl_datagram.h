// Test support: xPL datagrams written out by hand, in the layout every
// writer of ours produces, independently of the library and the tools.
#ifndef XPL_TEST_XPL_DATAGRAM_H
#define XPL_TEST_XPL_DATAGRAM_H

#include <string>
#include <vector>

namespace xpltest {

// "TYPE\n{\nhop=1\nsource=S\ntarget=T\n}\nSCHEMA\n{\n" + a line a pair + "}\n".
inline std::string xplDatagram(const std::string& type, const std::string& source, const std::string& target,
                               const std::string& schema, const std::vector<std::string>& pairs) {
  std::string text = type + "\n{\nhop=1\nsource=" + source + "\ntarget=" + target + "\n}\n" + schema + "\n{\n";
  for (const std::string& pair : pairs) text += pair + "\n";
  return text + "}\n";
}

// A client's heartbeat (hbeat.app, hbeat.end, config.app, config.end, ...)
// announcing `port` from `remoteIp`.
inline std::string heartbeatDatagram(const std::string& schema, int port, const std::string& source,
                                     const std::string& interval, const std::string& remoteIp) {
  return xplDatagram("xpl-stat", source, "*", schema,
                     {"interval=" + interval, "port=" + std::to_string(port), "remote-ip=" + remoteIp});
}

// An osd.basic write of `text` to everyone.
inline std::string displayRequest(const std::string& text, const std::string& source) {
  return xplDatagram("xpl-cmnd", source, "*", "osd.basic", {"command=write", "text=" + text});
}

}  // namespace xpltest

#endif
