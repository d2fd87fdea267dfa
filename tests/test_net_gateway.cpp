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
#include <netdb.h>
#include <netinet/in.h>
#include <nettle/md5.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "daemon_fixture.h"
#include "dbus.h"
#include "gateway.h"
#include "growl.h"
#include "net_segment.h"
#include "testhub.h"
#include "temp_dir.h"
#include "xpl_datagram.h"
#include "xPL.h"

namespace {

constexpr int kWaitMs = xpltest::kDaemonWaitMs;  // bound for anything that should happen "soon"
constexpr const char* kInstance = "gntptest";  // of the configuration files written here

using xpltest::binPath;
using xpltest::Child;

bool eventually(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  return xpltest::eventually(condition, timeoutMs);
}

using xpltest::udpBindings;

// Runs a program to its end (bounded) and answers its exit status.
int runToEnd(const std::vector<std::string>& args, std::string* err = nullptr) {
  return xpltest::runToEnd(args, err, kWaitMs);
}

int xplSend(std::vector<std::string> args) {
  args.insert(args.begin(), binPath("xpl-send"));
  std::string err;
  const int status = runToEnd(args, &err);
  EXPECT_EQ(status, 0) << "xpl-send failed: " << err;
  return status;
}

// A tap (address reuse, every datagram kept) with this file's bound.
class UdpTap : public xpltest::UdpTap {
 public:
  explicit UdpTap(int port, const char* address = "0.0.0.0") : xpltest::UdpTap(port, address, kWaitMs) {}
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
class GatewayTest : public xpltest::DaemonTest {
 protected:
  void stopOthers() override { logger_.reset(); }

  // Starts the hub and a logger, and waits until the logger is attached.
  void startHubAndLogger() {
    startHub();
    logger_ = std::make_unique<Child>(std::vector<std::string>{binPath("xpl-logger"), "--full"}, "", kWaitMs);
    ASSERT_TRUE(logger_->waitErr("attached to the xPL hub") || logger_->waitOut("attached to the xPL hub"))
        << "hub: " << hub_->err() << "\nlogger: " << logger_->err();
  }

  // The hub, a logger and `tarnwick MODE EXTRA...`, the daemon attached.
  void startHubLoggerAndDaemon(const std::vector<std::string>& extra = {}, const char* mode = "-d") {
    ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
    ASSERT_NO_FATAL_FAILURE(startDaemon(extra, mode));
  }

  // Starts `tarnwick -d ...` in the working directory and waits until the
  // hub relays to it (so requests sent from now on reach it).
  void startDaemon(const std::vector<std::string>& extra = {}, const char* mode = "-d") {
    const int joinedBefore = daemonJoins();
    spawnDaemon(extra, mode);
    ASSERT_TRUE(eventually([&] { return daemonJoins() > joinedBefore; }))
        << "the hub never learned the daemon; daemon says: " << daemon_->err()
        << "\nhub says: " << hub_->err();
  }

  // The configuration file the daemon writes, with these value lines after
  // the built-in ones: a daemon started on it is configured already.
  void writeConfigFile(const std::vector<std::string>& valueLines) {
    xpltest::writeDaemonConfig(workDir_, kInstance, valueLines);
  }

  // The hub, a logger and a daemon (`mode`) relaying over UDP to
  // 127.0.0.1:`port` with `values` before the protocol and the host; waits
  // until `tap` (on that port) has the registration.
  void startUdpDaemon(UdpTap& tap, int port, std::vector<std::string> values, const char* mode = "-d") {
    ASSERT_TRUE(tap.ok());
    values.insert(values.end(), {"protocol=udp", "host=127.0.0.1:" + std::to_string(port)});
    writeConfigFile(values);
    ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon({}, mode));
    ASSERT_TRUE(tap.waitCount(1)) << daemon_->err();  // the registration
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

  // Sends the daemon a config.response keeping its instance name, with
  // `values` after the newconf pair.
  void configure(const std::vector<std::string>& values) {
    const std::string instance = daemonInstance();
    ASSERT_FALSE(instance.empty());
    std::vector<std::string> args{"--target", "quorvex-growl." + instance, "config.response", "newconf=" + instance};
    args.insert(args.end(), values.begin(), values.end());
    xplSend(args);
  }

  std::unique_ptr<Child> logger_;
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
  const std::string usage = tarnwick::usageLine();
  // A bad command line ends with the one line every program writes.
  const std::string seeHelp = "(see tarnwick --help)\n";
  const std::vector<Case> cases = {
      {"unknown option", {"-x"}, 1, "tarnwick: unknown option '-x' (see tarnwick --help)\n", seeHelp, {}},
      {"unknown option after -d", {"-d", "-q"}, 1, "unknown option '-q'", seeHelp, {}},
      {"unknown option after -f", {"-f", "-z"}, 1, "unknown option '-z'", seeHelp, {}},
      {"unknown long option", {"--bogus"}, 1, "tarnwick: unknown option '--bogus' (see tarnwick --help)\n", seeHelp, {}},
      // Too long to be any interface's name: no other interface in its place.
      {"over-long interface", {"-d", "-interface", "abcdefghijklmnopqrstu"}, 1, "",
       "tarnwick: interface name 'abcdefghijklmnopqrstu' is longer than 15 characters\n", {}},
      {"interface without a name", {"-f", "-interface"}, 1, "", "tarnwick: -interface needs an interface name\n", {}},
      {"unknown default protocol", {"-f", "--default-protocol", "pigeon"}, 1,
       "tarnwick: unknown protocol 'pigeon' for --default-protocol (udp, gntp, dbus or mqtt) (see tarnwick --help)\n", seeHelp,
       {}},
      {"default protocol without a name", {"-f", "--default-protocol"}, 1,
       "tarnwick: option '--default-protocol' needs a value (see tarnwick --help)\n", seeHelp, {}},
      {"--help", {"--help"}, 0, "", "",
       {usage, "  -d ", "  -f ", "  --interface NAME ", "  --xpldebug ", "--default-protocol udp|gntp|dbus|mqtt\n",
        "  -h, --help ", "--version "}},
      {"-h", {"-d", "-h"}, 0, "", "", {usage}},
      {"--version", {"--version"}, 0, "", "", {std::string("tarnwick ") + tarnwick::kVersion + "\n"}},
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
      // The option parser names the culprit in one line.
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
  EXPECT_EQ(xpl.received(), std::vector<std::string>{"marker"});
  EXPECT_EQ(growl.received(), std::vector<std::string>{"marker"});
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
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());

  ASSERT_TRUE(growl.waitCount(1));
  EXPECT_EQ(growl.received()[0], registrationBytes("tarnwick", "osd.basic", ""))
      << show(growl.received()[0]);
  EXPECT_EQ(growl.received()[0].size(), 42u);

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
  ASSERT_EQ(growl.received().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(growl.received()[i], expected[i]) << "packet " << i << ": " << show(growl.received()[i]);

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
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon({}, "-f"));
  ASSERT_TRUE(growl.waitCount(1)) << "no registration";
  xplSend({"osd.basic", "command=write", "text=quietly"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.received()[1], notificationBytes("tarnwick", "osd.basic", "", "quietly"));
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
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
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
                              {"option", "password"}, {"option", "protocol"}, {"option", "host[4]"},
                              {"option", "topic"}, {"option", "user"}, {"option", "tls"},
                              {"option", "discovery"}}));
  // protocol, host and the MQTT items follow, empty while unset; the file
  // below holds none of the MQTT items (saved only once set).
  const auto current = messagesWithSchema(logger_->out(), "config.current")[0];
  EXPECT_EQ(current.body, pairs({{"newconf", instance}, {"interval", "5"}, {"group", ""}, {"filter", ""},
                                 {"appname", "tarnwick"}, {"notename", "osd.basic"}, {"password", ""},
                                 {"protocol", ""}, {"host", ""}, {"topic", ""}, {"user", ""}, {"tls", ""},
                                 {"discovery", ""}}));

  xplSend({"--target", target, "config.response", "newconf=kitchen", "appname=Kitchen",
           "notename=doorbell", "password=s3cret"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.received()[1], registrationBytes("Kitchen", "doorbell", "s3cret"))
      << show(growl.received()[1]);

  // Restarted under the new identity, configured: hbeat.app from .kitchen.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : messagesWithSchema(logger_->out(), "hbeat.app", "quorvex-growl.kitchen"))
      if (m.bodyValue("version") == tarnwick::kVersion) return true;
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
            "option=appname\noption=notename\noption=password\noption=protocol\noption=host[4]\n"
            "newconf=kitchen\ninterval=5\nfilter=\ngroup=\nappname=Kitchen\nnotename=doorbell\npassword=s3cret\n");

  // The new settings apply to notifications.
  xplSend({"--target", "quorvex-growl.kitchen", "osd.basic", "command=write", "text=Ding"});
  ASSERT_TRUE(growl.waitCount(3));
  EXPECT_EQ(growl.received()[2], notificationBytes("Kitchen", "doorbell", "s3cret", "Ding"));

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
  growl.received();
  const std::size_t before = growl.received().size();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(growl.waitCount(before + 1));
  EXPECT_EQ(growl.received()[before], registrationBytes("Kitchen", "doorbell", "s3cret"));
  EXPECT_TRUE(eventually([&] {
    return messagesWithSchema(logger_->out(), "hbeat.app", "quorvex-growl.kitchen").size() >= 2;
  }));
}

TEST_F(GatewayTest, EmptyAppnameFallsBackToTheDefault) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());

  // Same instance and interval: no restart, but the listeners still run.
  ASSERT_NO_FATAL_FAILURE(configure({"interval=5", "appname=", "notename=bell"}));
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.received()[1], registrationBytes("tarnwick", "bell", "")) << show(growl.received()[1]);
  xplSend({"osd.basic", "command=write", "text=after"});
  ASSERT_TRUE(growl.waitCount(3));
  EXPECT_EQ(growl.received()[2], notificationBytes("tarnwick", "bell", "", "after"));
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
    // The library's debug lines are the daemon's own, under its name.
    EXPECT_NE(daemon_->err().find("tarnwick: Ostrale debugging enabled\n"), std::string::npos) << daemon_->err();
    EXPECT_EQ(daemon_->err().find("xPL_DEBUG: "), std::string::npos) << daemon_->err();
    const std::string marker = sig == SIGTERM ? "marker.term" : "marker.int";
    xplSend({marker, "x=1"});
    ASSERT_TRUE(eventually([&] { return !messagesWithSchema(logger_->out(), marker, "").empty(); }));
    EXPECT_EQ(messagesWithSchema(logger_->out(), "config.end", source).size(), 1u);
    EXPECT_TRUE(messagesWithSchema(logger_->out(), "hbeat.end", source).empty());
  }
}

// ---------------------------------------------------------------------------
// GNTP receivers and unicast UDP (the `protocol` and `host` items)
// ---------------------------------------------------------------------------

using xpltest::tcpListening;

// growl-listen --gntp on TCP `port` (and an unused UDP port), listening.
std::unique_ptr<Child> startGntpListener(int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{binPath("growl-listen"), "--gntp", "--gntp-port", std::to_string(port),
                                "-p", std::to_string(port), "-t", "120"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto listener = std::make_unique<Child>(args, "", kWaitMs);
  EXPECT_TRUE(eventually([&] { return tcpListening(port); })) << "growl-listen not listening: " << listener->err();
  return listener;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A datagram "marker" to 127.0.0.1:`port`: once a tap has it, anything sent
// there before has arrived too.
void sendLoopbackMarker(int port) { xpltest::sendToLoopback(port, {"marker"}); }

// Display requests straight to the hub's port on 127.0.0.1, one datagram
// each, in one go (xpl-send would start a process per request).
void sendDisplayRequestsToHub(const std::vector<std::string>& texts) {
  std::vector<std::string> datagrams;
  for (const std::string& text : texts) datagrams.push_back(xpltest::displayRequest(text, "acme-test.flood"));
  xpltest::sendToLoopback(xpltest::kXplPort, datagrams);
}

// `count` config.response messages for the daemon `instance`, each keeping
// its name and giving `values`, straight to the hub.
void sendConfigResponsesToHub(const std::string& instance, int count, std::vector<std::string> values) {
  values.insert(values.begin(), "newconf=" + instance);
  const std::string datagram =
      xpltest::xplDatagram("xpl-cmnd", "acme-test.flood", "quorvex-growl." + instance, "config.response", values);
  xpltest::sendToLoopback(xpltest::kXplPort, std::vector<std::string>(static_cast<std::size_t>(count), datagram));
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

std::size_t countOf(const std::string& text, const std::string& part) { return linesWith(text, part).size(); }

using xpltest::readFile;

// True when this system resolves "localhost" (a bare root or container
// image without /etc/hosts does not).
bool localhostResolves() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const bool resolves = getaddrinfo("localhost", nullptr, &hints, &found) == 0;
  if (found != nullptr) freeaddrinfo(found);
  return resolves;
}

// Two hosts, one by address and one by name (where the system resolves
// "localhost"; name resolution itself is covered by test_gntp): each gets
// the REGISTER, then every NOTIFY in order, key hash ok; nothing goes out
// as UDP.
TEST_F(GatewayTest, GntpDeliversRegisterAndEachNotifyToEveryHost) {
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  auto first = startGntpListener(23100, {"-P", "s3cret"});
  auto second = startGntpListener(23101, {"-P", "s3cret", "--json"});
  const std::string byName = localhostResolves() ? "host=localhost:23101" : "host=127.0.0.1:23101";
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=s3cret", "protocol=gntp",
                   "host=127.0.0.1:23100", byName});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  ASSERT_TRUE(first->waitOut("gntp-register")) << daemon_->err();
  ASSERT_TRUE(second->waitOut("gntp-register")) << daemon_->err();

  for (const char* text : {"Door open", "K=1 & \"q\"", "last"}) xplSend({"osd.basic", "command=write", std::string("text=") + text});
  ASSERT_TRUE(first->waitOut("text=\"last\"")) << first->out() << daemon_->err();
  ASSERT_TRUE(second->waitOut("\"text\":\"last\"")) << second->out() << daemon_->err();

  const std::vector<std::string> lines = first->outLines();
  ASSERT_EQ(lines.size(), 4u) << first->out();
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" from=")), "gntp-register");
  EXPECT_NE(lines[0].find(R"(app="tarnwick" notifications=1 names="osd.basic" hash=ok)"), std::string::npos) << lines[0];
  const char* texts[] = {R"(text="Door open")", R"(text="K=1 & \"q\"")", R"(text="last")"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i + 1].rfind("gntp-notify from=127.0.0.1:", 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(std::string(R"(app="tarnwick" name="osd.basic" title="tarnwick" )") + texts[i] + " hash=ok"),
              std::string::npos)
        << lines[i + 1];
  }
  const std::vector<std::string> json = second->outLines();
  ASSERT_EQ(json.size(), 4u) << second->out();
  EXPECT_NE(json[0].find(R"("kind":"gntp-register")"), std::string::npos) << json[0];
  for (const std::string& line : json) EXPECT_NE(line.find(R"("hash":"ok")"), std::string::npos) << line;
  EXPECT_EQ(countOf(daemon_->err(), "GNTP"), 0u) << daemon_->err();

  // A datagram of our own arrives, so any Growl UDP packet would have too.
  sendLoopbackMarker(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.waitCount(1));
  EXPECT_EQ(growl.received(), std::vector<std::string>{"marker"});
}

// A receiver with another password: BAD on its side, -ERROR 400 answers,
// and the daemon writes one line per kind of refusal, not one per request.
TEST_F(GatewayTest, GntpWrongPasswordIsBadAndReportedOncePerMinute) {
  auto listener = startGntpListener(23100, {"-P", "other"});
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=s3cret", "protocol=gntp",
                   "host=127.0.0.1:23100"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  ASSERT_TRUE(listener->waitOut("gntp-register")) << daemon_->err();
  for (int i = 1; i <= 3; ++i) xplSend({"osd.basic", "command=write", "text=try " + std::to_string(i)});
  ASSERT_TRUE(listener->waitOut("text=\"try 3\"")) << listener->out();
  EXPECT_EQ(countOf(listener->out(), "hash=BAD"), 4u) << listener->out();
  ASSERT_TRUE(daemon_->waitErr("refused NOTIFY")) << daemon_->err();
  // One request at a time per host: once the listener has a later one, the
  // daemon has read (and reported on) the third answer.
  xplSend({"osd.basic", "command=write", "text=marker"});
  ASSERT_TRUE(listener->waitOut("text=\"marker\""));
  const std::string err = daemon_->err();
  EXPECT_EQ(countOf(err, "tarnwick: GNTP receiver 127.0.0.1:23100 refused REGISTER: error 400: the key hash is wrong"),
            1u)
      << err;
  EXPECT_EQ(countOf(err, "refused NOTIFY: error 400"), 1u) << err;
  EXPECT_TRUE(daemon_->running());
}

// The signals an administrator sends: SIGHUP applies an edited settings
// file (and says so when there is nothing to apply or the file is broken),
// SIGUSR1 writes a status line per receiver, SIGUSR2 changes nothing; the
// hub outlives SIGHUP, SIGUSR1 and SIGUSR2 and goes on relaying.
TEST_F(GatewayTest, SignalsReloadReportAndAreOutlived) {
  UdpTap growl(23120);
  ASSERT_NO_FATAL_FAILURE(startUdpDaemon(growl, 23120, {"appname=tarnwick", "notename=osd.basic", "password="}));
  xplSend({"osd.basic", "command=write", "text=one"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();

  for (const int ignored : {SIGHUP, SIGUSR1, SIGUSR2}) hub_->signal(ignored);
  daemon_->signal(SIGUSR2);
  daemon_->signal(SIGUSR1);
  ASSERT_TRUE(daemon_->waitErr(
      "tarnwick: status: udp 127.0.0.1:23120: sent 1, failed 0, dropped 0, last error: none\n"))
      << daemon_->err();
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr("tarnwick: SIGHUP: tarnwick.xml holds the current settings; nothing to apply\n"))
      << daemon_->err();

  // An edited file: applied as a configuration (the new names register).
  writeConfigFile({"appname=Kitchen", "notename=doorbell", "password=", "protocol=udp",
                   "host=127.0.0.1:23120"});
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr("tarnwick: SIGHUP: applied the settings of tarnwick.xml\n")) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=two"});
  ASSERT_TRUE(growl.waitCount(4)) << daemon_->err();
  EXPECT_EQ(growl.received()[2], registrationBytes("Kitchen", "doorbell", ""));
  EXPECT_EQ(growl.received()[3], notificationBytes("Kitchen", "doorbell", "", "two"));

  // A broken file: said, and the settings in use stay.
  {
    std::ofstream broken(workDir_ + "/tarnwick.xml");
    broken << "not a settings file\n";
  }
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr("tarnwick: SIGHUP: cannot re-read tarnwick.xml: it does not hold this device's "
                               "settings; keeping the current settings\n"))
      << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=three"});
  ASSERT_TRUE(growl.waitCount(5)) << daemon_->err();
  EXPECT_EQ(growl.received()[4], notificationBytes("Kitchen", "doorbell", "", "three"));

  EXPECT_TRUE(hub_->running()) << hub_->err();
  EXPECT_TRUE(daemon_->running()) << daemon_->err();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit());
  EXPECT_EQ(daemon_->exitCode(), 0);
}

// Runs `command` (a shell command line) in a mount namespace of its own in
// which /etc/resolv.conf names a resolver on 127.0.0.1 that takes queries
// and never answers (`sink`, bound by the test); false when this system
// cannot make one (not root).
bool privateResolverPossible() { return geteuid() == 0 && system("unshare -m true 2>/dev/null") == 0; }

std::vector<std::string> withHangingResolver(const std::string& dir, std::vector<std::string> program) {
  {
    std::ofstream conf(dir + "/resolv.conf");
    // Each try waits the whole timeout: a look-up hangs for minutes.
    conf << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  }
  std::string line = "mount --bind " + dir + "/resolv.conf /etc/resolv.conf && exec";
  for (const std::string& word : program) line += " '" + word + "'";
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", line};
}

// A real resolver that never answers (UDP port 53 of this namespace takes
// the queries and nobody reads them): four hanging names and one working
// GNTP host.  Display requests reach the working host at once, config.current
// is answered at once after a change to four new hanging names, and SIGTERM
// ends the daemon at once while the look-ups still wait.  The figures are
// printed, not judged.
TEST_F(GatewayTest, AResolverThatNeverAnswersHoldsUpNothing) {
  if (!privateResolverPossible()) GTEST_SKIP() << "needs root for a private mount namespace";
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in dns = loopback(53);
  ASSERT_EQ(bind(sink, reinterpret_cast<const sockaddr*>(&dns), sizeof dns), 0) << std::strerror(errno);
  auto listener = startGntpListener(23100);
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=gntp",
                   "host=c1.invalid", "host=c2.invalid", "host=c3.invalid", "host=127.0.0.1:23100"});
  ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
  const int joinedBefore = daemonJoins();
  daemon_ = std::make_unique<Child>(withHangingResolver(workDir_, {binPath("tarnwick"), "-d"}), workDir_, kWaitMs);
  ASSERT_TRUE(eventually([&] { return daemonJoins() > joinedBefore; })) << daemon_->err();
  ASSERT_TRUE(listener->waitOut("gntp-register")) << daemon_->err();

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto started = Clock::now();
  xplSend({"osd.basic", "command=write", "text=while names hang"});
  ASSERT_TRUE(listener->waitOut("text=\"while names hang\"")) << daemon_->err();
  const long long delivered = ms(Clock::now() - started);

  // A change to four new hanging names (and the working host), then at once
  // a config.current request.
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());
  sendConfigResponsesToHub(instance, 1,
                           {"protocol=gntp", "host=d1.invalid", "host=d2.invalid", "host=d3.invalid", "host=127.0.0.1:23100"});
  started = Clock::now();
  xplSend({"--target", "quorvex-growl." + instance, "config.current", "command=request"});
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : messagesWithSchema(logger_->out(), "config.current"))
      for (const auto& [name, value] : m.body)
        if (name == "host" && value == "d3.invalid") return true;
    return false;
  })) << logger_->out() << daemon_->err();
  const long long answered = ms(Clock::now() - started);
  xplSend({"osd.basic", "command=write", "text=after the change"});
  ASSERT_TRUE(listener->waitOut("text=\"after the change\"")) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "resolved"), 0u) << daemon_->err();  // nothing has answered

  started = Clock::now();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit(kWaitMs)) << daemon_->err();
  const long long stopped = ms(Clock::now() - started);
  EXPECT_EQ(daemon_->exitCode(), 0) << daemon_->err();
  std::printf("[ measured ] hanging resolver: display request delivered in %lld ms, config.current answered "
              "%lld ms after a change to four hanging names, SIGTERM took %lld ms\n",
              delivered, answered, stopped);
  // The look-ups did ask the resolver that never answers.
  char query[512];
  EXPECT_GT(recv(sink, query, sizeof query, MSG_DONTWAIT), 0) << "no query reached the private resolver";
  close(sink);
}

// A receiver whose -ERROR answers carry a bare LF, ESC and a forged daemon
// line in the description, and a different Error-Code each time: the daemon
// prints the text escaped and cut, on one line, and still one line per kind
// of refusal (varying the code opens no new one).
TEST_F(GatewayTest, GntpReceiversWordsAreEscapedAndTheCodeOpensNoNewLine) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = loopback(23104);
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(server, 16), 0);
  constexpr int kRequests = 30;  // the REGISTER and the NOTIFYs
  std::atomic<int> answered{0};
  std::thread hostile([&] {
    for (int i = 0; i < kRequests; ++i) {
      const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval wait{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string request;
      char buffer[512];
      ssize_t got;
      while (request.find("\r\n\r\n") == std::string::npos && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        request.append(buffer, static_cast<std::size_t>(got));
      // 401 and 402 would ask for a new REGISTER; every other code is some
      // refusal, each new to the daemon.
      const std::string answer = "GNTP/1.0 -ERROR NONE\r\nError-Code: " + std::to_string(500 + i) +
                                 "\r\nError-Description: bad\ntarnwick: attached to the xPL hub, forged " +
                                 std::to_string(i) + "\x1b[2J" + std::string(300, 'x') + "\r\n\r\n";
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
      ++answered;
    }
  });
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=gntp",
                   "host=127.0.0.1:23104"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  std::vector<std::string> texts;
  for (int i = 1; i < kRequests; ++i) texts.push_back("hostile " + std::to_string(i));
  sendDisplayRequestsToHub(texts);
  const bool all = eventually([&] { return answered.load() == kRequests; }, 30000);
  if (!all) shutdown(server, SHUT_RDWR);
  hostile.join();
  close(server);
  ASSERT_TRUE(all) << answered.load() << " answered\n" << daemon_->err();
  ASSERT_TRUE(daemon_->waitErr("refused NOTIFY")) << daemon_->err();

  const std::string err = daemon_->err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(countOf(err, "forged"), 2u) << err;  // inside the two report lines only
  for (const std::string& line : linesWith(err, "forged"))
    EXPECT_EQ(line.rfind("tarnwick: GNTP receiver 127.0.0.1:23104 refused ", 0), 0u) << line;
  const std::vector<std::string> registers = linesWith(err, "refused REGISTER");
  const std::vector<std::string> notifies = linesWith(err, "refused NOTIFY");
  ASSERT_EQ(registers.size(), 1u) << err;
  ASSERT_EQ(notifies.size(), 1u) << err;
  EXPECT_NE(registers[0].find(": error 500: bad\\x0Atarnwick: attached to the xPL hub, forged 0\\x1B[2Jxxx"),
            std::string::npos)
      << registers[0];
  // Cut: 160 bytes of the description, then "...".
  EXPECT_LT(registers[0].size(), 300u) << registers[0];
  EXPECT_EQ(registers[0].substr(registers[0].size() - 3), "...") << registers[0];
  EXPECT_TRUE(daemon_->running());
}

// One host that never answers, one that is down, one that works: the
// working one gets every notification while the others fail, the failures
// are reported, the silent host's queue stays bounded, the daemon runs on.
TEST_F(GatewayTest, GntpHostDownOrSilentDoesNotHoldUpTheOthers) {
  // Silent: connections complete in the kernel's backlog, nobody reads.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = loopback(23102);
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(silent, 1), 0);
  auto good = startGntpListener(23100);
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=gntp",
                   "host=127.0.0.1:23102", "host=127.0.0.1:23103", "host=127.0.0.1:23100"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  ASSERT_TRUE(good->waitOut("gntp-register")) << daemon_->err();

  // Measured, not judged: how long the working host waits for a burst.
  constexpr int kBurst = 5;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kBurst; ++i) xplSend({"osd.basic", "command=write", "text=burst " + std::to_string(i)});
  ASSERT_TRUE(good->waitOut("text=\"burst 5\"")) << good->out() << daemon_->err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[ measured ] %d notifications reached the answering host in %lld ms (two failing hosts configured)\n",
              kBurst, static_cast<long long>(took.count()));
  EXPECT_EQ(countOf(good->out(), "gntp-notify"), static_cast<std::size_t>(kBurst)) << good->out();
  EXPECT_TRUE(daemon_->waitErr("tarnwick: cannot connect to GNTP receiver 127.0.0.1:23103: Connection refused") ||
              daemon_->waitErr("tarnwick: GNTP receiver 127.0.0.1:23103: cannot connect: Connection refused"))
      << daemon_->err();
  EXPECT_TRUE(daemon_->waitErr("tarnwick: GNTP receiver 127.0.0.1:23102: no answer within 5 s")) << daemon_->err();

  // More than a queue holds: the oldest go, counted in a line; the working
  // host still gets every one.
  constexpr int kFlood = 70;
  for (int i = 1; i <= kFlood; ++i) xplSend({"osd.basic", "command=write", "text=flood " + std::to_string(i)});
  ASSERT_TRUE(good->waitOut("text=\"flood 70\"", 30000)) << daemon_->err();
  EXPECT_EQ(countOf(good->out(), "gntp-notify"), static_cast<std::size_t>(kBurst + kFlood));
  EXPECT_TRUE(daemon_->waitErr("tarnwick: GNTP queue for 127.0.0.1:23102 full: dropped the ")) << daemon_->err();
  EXPECT_TRUE(daemon_->running());
  close(silent);
}

// Configuration over the network: switching to GNTP registers there; a
// change re-registers; an unknown protocol or a bad host is refused with one
// line and the previous value stays (in config.current and in the file).
TEST_F(GatewayTest, GntpConfigurationChangesAndRefusedValues) {
  auto listener = startGntpListener(23100, {"-P", "pw"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());
  const std::string target = "quorvex-growl." + instance;

  // GNTP without a host: said once, nothing sent anywhere.
  configure({"appname=Nowhere", "protocol=gntp"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: protocol gntp needs at least one host; nothing will be sent\n"))
      << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=lost"});
  configure({"appname=Kitchen", "password=pw", "protocol=gntp", "host=127.0.0.1:23100"});
  ASSERT_TRUE(listener->waitOut("app=\"Kitchen\" notifications=1")) << daemon_->err();
  configure({"appname=Hall", "password=pw", "protocol=GNTP", "host=127.0.0.1:23100"});
  ASSERT_TRUE(listener->waitOut("app=\"Hall\" notifications=1")) << daemon_->err();

  configure({"appname=Hall", "password=pw", "protocol=pigeon", "host=127.0.0.1:23100"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: refused protocol=pigeon: the protocol is udp, gntp, dbus or mqtt; keeping the previous "
                               "setting\n"))
      << daemon_->err();
  configure({"appname=Hall", "password=pw", "protocol=gntp", "host=127.0.0.1:23100", "host=desk:99999"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: refused host=desk:99999: a host is NAME-OR-IPV4[:PORT] with a port of 1 to "
                               "65535; keeping the previous setting\n"))
      << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=still here"});
  ASSERT_TRUE(listener->waitOut("text=\"still here\" hash=ok")) << daemon_->err();
  EXPECT_EQ(countOf(listener->out(), "Nowhere"), 0u) << listener->out();
  EXPECT_EQ(countOf(listener->out(), "text=\"lost\""), 0u) << listener->out();
  EXPECT_EQ(countOf(daemon_->err(), "needs at least one host"), 1u) << daemon_->err();

  xplSend({"--target", target, "config.current", "command=request"});
  xplSend({"--target", target, "config.list", "command=request"});
  ASSERT_TRUE(eventually([&] {
    return messagesWithSchema(logger_->out(), "config.current").size() >= 1 &&
           messagesWithSchema(logger_->out(), "config.list").size() >= 1;
  }));
  const auto current = messagesWithSchema(logger_->out(), "config.current").back();
  EXPECT_EQ(current.bodyValue("protocol"), "gntp");
  EXPECT_EQ(current.bodyValue("host"), "127.0.0.1:23100");
  const auto list = messagesWithSchema(logger_->out(), "config.list").back();
  EXPECT_EQ(list.body, pairs({{"reconf", "newconf"}, {"reconf", "interval"}, {"option", "group[255]"},
                              {"option", "filter[255]"}, {"option", "appname"}, {"option", "notename"},
                              {"option", "password"}, {"option", "protocol"}, {"option", "host[4]"},
                              {"option", "topic"}, {"option", "user"}, {"option", "tls"},
                              {"option", "discovery"}}));
  const std::string file = readFile(workDir_ + "/tarnwick.xml");
  EXPECT_NE(file.find("\nprotocol=gntp\nhost=127.0.0.1:23100\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("pigeon"), std::string::npos) << file;
  EXPECT_EQ(file.find("desk"), std::string::npos) << file;

  // Back to UDP: the broadcast registration, byte for byte as before.
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  configure({"appname=Hall", "password=pw", "protocol=udp"});
  ASSERT_TRUE(growl.waitCount(1)) << daemon_->err();
  EXPECT_EQ(growl.received()[0], registrationBytes("Hall", "osd.basic", "pw")) << show(growl.received()[0]);
}

// protocol=udp with a host: the same packets, to that host only; the
// broadcast port sees nothing.
TEST_F(GatewayTest, UdpWithAHostSendsUnicast) {
  UdpTap broadcast(tarnwick::kGrowlPort);
  UdpTap unicast(23110);
  ASSERT_TRUE(broadcast.ok() && unicast.ok());
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=pw", "protocol=udp",
                   "host=127.0.0.1:23110"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  ASSERT_TRUE(unicast.waitCount(1)) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=direct"});
  ASSERT_TRUE(unicast.waitCount(2)) << daemon_->err();
  EXPECT_EQ(unicast.received(), (std::vector<std::string>{registrationBytes("tarnwick", "osd.basic", "pw"),
                                                           notificationBytes("tarnwick", "osd.basic", "pw", "direct")}));
  sendLoopbackMarker(tarnwick::kGrowlPort);
  ASSERT_TRUE(broadcast.waitCount(1));
  EXPECT_EQ(broadcast.received(), std::vector<std::string>{"marker"});
}

// Debian's gntp-send, a GNTP client written by others, against
// growl-listen --gntp: decoded, key hash checked both ways.  Broken, oversize
// and idle connections get -ERROR and the listener goes on.
TEST_F(GatewayTest, GrowlListenReadsAnIndependentGntpSender) {
  if (access("/usr/bin/gntp-send", X_OK) != 0) GTEST_SKIP() << "gntp-send is not installed (scripts/deps)";
  auto listener = startGntpListener(23100, {"-P", "pw", "--json"});
  const auto connectTo = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(23100);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  const auto answerOf = [](int fd) {
    std::string answer;
    char buffer[512];
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return answer;
  };
  const int idle = connectTo();

  EXPECT_EQ(runToEnd({"/usr/bin/gntp-send", "-s", "127.0.0.1:23100", "-p", "pw", "Hello title", "the message"}), 0);
  const int garbage = connectTo();
  const std::string junk = "HELLO\r\n\r\n";
  send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answerOf(garbage).rfind("GNTP/1.0 -ERROR NONE\r\nError-Code: 300\r\n", 0), 0u);
  const int huge = connectTo();
  const std::string big = "GNTP/1.0 NOTIFY NONE\r\nNotification-Title: " + std::string(70000, 'x');
  send(huge, big.data(), big.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answerOf(huge).rfind("GNTP/1.0 -ERROR NONE\r\nError-Code: 300\r\n", 0), 0u);
  runToEnd({"/usr/bin/gntp-send", "-s", "127.0.0.1:23100", "-p", "nope", "Wrong", "pw"});
  EXPECT_EQ(answerOf(idle).rfind("GNTP/1.0 -ERROR NONE\r\nError-Code: 200\r\n", 0), 0u);

  ASSERT_TRUE(eventually([&] { return countOf(listener->out(), "\"timed out\"") == 1; })) << listener->out();
  const std::string out = listener->out();
  const std::vector<std::string> registers = linesWith(out, R"("kind":"gntp-register")");
  const std::vector<std::string> notifies = linesWith(out, R"("kind":"gntp-notify")");
  ASSERT_EQ(registers.size(), 2u) << out;
  ASSERT_EQ(notifies.size(), 2u) << out;
  EXPECT_NE(registers[0].find(R"("hash":"ok")"), std::string::npos) << registers[0];
  EXPECT_NE(notifies[0].find(R"("title":"Hello title","text":"the message","hash":"ok")"), std::string::npos)
      << notifies[0];
  EXPECT_NE(registers[1].find(R"("hash":"BAD")"), std::string::npos) << registers[1];
  EXPECT_NE(notifies[1].find(R"("title":"Wrong","text":"pw","hash":"BAD")"), std::string::npos) << notifies[1];
  EXPECT_EQ(countOf(out, R"("kind":"gntp-invalid")"), 3u) << out;
}

// ---------------------------------------------------------------------------
// Desktop notifications over D-Bus, on a session bus of the test's own: a
// dbus-daemon that lets every message through and starts no services (a
// notification server installed on the machine is never activated),
// listening on a socket in the working directory.  DBUS_SESSION_BUS_ADDRESS
// names it for every program started after the object.
// ---------------------------------------------------------------------------
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::string& dir)
      : socket_(dir + "/bus"), config_(dir + "/bus.conf") {
    std::ofstream out(config_);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
  ~PrivateSessionBus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  static bool available() { return access(kDaemon, X_OK) == 0; }
  std::string address() const { return "unix:path=" + socket_; }

  // Starts the bus daemon and waits until it takes connections.
  void start() {
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{kDaemon, "--config-file=" + config_, "--nofork", "--print-address=1"}, "",
        kWaitMs);
    ASSERT_TRUE(daemon_->waitOut("unix:")) << daemon_->err();
  }
  // Ends the bus daemon (and every connection to it).
  void stop() {
    daemon_.reset();
    std::filesystem::remove(socket_);
  }

 private:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  std::string socket_;
  std::string config_;
  std::unique_ptr<Child> daemon_;
};

// The tests' notification server (tests/notification_server.cpp) on the
// private bus, once it owns the name.
std::unique_ptr<Child> startNotificationServer(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{binPath("notification-server"), "-t", "120"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto server = std::make_unique<Child>(args, "", kWaitMs);
  EXPECT_TRUE(server->waitOut("ready\n")) << server->err();
  return server;
}

// Whether process `pid` has libsystemd mapped.
bool mapsLibsystemd(pid_t pid) {
  return readFile("/proc/" + std::to_string(pid) + "/maps").find("libsystemd.so") != std::string::npos;
}

class DbusGatewayTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/deps)";
    bus_ = std::make_unique<PrivateSessionBus>(workDir_);
  }
  void TearDown() override {
    GatewayTest::TearDown();
    bus_.reset();
  }

  // The hub, a logger and a daemon configured for D-Bus, attached.
  void startDbusDaemon() {
    writeConfigFile({"appname=tarnwick", "notename=osd.basic", "protocol=dbus"});
    ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  }

  std::unique_ptr<PrivateSessionBus> bus_;
};

constexpr const char* kServerNamed = "tarnwick: desktop notifications go to test-notification-server 1.0 (quorvex)\n";

// Configured over xPL: each write command becomes one Notify with the
// appname, the text as summary, no body or actions, replaces_id 0, the delay
// in milliseconds (else the server's default), and the notename as category
// only where it is one.  libsystemd is mapped only once D-Bus is chosen.
TEST_F(DbusGatewayTest, EachWriteCommandBecomesOneNotifyCall) {
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  auto server = startNotificationServer();
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  EXPECT_FALSE(mapsLibsystemd(daemon_->pid()));

  ASSERT_NO_FATAL_FAILURE(configure({"appname=Desk", "notename=im.received", "protocol=dbus"}));
  ASSERT_TRUE(daemon_->waitErr(kServerNamed)) << daemon_->err();
  EXPECT_TRUE(mapsLibsystemd(daemon_->pid()));

  struct Case {
    std::vector<std::string> pairs;
    const char* expire;  // what the server sees, or null: not delivered
  };
  const Case cases[] = {
      {{"command=write", "text=Door open"}, "-1"},
      {{"command=write", "text=Tea", "delay=7"}, "7000"},
      {{"command=write", "text=Sticky", "delay=0"}, "0"},
      {{"command=write", "text=Soon", "delay=1.5"}, "-1"},
      {{"command=write", "text=Huge", "delay=2147484"}, "-1"},
      {{"command=clear"}, nullptr},
      {{"command=WRITE", "text=K=1 & \"q\""}, "-1"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    std::vector<std::string> args{"osd.basic"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    xplSend(args);
    if (c.expire == nullptr) continue;
    const std::string text = c.pairs[1].substr(5);
    std::string shown;
    for (const char ch : text) shown += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    expected.push_back("notify app=\"Desk\" replaces=0 icon=\"\" summary=\"" + shown +
                       "\" body=\"\" actions=0 hints=category:\"im.received\" expire=" + c.expire);
  }
  ASSERT_TRUE(eventually([&] { return server->outLines().size() >= expected.size() + 1; })) << daemon_->err();

  // Not a category: left out of the hints.  The hub relays in order, so the
  // request after the change finds it applied; the same server within the
  // minute is not named again.
  ASSERT_NO_FATAL_FAILURE(configure({"appname=Desk", "notename=osd.basic", "protocol=dbus"}));
  xplSend({"osd.basic", "command=write", "text=plain"});
  expected.emplace_back(R"(notify app="Desk" replaces=0 icon="" summary="plain" body="" actions=0 hints= expire=-1)");
  ASSERT_TRUE(eventually([&] { return server->outLines().size() >= expected.size() + 1; })) << daemon_->err();

  std::vector<std::string> lines = server->outLines();
  lines.erase(lines.begin());  // "ready"
  ASSERT_EQ(lines.size(), expected.size()) << server->out();
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_EQ(countOf(daemon_->err(), "desktop notification server"), 0u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "desktop notifications go to"), 1u) << daemon_->err();
}

// --default-protocol dbus (the user unit's): an unconfigured daemon shows
// desktop notifications at once; a protocol setting still decides, and
// clearing it goes back to D-Bus.
TEST_F(DbusGatewayTest, DefaultProtocolDbusNeedsNoConfiguration) {
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  auto server = startNotificationServer();
  UdpTap growl(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.ok());
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon({"--default-protocol", "dbus"}));
  ASSERT_TRUE(daemon_->waitErr(kServerNamed)) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=out of the box"});
  ASSERT_TRUE(server->waitOut(R"(app="tarnwick" replaces=0 icon="" summary="out of the box")")) << daemon_->err();

  ASSERT_NO_FATAL_FAILURE(configure({"protocol=udp"}));
  ASSERT_TRUE(growl.waitCount(1)) << daemon_->err();
  EXPECT_EQ(growl.received()[0], registrationBytes("tarnwick", "osd.basic", ""));
  ASSERT_NO_FATAL_FAILURE(configure({}));
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "desktop notifications go to") == 2; }))
      << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=back"});
  ASSERT_TRUE(server->waitOut(R"(summary="back")")) << daemon_->err();
  sendLoopbackMarker(tarnwick::kGrowlPort);
  ASSERT_TRUE(growl.waitCount(2));
  EXPECT_EQ(growl.received()[1], "marker");
}

// No bus yet: one line, and the daemon goes on relaying (to nothing).  The
// bus appears without a server: one line saying so.  The server appears:
// notifications flow, and the daemon names it.  The bus goes away and comes
// back: one line, then notifications flow again.
TEST_F(DbusGatewayTest, MissingBusOrServerIsReportedAndOutlived) {
  ASSERT_NO_FATAL_FAILURE(startDbusDaemon());
  const std::string noBus = "tarnwick: no D-Bus session bus at " + bus_->address() +
                            ": No such file or directory; display requests go nowhere until there is one\n";
  ASSERT_TRUE(daemon_->waitErr(noBus)) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=into the void"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: write: into the void\n")) << daemon_->err();

  ASSERT_NO_FATAL_FAILURE(bus_->start());
  ASSERT_TRUE(daemon_->waitErr("tarnwick: no desktop notification server on the session bus (")) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=still nobody"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: write: still nobody\n")) << daemon_->err();

  auto server = startNotificationServer();
  xplSend({"osd.basic", "command=write", "text=at last"});
  ASSERT_TRUE(server->waitOut("summary=\"at last\"")) << daemon_->err();
  ASSERT_TRUE(daemon_->waitErr(kServerNamed)) << daemon_->err();
  EXPECT_EQ(countOf(server->out(), "notify "), 1u) << server->out();
  EXPECT_EQ(countOf(daemon_->err(), "no D-Bus session bus"), 1u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "no desktop notification server"), 1u) << daemon_->err();

  bus_->stop();
  ASSERT_TRUE(daemon_->waitErr("tarnwick: lost the D-Bus session bus: ")) << daemon_->err();
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  server = startNotificationServer();
  ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "desktop notifications go to") == 2; }))
      << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=again"});
  ASSERT_TRUE(server->waitOut("summary=\"again\"")) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "lost the D-Bus session bus"), 1u) << daemon_->err();
  EXPECT_TRUE(daemon_->running());
}

// A server that takes the calls and never answers: the daemon keeps at most
// kDbusPendingMax calls waiting, drops the rest with a line, and its xPL side
// does not wait (the time it takes to answer a config.current request behind
// the flood is printed, not asserted).
TEST_F(DbusGatewayTest, ASilentServerDoesNotHoldUpTheXplSide) {
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  auto server = startNotificationServer({"--silent"});
  ASSERT_NO_FATAL_FAILURE(startDbusDaemon());

  constexpr int kRequests = 70;
  std::vector<std::string> texts;
  for (int i = 0; i < kRequests; ++i) texts.push_back("n" + std::to_string(i));
  const auto started = std::chrono::steady_clock::now();
  sendDisplayRequestsToHub(texts);
  const auto sent = std::chrono::steady_clock::now();
  xplSend({"--target", "quorvex-growl." + daemonInstance(), "config.current", "command=request"});
  ASSERT_TRUE(eventually([&] { return !messagesWithSchema(logger_->out(), "config.current").empty(); }));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon_->waitErr("tarnwick: write: n" + std::to_string(kRequests - 1) + "\n")) << daemon_->err();
  using std::chrono::microseconds;
  std::printf("[ measured ] %d display requests sent in %lld us; config.current answered %lld us after the last\n",
              kRequests, static_cast<long long>(std::chrono::duration_cast<microseconds>(sent - started).count()),
              static_cast<long long>(std::chrono::duration_cast<microseconds>(answered - sent).count()));

  // The Notify calls fill the bound, with the setup's GetServerInformation
  // still waiting (unless a very slow start let it expire first).
  ASSERT_TRUE(daemon_->waitErr("tarnwick: 64 calls await the desktop notification server: dropped 1 notification(s)\n"))
      << daemon_->err();
  ASSERT_TRUE(eventually([&] { return countOf(server->out(), "notify ") >= tarnwick::kDbusPendingMax - 1; }))
      << server->out();
  EXPECT_LE(countOf(server->out(), "notify "), tarnwick::kDbusPendingMax) << server->out();
  ASSERT_TRUE(daemon_->waitErr("tarnwick: the desktop notification server did not answer within 5 s\n"))
      << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "did not answer"), 1u) << daemon_->err();
  EXPECT_TRUE(daemon_->running());
}

// A burst of configurations with a server that never answers: one name
// question at a time reaches it, so the Notify calls still get the whole
// bound of awaited calls, and no wrong "does not give its name" line comes.
TEST_F(DbusGatewayTest, ConfigurationBurstAsksTheSilentServerOneQuestionAtATime) {
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  auto server = startNotificationServer({"--silent"});
  ASSERT_NO_FATAL_FAILURE(startDbusDaemon());
  ASSERT_TRUE(server->waitErr("asked for its name")) << daemon_->err();
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());

  constexpr int kConfigurations = 300;
  sendConfigResponsesToHub(instance, kConfigurations, {"appname=tarnwick", "protocol=dbus"});
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) texts.push_back("n" + std::to_string(i));
  sendDisplayRequestsToHub(texts);
  ASSERT_TRUE(daemon_->waitErr("tarnwick: write: n69\n")) << daemon_->err();
  ASSERT_TRUE(eventually([&] { return countOf(server->out(), "notify ") >= tarnwick::kDbusPendingMax - 1; }))
      << server->out() << daemon_->err();
  EXPECT_LE(countOf(server->out(), "notify ") + countOf(server->err(), "asked for its name"),
            tarnwick::kDbusPendingMax);
  // The first question expires after 5 s; the burst takes far less.
  EXPECT_LE(countOf(server->err(), "asked for its name"), 2u) << server->err();
  EXPECT_EQ(countOf(daemon_->err(), "does not give its name"), 0u) << daemon_->err();
  EXPECT_TRUE(daemon_->running());
}

// The same burst with a server that answers: named once, not once per
// configuration, and notifications still flow.
TEST_F(DbusGatewayTest, ConfigurationBurstNamesTheServerOnce) {
  ASSERT_NO_FATAL_FAILURE(bus_->start());
  auto server = startNotificationServer();
  ASSERT_NO_FATAL_FAILURE(startDbusDaemon());
  ASSERT_TRUE(daemon_->waitErr(kServerNamed)) << daemon_->err();
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());

  sendConfigResponsesToHub(instance, 300, {"appname=tarnwick", "protocol=dbus"});
  xplSend({"osd.basic", "command=write", "text=after the burst"});
  ASSERT_TRUE(server->waitOut(R"(summary="after the burst")")) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "desktop notifications go to"), 1u) << daemon_->err();
  EXPECT_GE(countOf(server->err(), "asked for its name"), 2u) << server->err();
  EXPECT_TRUE(daemon_->running());
}

// ---------------------------------------------------------------------------
// Trust and truth at the edges: names that move, the password, the settings
// file, what a LAN host can make the daemon write.
// ---------------------------------------------------------------------------

// Runs `program` in a mount namespace of its own in which /etc/hosts is
// `dir`/hosts, a file the test rewrites in place (the system's resolver
// reads it at every look-up).
std::vector<std::string> withPrivateHosts(const std::string& dir, std::vector<std::string> program) {
  std::string line = "mount --bind " + dir + "/hosts /etc/hosts && exec";
  for (const std::string& word : program) line += " '" + word + "'";
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", line};
}

void writeHosts(const std::string& dir, const std::string& address) {
  std::ofstream hosts(dir + "/hosts", std::ios::trunc);  // the same file: the bind mount shows it
  hosts << "127.0.0.1 localhost\n" << address << " desk.test\n";
}

class MovingHostTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    if (!privateResolverPossible()) GTEST_SKIP() << "needs root for a private mount namespace";
    writeHosts(workDir_, "127.0.0.2");
  }

  // The daemon with the private /etc/hosts, attached to the hub, its name
  // resolved to the first address.
  void startMovingDaemon() {
    ASSERT_NO_FATAL_FAILURE(startHubAndLogger());
    const int joinedBefore = daemonJoins();
    daemon_ = std::make_unique<Child>(withPrivateHosts(workDir_, {binPath("tarnwick"), "-d"}), workDir_, kWaitMs);
    ASSERT_TRUE(eventually([&] { return daemonJoins() > joinedBefore; })) << daemon_->err();
    ASSERT_TRUE(daemon_->waitErr("tarnwick: host 'desk.test' resolved\n")) << daemon_->err();
  }
};

constexpr const char* kMovedLine = "tarnwick: desk.test now resolves to 127.0.0.3 (was 127.0.0.2)\n";

// UDP says nothing when its host moved: SIGHUP looks the name up again at
// once, the new address gets the registration and what follows, the old one
// nothing more; one line tells of the change.
TEST_F(MovingHostTest, UdpFollowsItsHostAtSighup) {
  UdpTap before(23121, "127.0.0.2");
  UdpTap after(23121, "127.0.0.3");
  ASSERT_TRUE(before.ok() && after.ok());
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=udp",
                   "host=desk.test:23121"});
  ASSERT_NO_FATAL_FAILURE(startMovingDaemon());
  ASSERT_TRUE(before.waitCount(1)) << daemon_->err();  // the registration

  writeHosts(workDir_, "127.0.0.3");
  xplSend({"osd.basic", "command=write", "text=not yet looked up"});
  ASSERT_TRUE(before.waitCount(2)) << daemon_->err();  // the old address until the new answer
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr(kMovedLine)) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=moved"});
  ASSERT_TRUE(after.waitCount(2)) << daemon_->err();
  EXPECT_EQ(after.received()[0], registrationBytes("tarnwick", "osd.basic", ""));
  EXPECT_EQ(after.received()[1], notificationBytes("tarnwick", "osd.basic", "", "moved"));
  EXPECT_EQ(before.received().size(), 2u);
  EXPECT_EQ(countOf(daemon_->err(), "now resolves"), 1u) << daemon_->err();

  // SIGHUP with the same answer: no line, nothing sent again.
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr("SIGHUP: tarnwick.xml holds the current settings")) << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=still"});
  ASSERT_TRUE(after.waitCount(3)) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "now resolves"), 1u) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "resolved"), 1u) << daemon_->err();
}

// GNTP to a host whose address changed: the failed connection looks the
// name up again at once, and the kept request, the REGISTER and the next
// ones reach the new address without a restart or a signal.
TEST_F(MovingHostTest, GntpFollowsItsHostAfterAFailedConnection) {
  // Only the new address listens: the old one refuses connections.
  auto listener = startGntpListener(23122, {"-b", "127.0.0.3"});
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=gntp",
                   "host=desk.test:23122"});
  ASSERT_NO_FATAL_FAILURE(startMovingDaemon());
  ASSERT_TRUE(daemon_->waitErr("Connection refused")) << daemon_->err();

  writeHosts(workDir_, "127.0.0.3");
  xplSend({"osd.basic", "command=write", "text=moved"});
  ASSERT_TRUE(daemon_->waitErr(kMovedLine)) << daemon_->err();
  ASSERT_TRUE(listener->waitOut("text=\"moved\"")) << listener->out() << daemon_->err();
  EXPECT_EQ(countOf(listener->out(), "gntp-register"), 1u) << listener->out();
  EXPECT_EQ(countOf(daemon_->err(), "now resolves"), 1u) << daemon_->err();
}

// Any LAN host may ask config.current: the password comes back as the
// placeholder (also in the -xpldebug trace of the answer), an unset one as
// nothing; a manager echoing the placeholder keeps the password in use, and
// the file keeps the real one.
TEST_F(GatewayTest, ThePasswordStaysOurs) {
  auto listener = startGntpListener(23100, {"-P", "s3cret"});
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=s3cret", "protocol=gntp",
                   "host=127.0.0.1:23100"});
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon({"-xpldebug"}));
  ASSERT_TRUE(listener->waitOut("gntp-register")) << daemon_->err();
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());
  const std::string target = "quorvex-growl." + instance;
  const auto currentAnswers = [&] { return messagesWithSchema(logger_->out(), "config.current"); };

  xplSend({"--target", target, "config.current", "command=request"});
  ASSERT_TRUE(eventually([&] { return currentAnswers().size() == 1; })) << logger_->out();
  const xpltest::XplText current = currentAnswers().back();
  EXPECT_EQ(current.bodyValue("password"), XPL_SECRET_PLACEHOLDER);
  EXPECT_EQ(current.bodyValue("host"), "127.0.0.1:23100");
  ASSERT_TRUE(daemon_->waitErr("config.current")) << daemon_->err();  // the trace of the answer
  EXPECT_EQ(daemon_->err().find("s3cret"), std::string::npos) << daemon_->err();
  EXPECT_EQ(logger_->out().find("s3cret"), std::string::npos) << logger_->out();

  // A manager sends back everything it read, with a new application name.
  std::vector<std::string> echoed;
  for (const auto& [name, value] : current.body)
    if (name != "newconf") echoed.push_back(name + "=" + (name == "appname" ? std::string("Hall") : value));
  configure(echoed);
  ASSERT_TRUE(listener->waitOut("app=\"Hall\"")) << listener->out() << daemon_->err();
  xplSend({"osd.basic", "command=write", "text=after the echo"});
  ASSERT_TRUE(listener->waitOut("text=\"after the echo\"")) << listener->out();
  EXPECT_EQ(countOf(listener->out(), "hash=BAD"), 0u) << listener->out();
  std::string file = readFile(workDir_ + "/tarnwick.xml");
  EXPECT_NE(file.find("\npassword=s3cret\n"), std::string::npos) << file;
  EXPECT_EQ(file.find(XPL_SECRET_PLACEHOLDER), std::string::npos) << file;

  // Unset: nothing to hide.
  configure({"appname=Hall", "password=", "protocol=gntp", "host=127.0.0.1:23100"});
  xplSend({"--target", target, "config.current", "command=request"});
  ASSERT_TRUE(eventually([&] { return currentAnswers().size() == 2; })) << logger_->out();
  EXPECT_EQ(currentAnswers().back().bodyValue("password"), "");
}

// Something other than a regular file at tarnwick.xml (a FIFO, which would
// hold `open` for ever) is refused with one line at start-up and on SIGHUP,
// and the loop answers throughout; once configured, SIGHUP writes the
// settings in use back over a FIFO or a deleted file.
TEST_F(GatewayTest, ReloadNeverHangsAndNeverForgets) {
  const std::string path = workDir_ + "/tarnwick.xml";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(startHubLoggerAndDaemon());
  const std::string refusal = "CONFIG:: Config file tarnwick.xml is not a regular file -- config not loaded";
  EXPECT_EQ(countOf(daemon_->err(), refusal), 1u) << daemon_->err();
  daemon_->signal(SIGHUP);
  ASSERT_TRUE(daemon_->waitErr("tarnwick: SIGHUP: cannot re-read tarnwick.xml: it cannot be read; keeping the "
                               "current settings\n"))
      << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), refusal), 2u) << daemon_->err();

  // The loop answers: a configuration, saved over the FIFO.
  UdpTap growl(23124);
  ASSERT_TRUE(growl.ok());
  configure({"appname=Kitchen", "password=pw", "protocol=udp", "host=127.0.0.1:23124"});
  ASSERT_TRUE(growl.waitCount(1)) << daemon_->err();
  const std::string saved = readFile(path);
  ASSERT_NE(saved.find("\nappname=Kitchen\n"), std::string::npos) << saved;

  const struct {
    const char* what;
    bool fifo;  // else deleted
  } cases[] = {{"a FIFO", true}, {"deleted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    const std::size_t before = countOf(daemon_->err(), "SIGHUP:");
    daemon_->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return countOf(daemon_->err(), "SIGHUP:") > before; })) << daemon_->err();
    EXPECT_EQ(countOf(daemon_->err(), "tarnwick: SIGHUP: tarnwick.xml was gone or unreadable; the current settings "
                                      "are written back to it"),
              c.fifo ? 1u : 2u)  // the FIFO first, then the deleted file
        << daemon_->err();
    struct stat info{};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(path), saved);
  }
  xplSend({"osd.basic", "command=write", "text=still"});
  ASSERT_TRUE(growl.waitCount(2)) << daemon_->err();
  EXPECT_EQ(growl.received()[1], notificationBytes("Kitchen", "osd.basic", "pw", "still"));
}

// A flood of texts too long for a packet, under -f: one "shortened" line,
// not one per request; every request still goes out.
TEST_F(GatewayTest, AFloodOfLongTextsWritesOneLine) {
  UdpTap growl(23125);
  ASSERT_TRUE(growl.ok());
  // A long application name leaves less room than a long xPL text takes.
  ASSERT_NO_FATAL_FAILURE(
      startUdpDaemon(growl, 23125, {"appname=" + std::string(300, 'a'), "notename=osd.basic", "password="}, "-f"));
  constexpr int kFlood = 40;
  for (int round = 0; round < kFlood / 10; ++round) {
    sendDisplayRequestsToHub(std::vector<std::string>(10, std::string(1300, 'x')));
    ASSERT_TRUE(growl.waitCount(1 + 10 * (round + 1))) << growl.received().size() << "\n" << daemon_->err();
  }
  EXPECT_EQ(countOf(daemon_->err(), "notification text shortened"), 1u) << daemon_->err();
  EXPECT_TRUE(daemon_->running());
}

// Refused values in a stream of config.responses: one line per item per
// minute, however many responses carry one; the setting in use stays.
TEST_F(GatewayTest, AStreamOfRefusedValuesWritesOneLine) {
  UdpTap growl(23126);
  ASSERT_NO_FATAL_FAILURE(startUdpDaemon(growl, 23126, {"appname=tarnwick", "notename=osd.basic", "password="}, "-f"));
  const std::string instance = daemonInstance();
  ASSERT_FALSE(instance.empty());
  sendConfigResponsesToHub(instance, 30, {"protocol=pigeon", "host=127.0.0.1:23126"});
  xplSend({"osd.basic", "command=write", "text=after"});
  ASSERT_TRUE(eventually([&] {
    for (const std::string& d : growl.received())
      if (d == notificationBytes("tarnwick", "osd.basic", "", "after")) return true;
    return false;
  })) << daemon_->err();
  EXPECT_EQ(countOf(daemon_->err(), "refused protocol=pigeon"), 1u) << daemon_->err();
}

}  // namespace
