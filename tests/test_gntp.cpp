// GNTP requests and answers in memory (no sockets): the key hash against
// digests computed independently (python3 hashlib), the daemon's requests
// byte for byte, the reader growl-listen uses, and the `host` and
// `protocol` values the gateway takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture.h"
#include "dbus.h"
#include "gntp.h"
#include "gntp_message.h"
#include "growl.h"
#include "receivers.h"
#include "test_clock.h"

namespace {

namespace gntp = tarnwick::gntp;

// Salt 00 01 .. 0f: fixed so that requests can be compared byte for byte.
gntp::Salt countingSalt() {
  gntp::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}
constexpr std::string_view kCountingSaltHex = "000102030405060708090a0b0c0d0e0f";

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "0123456789abcdef"[bytes[i] >> 4];
    out += "0123456789abcdef"[bytes[i] & 0xf];
  }
  return out;
}

// H(H(password + salt)) for every algorithm a receiver may name; expected
// values from python3: h(h(b'pw' + bytes(range(16))).digest()).hexdigest().
TEST(GntpKeyHash, MatchesIndependentDigests) {
  const gntp::Salt salt = countingSalt();
  const struct {
    gntp::HashAlgorithm algorithm;
    const char* expected;
  } cases[] = {
      {gntp::HashAlgorithm::kMd5, "ba810b1844a98ea0901e0d35ed96ca5b"},
      {gntp::HashAlgorithm::kSha1, "65294c6d0d935e351a0627e1832447a60cd60156"},
      {gntp::HashAlgorithm::kSha256, "18fed495fc51dbb9824c230727f5282d49c7efd6b4c1278eb305c809e97bb872"},
      {gntp::HashAlgorithm::kSha512,
       "ef0e7304be840aa7753822e617331b03ebbf4667baae15582ba71bb2cd97cede26d78e76e1b5ab1fefd807290bc836df4"
       "7df5ca1cb648851796c549c4da1d433"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, gntp::kMaxDigestSize> out{};
    const std::size_t size = gntp::keyHash(c.algorithm, "pw", salt, out.data());
    EXPECT_EQ(hex(out.data(), size), c.expected);
  }
}

// The request line's field for password "s3cret": SHA256, then the hash,
// then the salt, lower-case hex.
TEST(GntpKeyHash, FieldOfTheRequestLine) {
  std::array<char, gntp::kKeyHashFieldSize> field{};
  gntp::writeKeyHashField("s3cret", countingSalt(), field.data());
  EXPECT_EQ(std::string_view(field.data(), field.size()),
            "SHA256:647d72db8c7794843aab099b0f2df4c4e03805f99006030fd9e7babac99902cf." +
                std::string(kCountingSaltHex));
}

TEST(GntpKeyHash, CheckedAgainstThePassword) {
  const std::string sha256 = "18fed495fc51dbb9824c230727f5282d49c7efd6b4c1278eb305c809e97bb872";
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string salt(kCountingSaltHex);
  // The field's texts are owned here: a KeyHashField only views them.
  struct Case {
    const char* what;
    bool hasField;
    std::string algorithm, hash, salt;
    const char* password;
    gntp::HashCheck expected;
  };
  const std::vector<Case> cases = {
      {"no field", false, "", "", "", "pw", gntp::HashCheck::kNone},
      {"right password", true, "SHA256", sha256, salt, "pw", gntp::HashCheck::kOk},
      {"upper-case hex and name", true, "sha256", upper, salt, "pw", gntp::HashCheck::kOk},
      {"md5", true, "MD5", "ba810b1844a98ea0901e0d35ed96ca5b", salt, "pw", gntp::HashCheck::kOk},
      {"wrong password", true, "SHA256", sha256, salt, "pW", gntp::HashCheck::kBad},
      {"empty password", true, "SHA256", sha256, salt, "", gntp::HashCheck::kBad},
      {"other salt", true, "SHA256", sha256, "00", "pw", gntp::HashCheck::kBad},
      {"unknown algorithm", true, "SHA384", sha256, salt, "pw", gntp::HashCheck::kBad},
      {"odd hex", true, "SHA256", sha256.substr(1), salt, "pw", gntp::HashCheck::kBad},
      {"not hex", true, "SHA256", "zz" + sha256.substr(2), salt, "pw", gntp::HashCheck::kBad},
      {"empty salt", true, "SHA256", sha256, "", "pw", gntp::HashCheck::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<gntp::KeyHashField> field;
    if (c.hasField) field = gntp::KeyHashField{c.algorithm, c.hash, c.salt};
    EXPECT_EQ(gntp::checkKeyHash(field, c.password), c.expected);
  }
}

// ---------------------------------------------------------------------------

TEST(GntpRequest, RegisterByteForByte) {
  std::array<char, gntp::kRequestMax> buffer{};
  std::size_t length = gntp::buildRegister(buffer, "tarnwick", "osd.basic", "", countingSalt());
  EXPECT_EQ(std::string_view(buffer.data(), length),
            "GNTP/1.0 REGISTER NONE\r\n"
            "Application-Name: tarnwick\r\n"
            "Notifications-Count: 1\r\n"
            "\r\n"
            "Notification-Name: osd.basic\r\n"
            "Notification-Display-Name: osd.basic\r\n"
            "Notification-Enabled: True\r\n"
            "\r\n");
  length = gntp::buildRegister(buffer, "Kitchen", "doorbell", "s3cret", countingSalt());
  EXPECT_EQ(std::string_view(buffer.data(), length),
            "GNTP/1.0 REGISTER NONE SHA256:647d72db8c7794843aab099b0f2df4c4e03805f99006030fd9e7babac99902cf."
            "000102030405060708090a0b0c0d0e0f\r\n"
            "Application-Name: Kitchen\r\n"
            "Notifications-Count: 1\r\n"
            "\r\n"
            "Notification-Name: doorbell\r\n"
            "Notification-Display-Name: doorbell\r\n"
            "Notification-Enabled: True\r\n"
            "\r\n");
}

TEST(GntpRequest, NotifyByteForByteWithLineBreaksBlanked) {
  std::array<char, gntp::kRequestMax> buffer{};
  const gntp::NotifyResult built =
      gntp::buildNotify(buffer, "tarnwick", "osd.basic", "", countingSalt(), "Door\r\nopen: K\xc3\xbc" "che");
  EXPECT_EQ(std::string_view(buffer.data(), built.length),
            "GNTP/1.0 NOTIFY NONE\r\n"
            "Application-Name: tarnwick\r\n"
            "Notification-Name: osd.basic\r\n"
            "Notification-Title: tarnwick\r\n"
            "Notification-Text: Door  open: K\xc3\xbc" "che\r\n"
            "\r\n");
  // An empty text is still a Notification-Text header: receivers refuse a
  // NOTIFY without one.
  const gntp::NotifyResult empty = gntp::buildNotify(buffer, "tarnwick", "osd.basic", "", countingSalt(), "");
  EXPECT_EQ(std::string_view(buffer.data(), empty.length),
            "GNTP/1.0 NOTIFY NONE\r\n"
            "Application-Name: tarnwick\r\n"
            "Notification-Name: osd.basic\r\n"
            "Notification-Title: tarnwick\r\n"
            "Notification-Text: \r\n"
            "\r\n");
}

// A text longer than the request's room is cut, never inside a UTF-8
// sequence; names too long for any text are refused (length 0); nothing
// is written past the buffer.
TEST(GntpRequest, TextCutToFitAndNamesThatDoNotFit) {
  const std::string head =
      "GNTP/1.0 NOTIFY NONE\r\nApplication-Name: a\r\nNotification-Name: n\r\nNotification-Title: a\r\n";
  const std::size_t overhead = head.size() + std::string_view("Notification-Text: \r\n\r\n").size();
  struct Case {
    const char* what;
    std::string app;
    std::string text;
    std::size_t bufferSize;
    std::size_t expectedText;  // bytes kept; 0 with expectedLength 0: refused
    bool refused;
  };
  const std::string euros = "\xe2\x82\xac\xe2\x82\xac";  // two 3-byte characters
  const std::vector<Case> cases = {
      {"fits exactly", "a", "abcd", overhead + 4, 4, false},
      {"one byte short", "a", "abcde", overhead + 4, 4, false},
      {"cut before a split character", "a", euros, overhead + 4, 3, false},
      {"names alone too long", std::string(200, 'a'), "x", overhead, 0, true},
      {"empty text", "a", "", overhead, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buffer(c.bufferSize + 16, '#');
    const gntp::NotifyResult built =
        gntp::buildNotify({buffer.data(), c.bufferSize}, c.app, "n", "", countingSalt(), c.text);
    EXPECT_EQ(built.length == 0, c.refused);
    EXPECT_EQ(built.textLength, c.expectedText);
    for (std::size_t i = c.bufferSize; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "written past at " << i;
    if (!c.refused) {
      gntp::Request request;
      ASSERT_EQ(gntp::parseRequest({buffer.data(), built.length}, request).status, gntp::ParseStatus::kComplete);
      EXPECT_EQ(gntp::headerValue(request.headers, "Notification-Text"), c.text.substr(0, c.expectedText));
    }
  }
}

// What the daemon writes reads back whole, and not before its last byte.
TEST(GntpReader, ReadsTheDaemonsRequestsOnlyWhenComplete) {
  std::array<char, gntp::kRequestMax> buffer{};
  const std::size_t length = gntp::buildRegister(buffer, "app", "note", "pw", countingSalt());
  const std::string_view whole(buffer.data(), length);
  gntp::Request request;
  for (std::size_t cut = 0; cut < length; ++cut)
    ASSERT_EQ(gntp::parseRequest(whole.substr(0, cut), request).status, gntp::ParseStatus::kIncomplete) << cut;
  ASSERT_EQ(gntp::parseRequest(whole, request).status, gntp::ParseStatus::kComplete);
  EXPECT_EQ(request.length, length);
  EXPECT_EQ(request.type, "REGISTER");
  EXPECT_EQ(request.encryption, "NONE");
  ASSERT_TRUE(request.keyHash.has_value());
  EXPECT_EQ(gntp::checkKeyHash(request.keyHash, "pw"), gntp::HashCheck::kOk);
  EXPECT_EQ(gntp::headerValue(request.headers, "application-name"), "app");
  ASSERT_EQ(request.notifications.size(), 1u);
  EXPECT_EQ(gntp::headerValue(request.notifications[0], "Notification-Name"), "note");
}

// Requests written by hand as other senders write them, and broken ones.
TEST(GntpReader, OtherSendersAndBrokenRequests) {
  struct Case {
    const char* what;
    std::string bytes;
    gntp::ParseStatus status;
    std::size_t notifications = 0;
  };
  const std::string twoTypes =
      "GNTP/1.0 REGISTER NONE MD5:ab.cd\r\nApplication-Name: x\r\nNotifications-Count: 2\r\n\r\n"
      "Notification-Name: one\r\n\r\nNotification-Name: two\r\nNotification-Enabled: False\r\n\r\n";
  const std::string withIcon =
      "GNTP/1.0 NOTIFY NONE\r\nApplication-Name: x\r\nNotification-Name: n\r\nNotification-Title: t\r\n"
      "Notification-Icon: x-growl-resource://abc\r\n\r\nIdentifier: abc\r\nLength: 4\r\n\r\n\x01\x02\r\n\r\n\r\n";
  const std::vector<Case> cases = {
      {"two notification types", twoTypes, gntp::ParseStatus::kComplete, 2},
      {"second type not yet there", twoTypes.substr(0, twoTypes.size() - 30), gntp::ParseStatus::kIncomplete},
      {"binary resource", withIcon, gntp::ParseStatus::kComplete},
      {"resource data not all there", withIcon.substr(0, withIcon.size() - 6), gntp::ParseStatus::kIncomplete},
      {"other version", "GNTP/2.0 NOTIFY NONE\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"not GNTP", "GET / HTTP/1.0\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"no encryption word", "GNTP/1.0 NOTIFY\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"header without colon", "GNTP/1.0 NOTIFY NONE\r\nApplication-Name x\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"hash without salt", "GNTP/1.0 NOTIFY NONE SHA256:abcd\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"bad count", "GNTP/1.0 REGISTER NONE\r\nNotifications-Count: x\r\n\r\n", gntp::ParseStatus::kMalformed},
      {"endless first line", std::string(600, 'G'), gntp::ParseStatus::kMalformed},
      {"resource data longer than its Length",
       "GNTP/1.0 NOTIFY NONE\r\nNotification-Icon: x-growl-resource://a\r\n\r\nIdentifier: a\r\nLength: 1\r\n\r\n"
       "\x01\x02\r\n\r\n",
       gntp::ParseStatus::kMalformed},
      {"bad resource length",
       "GNTP/1.0 NOTIFY NONE\r\nNotification-Icon: x-growl-resource://a\r\n\r\nIdentifier: a\r\nLength: -1\r\n\r\n",
       gntp::ParseStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gntp::Request request;
    EXPECT_EQ(gntp::parseRequest(c.bytes, request).status, c.status);
    if (c.status == gntp::ParseStatus::kComplete) {
      EXPECT_EQ(request.length, c.bytes.size());
      EXPECT_EQ(request.notifications.size(), c.notifications);
    }
  }
}

TEST(GntpReader, Answers) {
  struct Case {
    std::string bytes;
    gntp::Answer::Kind kind;
    std::string code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"GNTP/1.0 -OK NONE\r\nResponse-Action: NOTIFY\r\n\r\n", gntp::Answer::Kind::kOk, "", ""},
      {"GNTP/1.0 -OK NONE", gntp::Answer::Kind::kOk, "", ""},
      {"GNTP/1.0 -ERROR NONE\r\nError-Code: 400\r\nError-Description: the key hash is wrong\r\n\r\n",
       gntp::Answer::Kind::kError, "400", "the key hash is wrong"},
      // Cut short by the receiver's close: what came is used.
      {"GNTP/1.0 -ERROR NONE\r\nerror-code:  402 \r\nError-Descr", gntp::Answer::Kind::kError, "402", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", gntp::Answer::Kind::kMalformed, "", ""},
      {"", gntp::Answer::Kind::kMalformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const gntp::Answer answer = gntp::parseAnswer(c.bytes);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.description, c.description);
  }
}

// ---------------------------------------------------------------------------

TEST(ReceiverSettings, HostValues) {
  const struct {
    const char* text;
    bool valid;
    const char* name;
    std::uint16_t port;
  } cases[] = {
      {"192.168.1.20", true, "192.168.1.20", 0},
      {"desktop.lan:23054", true, "desktop.lan", 23054},
      {"my-pc:1", true, "my-pc", 1},
      {"my-pc:65535", true, "my-pc", 65535},
      {"my-pc:0", false, "", 0},
      {"my-pc:65536", false, "", 0},
      {"my-pc:99999", false, "", 0},
      {"my-pc:", false, "", 0},
      {"my-pc:+80", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
      {"two words", false, "", 0},
      {"a..b", false, "", 0},
      {"-a", false, "", 0},
      {"[::1]:80", false, "", 0},
      {"host:80:81", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto host = tarnwick::parseHostValue(c.text);
    ASSERT_EQ(host.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(host->name, c.name);
    EXPECT_EQ(host->port, c.port);
  }
  EXPECT_FALSE(tarnwick::parseHostValue(std::string(254, 'a')).has_value());
  EXPECT_TRUE(tarnwick::parseHostValue(std::string(253, 'a')).has_value());
}

// A receiver's text in a report line: control bytes, DEL, C1 controls and
// bytes that are not UTF-8 escaped, backslashes doubled, printable UTF-8
// kept, at most kReceiverTextShown bytes (never half a character) then "...".
TEST(ReceiverSettings, ReceiverTextIsEscapedAndCut) {
  const std::size_t max = tarnwick::kReceiverTextShown;
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "Invalid data", "Invalid data"},
      {"LF, CR, ESC, DEL", "a\nb\rc\x1b[2Jd\x7f", "a\\x0Ab\\x0Dc\\x1B[2Jd\\x7F"},
      {"backslash", "C:\\x0A", "C:\\\\x0A"},
      {"UTF-8 kept", "K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x94\x94", "K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x94\x94"},
      {"C1 control (CSI)", "a\xc2\x9b" "2J", "a\\xC2\\x9B2J"},
      {"stray and truncated bytes", "\x80\xe2\x82", "\\x80\\xE2\\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"exactly the limit", std::string(max, 'x'), std::string(max, 'x')},
      {"one byte over", std::string(max + 1, 'x'), std::string(max, 'x') + "..."},
      {"cut before a character", std::string(max - 1, 'x') + "\xe2\x82\xac", std::string(max - 1, 'x') + "..."},
      {"all escaped, cut", std::string(max + 5, '\n'), [&] {
         std::string all;
         for (std::size_t i = 0; i < max; ++i) all += "\\x0A";
         return all + "...";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnwick::ShownText out;
    EXPECT_EQ(std::string(tarnwick::receiverText(c.text, out)), c.shown);
  }
}

TEST(ReceiverSettings, ProtocolValues) {
  EXPECT_EQ(tarnwick::parseProtocol("udp"), &tarnwick::kUdpReceivers);
  EXPECT_EQ(tarnwick::parseProtocol("GNTP"), &tarnwick::kGntpReceivers);
  for (const char* bad : {"", "tcp", "gntp ", "udp6", "gnt"}) EXPECT_FALSE(tarnwick::parseProtocol(bad)) << bad;
}

// The table of kinds is the one list of protocols: each name chooses its
// kind in any letter case, names are distinct, the usage line and help
// show them in the table's order, and the man page lists the same ones
// (synopsis and options).
TEST(ReceiverKinds, OneListNamesEveryKind) {
  const auto kinds = tarnwick::receiverKinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), &tarnwick::kUdpReceivers) << "the default protocol";
  std::vector<std::string> names;
  for (const tarnwick::ReceiverKind* kind : kinds) {
    ASSERT_NE(kind->name, nullptr);
    std::string upper = kind->name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tarnwick::parseProtocol(kind->name), kind) << kind->name;
    EXPECT_EQ(tarnwick::parseProtocol(upper), kind) << upper;
    EXPECT_TRUE(kind->notify != nullptr) << kind->name << ": a kind that shows nothing";
    names.emplace_back(kind->name);
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two kinds of one name";

  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "|") + name;
  EXPECT_EQ(tarnwick::protocolNames("|", "|"), joined);
  EXPECT_EQ(tarnwick::protocolNames(", ", " or "), "udp, gntp, dbus or mqtt");

  std::FILE* file = std::fopen(XPL_SOURCE_DIR "/packaging/man/tarnwick.8", "r");
  ASSERT_NE(file, nullptr);
  std::string man;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) man.append(chunk, n);
  std::fclose(file);
  const std::string listed = tarnwick::protocolNames(" | ", " | ");
  EXPECT_NE(man.find(".IR " + listed + " ]\n"), std::string::npos) << "synopsis: " << listed;
  EXPECT_NE(man.find("\\-\\-default\\-protocol \" \" " + listed + "\n"), std::string::npos) << "options: " << listed;
}

// Waits (bounded) until no look-up is in flight, taking the results as the
// event loop would.
bool settleLookups() {
  for (int i = 0; i < 1000 && tarnwick::lookupsInFlight() > 0; ++i) {
    pollfd ready{tarnwick::lookupWakeFd(), POLLIN, 0};
    poll(&ready, 1, 10);
    tarnwick::takeLookupResults();
  }
  return tarnwick::lookupsInFlight() == 0;
}

// The status lines (SIGUSR1) of every kind come from one writer: one line
// per host with its resolution state, or the kind's one line (UDP without
// hosts: the broadcast address; D-Bus: the session bus), or none configured.
TEST(ReceiverStatus, OneWriterForEveryKind) {
  tarnwick::Hosts none;
  static std::atomic<bool> answer;
  answer = false;
  tarnwick::Hosts some{[](const char* name, in_addr* address) {
    // Bounded, so a failing test cannot leave a thread behind for long.
    for (int i = 0; i < 20000 && !answer; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (std::strcmp(name, "nowhere") == 0) return EAI_NONAME;
    address->s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  }};
  const std::vector<tarnwick::HostValue> values = {{"127.0.0.9", 0}, {"desk", 0}, {"nowhere", 0}};
  const auto statusOf = [](const tarnwick::ReceiverKind& kind, const tarnwick::Hosts& hosts) {
    xpltest::StderrCapture capture;
    tarnwick::writeReceiverStatus(kind, hosts);
    return capture.stop();
  };
  const std::string zero = ": sent 0, failed 0, dropped 0, last error: none\n";
  EXPECT_EQ(statusOf(tarnwick::kUdpReceivers, none), "tarnwick: status: udp broadcast" + zero);
  EXPECT_EQ(statusOf(tarnwick::kGntpReceivers, none), "tarnwick: status: gntp: no host configured\n");
  EXPECT_EQ(statusOf(tarnwick::kDbusReceivers, none), "tarnwick: status: dbus session bus" + zero);

  std::string err;
  {
    xpltest::StderrCapture capture;
    some.set(values.data(), values.size(), 23053);
    err = capture.stop();
  }
  EXPECT_EQ(statusOf(tarnwick::kUdpReceivers, some), "tarnwick: status: udp 127.0.0.9:23053" + zero +
                                                          "tarnwick: status: udp desk:23053 (resolving)" + zero +
                                                          "tarnwick: status: udp nowhere:23053 (resolving)" + zero);
  answer = true;
  {
    xpltest::StderrCapture capture;
    EXPECT_TRUE(settleLookups());
    err += capture.stop();
  }
  // The host that did not resolve shows why.
  EXPECT_EQ(statusOf(tarnwick::kGntpReceivers, some),
            "tarnwick: status: gntp 127.0.0.9:23053" + zero + "tarnwick: status: gntp desk:23053" + zero +
                "tarnwick: status: gntp nowhere:23053 (not resolved): sent 0, failed 0, dropped 0, last error: "
                "cannot resolve host 'nowhere': " +
                gai_strerror(EAI_NONAME) + "; trying again in 60 seconds\n")
      << err;
  some.set(nullptr, 0, 9887);
}

// Hosts resolve once they are set: dotted addresses at once, names through
// a look-up whose result comes back later; the kind's default port where
// none was given; a name that does not resolve is reported and left
// unresolved.
TEST(ReceiverSettings, ResolvedWhenSet) {
  static std::mutex askedLock;
  static std::vector<std::string> asked;
  asked.clear();
  tarnwick::Hosts hosts{[](const char* name, in_addr* address) {
    {
      const std::lock_guard<std::mutex> hold(askedLock);
      asked.emplace_back(name);
    }
    if (std::strcmp(name, "nowhere") == 0) return EAI_NONAME;
    return inet_pton(AF_INET, "198.51.100.7", address) == 1 ? 0 : EAI_FAIL;
  }};
  const std::vector<tarnwick::HostValue> values = {{"desk", 0}, {"nowhere", 0}, {"laptop", 1234}, {"127.0.0.9", 0}};
  std::string err;
  {
    xpltest::StderrCapture capture;
    hosts.set(values.data(), values.size(), 23053);
    // Only the dotted address is known before the look-ups report.
    EXPECT_TRUE(hosts[3].resolved);
    EXPECT_TRUE(hosts[0].resolving || hosts[0].resolved);
    EXPECT_TRUE(settleLookups());
    err = capture.stop();
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"desk", "laptop", "nowhere"}));
  EXPECT_NE(err.find("tarnwick: cannot resolve host 'nowhere': "), std::string::npos) << err;
  EXPECT_NE(err.find("trying again in 60 seconds"), std::string::npos) << err;
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_TRUE(hosts[0].resolved);
  EXPECT_FALSE(hosts[1].resolved);
  EXPECT_FALSE(hosts[1].resolving);
  EXPECT_EQ(ntohs(hosts[0].address.sin_port), 23053);
  EXPECT_EQ(ntohs(hosts[2].address.sin_port), 1234);
  EXPECT_EQ(hosts[2].shown, "laptop:1234");
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &hosts[0].address.sin_addr, text, sizeof text), "198.51.100.7");
  EXPECT_STREQ(inet_ntop(AF_INET, &hosts[3].address.sin_addr, text, sizeof text), "127.0.0.9");
  hosts.set(nullptr, 0, 9887);
  EXPECT_EQ(hosts.size(), 0u);
}

// A listener that only notes which hosts it heard resolved, in order
// (`heard`), for the resolver's tests: what a kind's `resolved` hears.
std::vector<std::size_t> heard;
void listening(std::size_t index) { heard.push_back(index); }

// A name that did not resolve is tried again from the tick once a minute,
// not sooner, each failure reported; once it resolves the kind in use hears
// of it, and it is not looked up again.
TEST(ReceiverSettings, UnresolvedNameRetriedOnceAMinute) {
  xpltest::TestClock clock;
  clock.freeze();
  clock.setMonotonicMs(1'000'000);
  static std::atomic<int> attempts;
  static std::atomic<bool> resolvable;
  attempts = 0;
  resolvable = false;
  heard.clear();
  tarnwick::Hosts hosts{[](const char* name, in_addr* address) {
                          if (std::strcmp(name, "desk") != 0) return EAI_FAIL;
                          ++attempts;
                          if (!resolvable) return EAI_AGAIN;
                          address->s_addr = htonl(INADDR_LOOPBACK);
                          return 0;
                        },
                        listening};

  const std::vector<tarnwick::HostValue> values = {{"127.0.0.2", 0}, {"desk", 0}};
  std::string err;
  {
    xpltest::StderrCapture capture;
    hosts.set(values.data(), values.size(), 23053);  // attempt 1
    EXPECT_TRUE(settleLookups());
    const struct {
      long long atMs;
      bool resolvableNow;
      int attemptsAfter;
    } steps[] = {
        {1'059'999, false, 1}, {1'060'000, false, 2}, {1'119'999, true, 2}, {1'120'000, true, 3}, {1'300'000, true, 3},
    };
    for (const auto& step : steps) {
      clock.setMonotonicMs(step.atMs);
      resolvable = step.resolvableNow;
      hosts.tick();
      EXPECT_TRUE(settleLookups());
      EXPECT_EQ(attempts, step.attemptsAfter) << "at " << step.atMs;
    }
    err = capture.stop();
  }
  EXPECT_EQ(heard, std::vector<std::size_t>{1});
  EXPECT_TRUE(hosts[1].resolved);
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = err.find("cannot resolve host 'desk'", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(failures, 2u) << err;
  EXPECT_NE(err.find("tarnwick: host 'desk' resolved\n"), std::string::npos) << err;
  hosts.set(nullptr, 0, 9887);
}

// A resolver that does not answer holds up nothing: setting hosts returns
// at once with the names resolving; the same name set again waits for the
// look-up in flight instead of starting another; a stream of new names
// never has more than kMaxLookupsInFlight look-ups (threads) at once, and a
// name left waiting for a slot gets one from the tick.  When the resolver
// answers, each configured host resolves and the kind hears of it.
TEST(ReceiverSettings, AHangingResolverHoldsUpNothing) {
  static std::atomic<bool> answer;
  static std::atomic<int> started;
  answer = false;
  started = 0;
  heard.clear();
  tarnwick::Hosts hosts{[](const char*, in_addr* address) {
                          ++started;
                          // Bounded, so a failing test cannot leave threads behind for long.
                          for (int i = 0; i < 20000 && !answer; ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          address->s_addr = htonl(INADDR_LOOPBACK);
                          return 0;
                        },
                        listening};

  const std::vector<tarnwick::HostValue> first = {{"c1.invalid", 0}, {"c2.invalid", 0}, {"127.0.0.1", 0}};
  std::string err;
  {
    xpltest::StderrCapture capture;
    const auto before = std::chrono::steady_clock::now();
    hosts.set(first.data(), first.size(), 23053);
    hosts.set(first.data(), first.size(), 23053);  // the same names again
    const auto took = std::chrono::steady_clock::now() - before;
    std::printf("[ measured ] two configurations with two hanging names set in %lld us\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_EQ(tarnwick::lookupsInFlight(), 2u);
    EXPECT_TRUE(hosts[0].resolving);
    EXPECT_TRUE(hosts[2].resolved);

    // Four configurations of four new names each: the slots run out.
    for (int round = 0; round < 4; ++round) {
      std::vector<tarnwick::HostValue> names;
      for (int i = 0; i < 4; ++i) names.push_back({"n" + std::to_string(round * 4 + i) + ".invalid", 0});
      hosts.set(names.data(), names.size(), 23053);
      EXPECT_LE(tarnwick::lookupsInFlight(), tarnwick::kMaxLookupsInFlight);
    }
    EXPECT_EQ(tarnwick::lookupsInFlight(), tarnwick::kMaxLookupsInFlight);
    hosts.set(first.data(), first.size(), 23053);
    EXPECT_TRUE(hosts[0].resolving);
    EXPECT_TRUE(hosts[1].resolving);

    answer = true;
    // The old look-ups finish, then the tick gives the waiting names theirs.
    for (int i = 0; i < 200 && !(hosts[0].resolved && hosts[1].resolved); ++i) {
      settleLookups();
      hosts.tick();
    }
    EXPECT_TRUE(settleLookups());
    err = capture.stop();
  }
  EXPECT_TRUE(hosts[0].resolved) << err;
  EXPECT_TRUE(hosts[1].resolved) << err;
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::size_t>{0, 1})) << err;
  // c1 and c2 once, then again for the configuration that found no slot
  // (their first look-ups had finished by then, or not: at most twice each),
  // and one per new name that got a slot.
  EXPECT_LE(started.load(), 2 * 2 + 16);
  hosts.set(nullptr, 0, 9887);
}

// A resolved name is looked up again kResolveAgainSeconds after its last
// look-up, at once on resolveAgain (a failed connection) or
// resolveAllAgain (SIGHUP), and not for a configuration that repeats it.
// The same answer changes nothing and says nothing; a new one is one line
// and the kind hears of it; a failure keeps the address in use, said once
// a minute however often it is asked.
TEST(ReceiverSettings, ResolvedNamesAreLookedUpAgain) {
  xpltest::TestClock clock;
  clock.freeze();
  clock.setMonotonicMs(2'000'000);
  static std::atomic<int> attempts;
  static std::atomic<std::uint32_t> answer;  // host order; 0: the look-up fails
  attempts = 0;
  answer = 0xC6336405;  // 198.51.100.5
  heard.clear();
  tarnwick::Hosts hosts{[](const char* name, in_addr* address) {
                          if (std::strcmp(name, "desk") != 0) return EAI_FAIL;
                          ++attempts;
                          if (answer == 0) return EAI_AGAIN;
                          address->s_addr = htonl(answer);
                          return 0;
                        },
                        listening};
  const auto addressOf = [&hosts](std::size_t index) {
    char text[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &hosts[index].address.sin_addr, text, sizeof text));
  };

  const std::vector<tarnwick::HostValue> values = {{"127.0.0.2", 0}, {"desk", 0}, {"desk", 99}};
  std::string err;
  {
    xpltest::StderrCapture capture;
    hosts.set(values.data(), values.size(), 23053);
    EXPECT_TRUE(settleLookups());
    EXPECT_EQ(attempts, 1);
    hosts.set(values.data(), values.size(), 23053);  // the same hosts again
    EXPECT_TRUE(hosts[1].resolved);
    EXPECT_EQ(tarnwick::lookupsInFlight(), 0u);

    enum class Ask { kTick, kAgain, kAll };
    const struct {
      long long atMs;
      Ask ask;
      std::uint32_t answerNow;
      int attemptsAfter;
      const char* addressAfter;
    } steps[] = {
        {2'299'999, Ask::kTick, 0xC6336405, 1, "198.51.100.5"},   // not yet
        {2'300'000, Ask::kTick, 0xC6336405, 2, "198.51.100.5"},   // five minutes: same answer
        {2'300'001, Ask::kTick, 0xC6336407, 2, "198.51.100.5"},   // moved, not asked yet
        {2'300'002, Ask::kAgain, 0xC6336407, 3, "198.51.100.7"},  // a failed connection asks at once
        {2'300'003, Ask::kAgain, 0, 4, "198.51.100.7"},           // the name fails: the address stays
        {2'300'004, Ask::kAll, 0, 5, "198.51.100.7"},             // SIGHUP; said once a minute only
        {2'300'005, Ask::kAll, 0xC6336409, 6, "198.51.100.9"},
        {2'599'999, Ask::kTick, 0xC6336409, 6, "198.51.100.9"},   // five minutes after the last look-up
        {2'600'005, Ask::kTick, 0xC6336409, 7, "198.51.100.9"},
    };
    for (const auto& step : steps) {
      clock.setMonotonicMs(step.atMs);
      answer = step.answerNow;
      if (step.ask == Ask::kTick) hosts.tick();
      if (step.ask == Ask::kAgain) {
        hosts.resolveAgain(2);
        hosts.resolveAgain(0);  // a dotted address: nothing to look up
      }
      if (step.ask == Ask::kAll) hosts.resolveAllAgain();
      EXPECT_TRUE(settleLookups());
      EXPECT_EQ(attempts, step.attemptsAfter) << "at " << step.atMs;
      EXPECT_EQ(addressOf(1), step.addressAfter) << "at " << step.atMs;
      EXPECT_EQ(addressOf(2), step.addressAfter) << "at " << step.atMs;
      EXPECT_EQ(addressOf(0), "127.0.0.2");
    }
    err = capture.stop();
  }
  // Each host of the name heard of each new address; one line per change.
  EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 1, 2, 1, 2})) << err;
  EXPECT_NE(err.find("tarnwick: desk now resolves to 198.51.100.7 (was 198.51.100.5)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwick: desk now resolves to 198.51.100.9 (was 198.51.100.7)\n"), std::string::npos) << err;
  std::size_t changes = 0;
  for (std::size_t at = 0; (at = err.find("now resolves", at)) != std::string::npos; ++at) ++changes;
  EXPECT_EQ(changes, 2u) << err;
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = err.find("cannot resolve host 'desk' again: ", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_EQ(failures, 1u) << err;
  EXPECT_NE(err.find("; still sending to 198.51.100.7\n"), std::string::npos) << err;
  hosts.set(nullptr, 0, 9887);
}

}  // namespace
