// Test support: a small xPL hub for tests that run inside the private network
// namespace (tests/test_net_*.cpp, run through scripts/netns-run).
//
// The hub binds 0.0.0.0:3865 with SO_REUSEADDR and SO_BROADCAST and serves it
// on its own thread.  For every datagram it receives it
//   1. records it (text, receive time, sender's port);
//   2. learns the sender as a client when the datagram is an "xpl-stat"
//      hbeat.* or config.* message carrying a "port" value (the port the
//      client listens on; "remote-ip" is not checked: every client is local);
//   3. forwards it, unchanged, to 127.0.0.1:<port> of every known client,
//      the sender included (that is the echo a client waits for);
//   4. forgets the client again after forwarding its hbeat.end/config.end.
// Forwarding can be switched off to hold a client in its unconfirmed state.
//
// Never construct one outside the private namespace: it listens on the xPL
// port of every interface of the namespace it runs in.
#ifndef XPL_TEST_TESTHUB_H
#define XPL_TEST_TESTHUB_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace xpltest {

// One xPL message text split into its parts; `valid` is false when the text
// does not have the two-block shape.
struct XplText {
  bool valid = false;
  std::string type;    // first block header, e.g. "xpl-stat"
  std::vector<std::pair<std::string, std::string>> header;
  std::string schema;  // second block header, e.g. "hbeat.app"
  std::vector<std::pair<std::string, std::string>> body;

  // First value of `name` in the header or body block ("" when absent).
  std::string headerValue(const std::string& name) const;
  std::string bodyValue(const std::string& name) const;
  std::vector<std::string> bodyNames() const;
};
XplText parseXplText(const std::string& text);

// True inside the namespace that scripts/netns-run makes (xpl0 holds
// 198.51.100.1).  Network tests skip themselves elsewhere, so that running a
// test binary by hand never puts a datagram on the machine's real network.
bool inTestNamespace();

struct HubDatagram {
  std::string text;
  XplText parsed;
  std::chrono::steady_clock::time_point receivedAt;
  int fromPort = 0;
};

class TestHub {
 public:
  TestHub();
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // True when the hub is bound and its thread runs; error() says why not.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  void setForwarding(bool forward) { forwarding_ = forward; }

  // Snapshot of every datagram received so far, in order of arrival.
  std::vector<HubDatagram> received() const;
  std::size_t receivedCount() const;
  void clearReceived();
  // Client ports learned from heartbeats, in order of first appearance.
  std::vector<int> clientPorts() const;

  // Sends `text` to every known client; answers how many it was sent to.
  int inject(const std::string& text);

 private:
  void run();
  void handle(const std::string& text, int fromPort);

  int fd_ = -1;
  int stopFd_ = -1;  // eventfd: written once to end the thread
  bool ok_ = false;
  std::string error_;
  std::atomic<bool> forwarding_{true};
  mutable std::mutex mutex_;
  std::vector<HubDatagram> received_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace xpltest

#endif
