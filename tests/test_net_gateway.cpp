// The tarnwick daemon end to end, inside the private network namespace made
// by scripts/netns-run: xpl-hub, tarnwick -d (in a fresh working directory),
// xpl-logger and growl-listen as separate programs, driven with xpl-send.
//
// Observers:
//   - GrowlTap: a UDP socket on the Growl port (address reuse, so it shares
//     the port with growl-listen) keeping every datagram's bytes;
//   - xpl-logger --full: every xPL message the hub relays, as text;
//   - a socket on the xPL port, only in tests that run no hub.
// Ordering, not sleeping: a final "marker" notification that has arrived
// proves that the requests sent before it were handled already.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nettle/md5.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "gateway.h"
#include "growl.h"
#include "testhub.h"
#include "xPL.h"

namespace {

constexpr int kWaitMs = 15000;  // bound for anything that should happen "soon"

using xpltest::binPath;
using xpltest::Child;

bool eventually(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  return xpltest::eventually(condition, timeoutMs);
}

// Sockets bound to UDP `port` in this namespace (from /proc/net/udp).
int udpBindings(int port) {
  std::ifstream table("/proc/net/udp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  int count = 0;
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // "sl local_address rem_address ...": the local address is the second column.
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if ((local + " ").find(wanted) != std::string::npos) ++count;
  }
  return count;
}

// Runs a program to its end (bounded) and answers its exit status.
int runToEnd(std::vector<std::string> args, std::string* err = nullptr) {
  Child child(std::move(args), "", kWaitMs);
  if (!child.waitExit()) return -1;
  if (err != nullptr) *err = child.err();
  return child.exitCode();
}

int xplSend(std::vector<std::string> args) {
  args.insert(args.begin(), binPath("xpl-send"));
  std::string err;
  const int status = runToEnd(args, &err);
  EXPECT_EQ(status, 0) << "xpl-send failed: " << err;
  return status;
}

// ---------------------------------------------------------------------------
// A UDP socket on a port of every address, address reuse on, keeping every
// datagram it gets.
// ---------------------------------------------------------------------------
class UdpTap {
 public:
  explicit UdpTap(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~UdpTap() { close(fd_); }
  UdpTap(const UdpTap&) = delete;
  UdpTap& operator=(const UdpTap&) = delete;

  bool ok() const { return ok_; }
  const std::vector<std::string>& datagrams() {
    char buffer[65536];
    ssize_t got;
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) >= 0) received_.emplace_back(buffer, got);
    return received_;
  }
  bool waitCount(std::size_t count, int timeoutMs = kWaitMs) {
    return eventually([&] { return datagrams().size() >= count; }, timeoutMs);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> received_;
};

// ---------------------------------------------------------------------------
// Growl packets written out by hand (not with the daemon's encoder), with
// the checksum by a one-call MD5 over packet + password.
// ---------------------------------------------------------------------------
std::string big16(std::size_t value) {
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}
std::string md5(const std::string& bytes) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}
std::string registrationBytes(const std::string& app, const std::string& note, const std::string& pw) {
  std::string p = std::string("\x01\x00", 2) + big16(app.size()) + "\x01\x01" + app + big16(note.size()) +
                  note + std::string(1, '\0');
  return p + md5(p + pw);
}
std::string notificationBytes(const std::string& app, const std::string& note, const std::string& pw,
                              const std::string& text) {
  std::string p = std::string("\x01\x01\x00\x00", 4) + big16(note.size()) + big16(0) +
                  big16(text.size()) + big16(app.size()) + note + text + app;
  return p + md5(p + pw);
}

// Printable form of a datagram for failure messages.
std::string show(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f)
      out << c;
    else
      out << "\\x" << std::hex << (c >> 4) << (c & 0xf) << std::dec;
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// The xPL messages xpl-logger --full printed: message texts separated by an
// empty line.
// ---------------------------------------------------------------------------
std::vector<xpltest::XplText> loggedMessages(const std::string& output) {
  std::vector<xpltest::XplText> messages;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = output.find("}\n\n", start);
    if (end == std::string::npos) break;
    xpltest::XplText parsed = xpltest::parseXplText(output.substr(start, end + 2 - start));
    if (parsed.valid) messages.push_back(std::move(parsed));
    start = end + 3;
  }
  return messages;
}

std::vector<xpltest::XplText> messagesWithSchema(const std::string& output, const std::string& schema,
                                                 const std::string& sourcePrefix = "quorvex-growl.") {
  std::vector<xpltest::XplText> found;
  for (xpltest::XplText& m : loggedMessages(output))
    if (m.schema == schema && m.headerValue("source").rfind(sourcePrefix, 0) == 0) found.push_back(m);
  return found;
}

std::vector<std::pair<std::string, std::string>> pairs(
    std::initializer_list<std::pair<std::string, std::string>> list) {
  return list;
}

// ---------------------------------------------------------------------------
// Fixture: a fresh working directory; the hub and a logger on demand.
// ---------------------------------------------------------------------------
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace())
      GTEST_SKIP() << "needs the private network namespace (run through scripts/netns-run)";
    char pattern[] = "/tmp/tarnwick-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    workDir_ = pattern;
  }
  void TearDown() override {
    daemon_.reset();
    logger_.reset();
    hub_.reset();
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_);
  }

  // Starts the hub and a logger, and waits until the logger is attached.
  void startHubAndLogger() {
    hub_ = std::make_unique<Child>(std::vector<std::string>{binPath("xpl-hub")}, "", kWaitMs);
    logger_ = std::make_unique<Child>(std::vector<std::string>{binPath("xpl-logger"), "--full"}, "", kWaitMs);
    ASSERT_TRUE(logger_->waitErr("attached to the xPL hub") || logger_->waitOut("attached to the xPL hub"))
        << "hub: " << hub_->err() << "\nlogger: " << logger_->err();
  }

  // Starts `tarnwick -d ...` in the working directory and waits until the
  // hub relays to it (so requests sent from now on reach it).
  void startDaemon(std::vector<std::string> extra = {}, const char* mode = "-d") {
    std::vector<std::string> args{binPath("tarnwick"), mode};
    args.insert(args.end(), extra.begin(), extra.end());
    const int joinedBefore = daemonJoins();
    daemon_ = std::make_unique<Child>(args, workDir_, kWaitMs);
    ASSERT_TRUE(eventually([&] { return daemonJoins() > joinedBefore; }))
        << "the hub never learned the daemon; daemon says: " << daemon_->err()
        << "\nhub says: " << hub_->err();
  }

  // How often the hub has taken the daemon on as a client so far.
  int daemonJoins() {
    int count = 0;
    std::istringstream lines(hub_->err());
    for (std::string line; std::getline(lines, line);)
      if (line.find("client joined") != std::string::npos &&
          line.find("(quorvex-growl.") != std::string::npos)
        ++count;
    return count;
  }

  // The daemon's instance ID, from its heartbeats as the logger saw them.
  std::string daemonInstance() {
    std::string source;
    eventually([&] {
      for (const auto& m : loggedMessages(logger_->out()))
        if (m.headerValue("source").rfind("quorvex-growl.", 0) == 0)
          source = m.headerValue("source");
      return !source.empty();
    });
    return source.empty() ? "" : source.substr(std::strlen("quorvex-growl."));
  }

  std::string workDir_;
  std::unique_ptr<Child> hub_;
  std::unique_ptr<Child> logger_;
  std::unique_ptr<Child> daemon_;
};

// Standard error without the daemon's line about the hub (it comes within a
// second of the hub's echo, so its place among other lines varies).
std::string withoutHubLines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tarnwick: attached to the xPL hub", 0) != 0) out += line + "\n";
  return out;
}

// ---------------------------------------------------------------------------

// Start-up failures (exit status 1 with the daemon's own last line), --help
// and --version (exit status 0): before anything is sent and without a
// configuration file.
TEST_F(GatewayTest, StartupFailuresExitOneAndStayOffTheNetwork) {
  UdpTap growl(tarnwick::kGrowlPort);
  UdpTap xpl(3865);  // no hub runs in this test, so the port is free to share
  ASSERT_TRUE(growl.ok() && xpl.ok());

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string errPart;     // somewhere on standard error ("" for nothing to find)
    std::string errEnd;      // how standard error ends ("" when it must be empty)
    std::vector<std::string> outParts;  // each somewhere on standard output
  };
  const std::string usage = tarnwick::kUsageLine;
  const std::vector<Case> cases = {
      {"unknown option", {"-x"}, 1, "tarnwick: unknown option '-x' (see tarnwick --help)\n", usage, {}},
      {"unknown option after -d", {"-d", "-q"}, 1, "unknown option '-q'", usage, {}},
      {"unknown option after -f", {"-f", "-z"}, 1, "unknown option '-z'", usage, {}},
      {"unknown long option", {"--bogus"}, 1, "tarnwick: unknown option '--bogus' (see tarnwick --help)\n", usage, {}},
      {"missing interface", {"-d", "-interface", "nosuch0"}, 1, "",
       "tarnwick: no network interface named 'nosuch0'\n", {}},
      // Too long to be any interface's name: no other interface in its place.
      {"over-long interface", {"-d", "-interface", "abcdefghijklmnopqrstu"}, 1, "",
       "tarnwick: interface name 'abcdefghijklmnopqrstu' is longer than 15 characters\n", {}},
      {"interface without a name", {"-f", "-interface"}, 1, "", "tarnwick: -interface needs an interface name\n", {}},
      {"--help", {"--help"}, 0, "", "",
       {usage, "  -d ", "  -f ", "  -interface NAME ", "  -xpldebug ", "  -h, --help ", "--version "}},
      {"-h", {"-d", "-h"}, 0, "", "", {usage}},
      {"--version", {"--version"}, 0, "", "", {"tarnwick 1.0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{binPath("tarnwick")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child daemon(args, workDir_, kWaitMs);
    ASSERT_TRUE(daemon.waitExit());
    EXPECT_EQ(daemon.exitCode(), c.exitCode);
    const std::string& err = daemon.err();
    if (c.errEnd.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // The option parser names the culprit first, then the usage line.
      EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
      ASSERT_GE(err.size(), c.errEnd.size()) << err;
      EXPECT_EQ(err.substr(err.size() - c.errEnd.size()), c.errEnd) << err;
    }
    for (const std::string& part : c.outParts) {
      EXPECT_NE(daemon.out().find(part), std::string::npos) << daemon.out();
    }
    if (c.outParts.empty()) {
      EXPECT_EQ(daemon.out(), "");
    }
  }

  // A later datagram of our own arrives, so anything the daemon had sent would have too.
  {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3865);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, "marker", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    to.sin_port = htons(tarnwick::kGrowlPort);
    sendto(fd, "marker", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
  }
  ASSERT_TRUE(xpl.waitCount(1));
  ASSERT_TRUE(growl.waitCount(1));
  EXPECT_EQ(xpl.datagrams(), std::vector<std::string>{"marker"});
  EXPECT_EQ(growl.datagrams(), std::vector<std::string>{"marker"});
  EXPECT_FALSE(std::filesystem::exists(workDir_ + "/tarnwick.xml"));
}

// Registration at start, one notification per write command (any letter
// case; the text exactly as received, "=" included), nothing else; the -d
// trace lines; growl-listen's view of the same packets.
TEST_F(GatewayTest, RegistersThenRelaysEachWriteCommand) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  Child listen({binPath("growl-listen"), "--json", "-n", "4", "-t", "60"}, "", kWaitMs);
  ASSERT_TRUE(eventually([] { return udpBindings(tarnwick::kGrowlPort) == 2; })) << "growl-listen not listening";
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  ASSERT_TRUE(growl.waitCount(1));
  EXPECT_EQ(growl.datagrams()[0], registrationBytes("tarnwick", "osd.basic", ""))
      << show(growl.datagrams()[0]);
  EXPECT_EQ(growl.datagrams()[0].size(), 42u);

  // The xPL reader stores bytes above 0x7E as "|", so only ASCII can travel
  // this road unchanged; the sender's own byte-transparency is a unit test.
  const std::string odd = "a=b & <c> 100% \"q\" \\ end";
  xplSend({"osd.basic", "command=WRITE", "text=Door open"});
  xplSend({"osd.basic", "command=clear", "text=not shown"});
  xplSend({"osd.basic", "command=write"});                        // no text
  xplSend({"osd.basic", "text=no command"});                      // no command
  xplSend({"-s", "osd.basic", "command=write", "text=a status"});
  xplSend({"-t", "osd.basic", "command=write", "text=a trigger"});
  xplSend({"osd.basic", "command=Write", "text=" + odd});
  xplSend({"osd.basic", "command=write", "text=marker"});

  ASSERT_TRUE(growl.waitCount(4)) << daemon_->err();
  const std::vector<std::string> expected = {
      registrationBytes("tarnwick", "osd.basic", ""),
      notificationBytes("tarnwick", "osd.basic", "", "Door open"),
      notificationBytes("tarnwick", "osd.basic", "", odd),
      notificationBytes("tarnwick", "osd.basic", "", "marker"),
  };
  ASSERT_EQ(growl.datagrams().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(growl.datagrams()[i], expected[i]) << "packet " << i << ": " << show(growl.datagrams()[i]);

  EXPECT_EQ(withoutHubLines(daemon_->err()),
            "tarnwick: WRITE: Door open\n"
            "tarnwick: clear: not shown\n"
            "tarnwick: write: (null)\n"
            "tarnwick: (null): no command\n"
            "tarnwick: Write: " + odd + "\n"
            "tarnwick: write: marker\n");

  ASSERT_TRUE(listen.waitExit());
  EXPECT_EQ(listen.exitCode(), 0);
  std::vector<std::string> lines;
  std::istringstream stream(listen.out());
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << listen.out();
  auto has = [](const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  };
  EXPECT_TRUE(has(lines[0], R"("kind":"registration")") && has(lines[0], R"("app":"tarnwick")") &&
              has(lines[0], R"("name":"osd.basic")") && has(lines[0], R"("bytes":42)") &&
              has(lines[0], R"("checksum":"ok")"))
      << lines[0];
  EXPECT_TRUE(has(lines[1], R"("kind":"notification")") && has(lines[1], R"("description":"Door open")") &&
              has(lines[1], R"("checksum":"ok")"))
      << lines[1];
  EXPECT_TRUE(has(lines[2], R"("description":"a=b & <c> 100% \"q\" \\ end")")) << lines[2];
}

// -f: in the foreground and relaying as with -d, but without the line per
// display request (what the systemd unit runs).
TEST_F(GatewayTest, ForegroundWithoutTheTraceLine) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  ASSERT_NO_FATAL_FAILURE(startDaemon({}, "-f"));
  ASSERT_TRUE(growl.waitCount(1)) << "no registration";
  xplSend({"osd.basic", "command=write", "text=quietly"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.datagrams()[1], notificationBytes("tarnwick", "osd.basic", "", "quietly"));
  EXPECT_TRUE(daemon_->running()) << "detached";
  // Nothing but the one line that says it found the hub.
  ASSERT_TRUE(daemon_->waitErr("tarnwick: attached to the xPL hub, listening on port "));
  EXPECT_EQ(withoutHubLines(daemon_->err()), "");
  EXPECT_EQ(std::count(daemon_->err().begin(), daemon_->err().end(), '\n'), 1) << daemon_->err();
}

// No hub: after 10 seconds without its echo, one line says so (and only one).
TEST_F(GatewayTest, SaysOnceWhenNoHubAnswers) {
  Child daemon({binPath("tarnwick"), "-f"}, workDir_, kWaitMs);
  const std::string warning = "tarnwick: no xPL hub has answered after 10 seconds; is one running on this host?\n";
  ASSERT_TRUE(daemon.waitErr(warning, 20000)) << daemon.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(daemon.err(), warning);
}

// The configuration exchange: config.list and config.current answers, then
// a config.response that renames everything, re-registers, writes the file
// (mode 0600) and survives a restart; SIGTERM says goodbye once.
TEST_F(GatewayTest, ConfigurationOverTheNetworkPersistsAcrossRestart) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());
  const std::string target = "quorvex-growl." + instance;

  xplSend({"--target", target, "config.list", "command=request"});
  xplSend({"--target", target, "config.current", "command=REQUEST"});
  ASSERT_TRUE(eventually([&] {
    return !messagesWithSchema(logger_->out(), "config.list").empty() &&
           !messagesWithSchema(logger_->out(), "config.current").empty();
  }));
  const auto list = messagesWithSchema(logger_->out(), "config.list")[0];
  EXPECT_EQ(list.type, "xpl-stat");
  EXPECT_EQ(list.headerValue("target"), "*");
  EXPECT_EQ(list.body, pairs({{"reconf", "newconf"}, {"reconf", "interval"}, {"option", "group[255]"},
                              {"option", "filter[255]"}, {"option", "appname"}, {"option", "notename"},
                              {"option", "password"}}));
  const auto current = messagesWithSchema(logger_->out(), "config.current")[0];
  EXPECT_EQ(current.body, pairs({{"newconf", instance}, {"interval", "5"}, {"group", ""}, {"filter", ""},
                                 {"appname", "tarnwick"}, {"notename", "osd.basic"}, {"password", ""}}));

  xplSend({"--target", target, "config.response", "newconf=kitchen", "appname=Kitchen",
           "notename=doorbell", "password=s3cret"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.datagrams()[1], registrationBytes("Kitchen", "doorbell", "s3cret"))
      << show(growl.datagrams()[1]);

  // Restarted under the new identity, configured: hbeat.app from .kitchen.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : messagesWithSchema(logger_->out(), "hbeat.app", "quorvex-growl.kitchen"))
      if (m.bodyValue("version") == "1.0") return true;
    return false;
  })) << logger_->out();

  const std::string file = workDir_ + "/tarnwick.xml";
  struct stat info{};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content,
            "[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
            "option=appname\noption=notename\noption=password\nnewconf=kitchen\ninterval=5\nfilter=\n"
            "group=\nappname=Kitchen\nnotename=doorbell\npassword=s3cret\n");

  // The new settings apply to notifications.
  xplSend({"--target", "quorvex-growl.kitchen", "osd.basic", "command=write", "text=Ding"});
  ASSERT_TRUE(growl.waitCount(3));
  EXPECT_EQ(growl.datagrams()[2], notificationBytes("Kitchen", "doorbell", "s3cret", "Ding"));

  // SIGTERM: exit 0 and exactly one goodbye, the configured kind.
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit());
  EXPECT_EQ(daemon_->exitCode(), 0) << daemon_->err();
  xplSend({"marker.end", "x=1"});
  ASSERT_TRUE(eventually([&] { return !messagesWithSchema(logger_->out(), "marker.end", "").empty(); }));
  EXPECT_EQ(messagesWithSchema(logger_->out(), "hbeat.end", "quorvex-growl.kitchen").size(), 1u);
  // (The restart's goodbye went out as config.end under the old identity.)
  EXPECT_TRUE(messagesWithSchema(logger_->out(), "config.end", "quorvex-growl.kitchen").empty());

  // A restart in the same directory starts configured from the file.
  growl.datagrams();
  const std::size_t before = growl.datagrams().size();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(growl.waitCount(before + 1));
  EXPECT_EQ(growl.datagrams()[before], registrationBytes("Kitchen", "doorbell", "s3cret"));
  EXPECT_TRUE(eventually([&] {
    return messagesWithSchema(logger_->out(), "hbeat.app", "quorvex-growl.kitchen").size() >= 2;
  }));
}

TEST_F(GatewayTest, EmptyAppnameFallsBackToTheDefault) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());

  // Same instance and interval: no restart, but the listeners still run.
  xplSend({"--target", "quorvex-growl." + instance, "config.response", "newconf=" + instance,
           "interval=5", "appname=", "notename=bell"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.datagrams()[1], registrationBytes("tarnwick", "bell", "")) << show(growl.datagrams()[1]);
  xplSend({"osd.basic", "command=write", "text=after"});
  ASSERT_TRUE(growl.waitCount(3));
  EXPECT_EQ(growl.datagrams()[2], notificationBytes("tarnwick", "bell", "", "after"));
}

// Both stop signals end the daemon with status 0 after exactly one goodbye
// (config.end: it was never configured).  -xpldebug turns the library's
// debug lines on in the foreground.
TEST_F(GatewayTest, StopSignalsSayGoodbyeOnceAndExitZero) {
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    ASSERT_NO_FATAL_FAILURE(startDaemon({"-xpldebug"}));
    const std::string instance = daemonInstance();
    ASSERT_FALSE(instance.empty());
    const std::string source = "quorvex-growl." + instance;
    daemon_->signal(sig);
    ASSERT_TRUE(daemon_->waitExit());
    EXPECT_EQ(daemon_->exitCode(), 0) << daemon_->err();
    EXPECT_NE(daemon_->err().find("xPL_DEBUG: "), std::string::npos);
    const std::string marker = sig == SIGTERM ? "marker.term" : "marker.int";
    xplSend({marker, "x=1"});
    ASSERT_TRUE(eventually([&] { return !messagesWithSchema(logger_->out(), marker, "").empty(); }));
    EXPECT_EQ(messagesWithSchema(logger_->out(), "config.end", source).size(), 1u);
    EXPECT_TRUE(messagesWithSchema(logger_->out(), "hbeat.end", source).empty());
  }
}

}  // namespace
