// Growl packets built in memory (no sockets), read back with the decoder,
// and the sender's reports when there is nothing to send to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/md5.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "test_clock.h"
#include "growl.h"
#include "growl_packet.h"
#include "utf8.h"

namespace {

using tarnwick::growl::BuildResult;
using tarnwick::growl::BuildStatus;
using tarnwick::growl::PacketBuffer;
using tarnwick::growl::kPacketSize;

// These tests check the Growl packet builders, the digest and the decoder by building into
// fixed-size buffers and reading fields back by offset. They compare digests with golden values
// and also with a separate one-shot MD5 over the body followed by the password. The sender tests
// need growlfd to be -1 so that every send fails, and they capture what is written to standard
// error. The rate-limit test freezes a test clock and moves it forward by hand. growlClose runs
// between cases so that failures remembered earlier do not hide the line a case expects.
std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// MD5 in one call over one concatenated buffer: a second road to the digest,
// beside the encoder's two updates (packet, then password).
std::string md5Hex(std::string_view bytes) {
  md5_ctx ctx;
  md5_init(&ctx);
  // The whole message goes in one update, so this path does not depend on how the encoder splits
  // packet and password.
  md5_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  return hex(digest, sizeof digest);
}

// The digest itself against published MD5 test vectors, split between the
// packet part and the password part in every way the encoder may see them.
TEST(GrowlDigest, PublishedMd5VectorsWhateverTheSplit) {
  const struct {
    std::string_view message;
    const char* md5;
  } vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) {
    // The split runs from 0 through the full size, so both the empty-packet case and the
    // empty-password case are covered for each vector.
    for (std::size_t split = 0; split <= v.message.size(); ++split) {
      SCOPED_TRACE(std::string(v.message) + " split at " + std::to_string(split));
      const std::string_view data = v.message.substr(0, split);
      std::uint8_t digest[tarnwick::growl::kDigestSize];
      // computeDigest takes the packet bytes, the password and an output array, and signals
      // success through its bool result.
      ASSERT_TRUE(tarnwick::growl::computeDigest(
          {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, v.message.substr(split), digest));
      EXPECT_EQ(hex(digest, sizeof digest), v.md5);
    }
  }
}

// Returns a view into the buffer, not a copy; the caller must keep from + count within
// kPacketSize.
std::string_view bytesOf(const PacketBuffer& data, std::size_t from, std::size_t count) {
  return {reinterpret_cast<const char*>(data.data()) + from, count};
}

// Reads a big-endian 16-bit field: bytes 0x00, 0x09 give 9.
unsigned big16(const PacketBuffer& data, std::size_t at) {
  return (static_cast<unsigned>(data[at]) << 8) | data[at + 1];
}

TEST(GrowlRegistration, DefaultSettingsGiveTheKnown42Bytes) {
  PacketBuffer data;
  data.fill(0xAA);  // the builder must zero-fill, not rely on its caller
  // With an empty password the digest covers the packet bytes alone.
  const BuildResult built = tarnwick::growl::buildRegistration(data, "tarnwick", "osd.basic", "");
  ASSERT_EQ(built.status, BuildStatus::kOk);
  ASSERT_EQ(built.length, 42u);

  // The version byte is 1 and the registration type byte is 0, then the application name length as
  // big-endian 0x0008 = 8 for "tarnwick", then two count bytes of 1 each, as the decode test reads
  // back.
  const std::vector<std::uint8_t> head = {1, 0, 0x00, 0x08, 1, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 6), head);
  EXPECT_EQ(bytesOf(data, 6, 8), "tarnwick");
  EXPECT_EQ(data[14], 0x00);
  EXPECT_EQ(data[15], 0x09);
  EXPECT_EQ(bytesOf(data, 16, 9), "osd.basic");
  // The layout totals 6 header bytes, 8 name bytes, 2 length bytes, 9 note bytes and 1 zero byte,
  // which is 26; the 16-byte digest makes 42.
  EXPECT_EQ(data[25], 0);
  // Golden value: MD5 of bytes 0-25, computed outside this code base.
  EXPECT_EQ(hex(data.data() + 26, 16), "88134e7dcdcccd15a63e3af29cfedc01");
  // Checks the golden value against MD5 computed independently over the same 26 bytes.
  EXPECT_EQ(hex(data.data() + 26, 16), md5Hex(bytesOf(data, 0, 26)));
  // Nothing after the digest: the rest of the buffer stays zero.
  for (std::size_t i = 42; i < kPacketSize; ++i) ASSERT_EQ(data[i], 0) << "byte " << i;
}

TEST(GrowlRegistration, PasswordIsHashedAfterThePacketAndNeverSent) {
  PacketBuffer data;
  const BuildResult built =
      tarnwick::growl::buildRegistration(data, "tarnwick", "osd.basic", "secret");
  ASSERT_EQ(built.length, 42u);
  // The length stays 42 and only the digest differs from the empty-password case.
  EXPECT_EQ(hex(data.data() + 26, 16), "43b8b4861054c855ccfc5fa47ce0baaf");
  // Searches only the sent length, the bytes that would go on the wire.
  EXPECT_EQ(bytesOf(data, 0, built.length).find("secret"), std::string_view::npos);
}

TEST(GrowlNotification, KnownPacketsMatchGoldenDigests) {
  struct Case {
    const char* password;
    const char* digest;  // computed outside this code base
  };
  for (const Case& c : {Case{"", "0e34e654f5885d47e0571aff8f43f305"},
                        Case{"secret", "a06869cc81b9ca5c033ab4f1b92f1c44"}}) {
    SCOPED_TRACE(std::string("password '") + c.password + "'");
    PacketBuffer data;
    const BuildResult built =
        tarnwick::growl::buildNotification(data, "tarnwick", "osd.basic", c.password, "Hello");
    ASSERT_EQ(built.status, BuildStatus::kOk);
    // A notification has 12 header bytes and 16 digest bytes, so 28 + 9 + 5 + 8 = 50, and the
    // digest starts at 50 - 16 = 34.
    ASSERT_EQ(built.length, 28u + 9 + 5 + 8);
    EXPECT_EQ(hex(data.data() + 34, 16), c.digest);
  }
}

// Field by field, for a table of settings and texts.
TEST(GrowlNotification, LayoutForEachCase) {
  struct Case {
    std::string app, note, password, text;
  };
  // Mixes valid multibyte sequences with bytes that are not valid UTF-8; the builder must copy all
  // of them unchanged.
  const std::string nonAscii = "caf\xc3\xa9 \xe2\x82\xac \xff\x80\x01 \xf0\x9f\x94\x94";
  const std::vector<Case> cases = {
      {"tarnwick", "osd.basic", "", "Hello"},
      {"tarnwick", "osd.basic", "", ""},  // empty text is still a packet
      {"a", "b", "pw", "x"},
      {"K\xc3\xbc" "che", "t\xc3\xbcr", "p\xc3\xa4ss", nonAscii},
      {std::string(300, 'A'), std::string(256, 'N'), std::string(100, 'P'), std::string(800, 'T')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("app " + std::to_string(c.app.size()) + " bytes, text '" + c.text.substr(0, 20) + "'");
    PacketBuffer data;
    // The 0x55 fill makes a field the builder forgot to write show up as a mismatch.
    data.fill(0x55);
    const BuildResult built =
        tarnwick::growl::buildNotification(data, c.app, c.note, c.password, c.text);
    ASSERT_EQ(built.status, BuildStatus::kOk);
    const std::size_t n = c.note.size(), t = c.text.size(), a = c.app.size();
    // Even the largest case fits without shortening: 28 + 256 + 800 + 300 = 1384, which is at most
    // 1500.
    ASSERT_EQ(built.length, 28 + n + t + a);
    EXPECT_EQ(built.textLength, t);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 1);
    EXPECT_EQ(data[2], 0) << "flags";
    EXPECT_EQ(data[3], 0) << "flags";
    // The note name length comes first, at offsets 4 and 5, even though the app name is written
    // last.
    EXPECT_EQ(big16(data, 4), n);
    EXPECT_EQ(data[6], 0) << "title length";
    EXPECT_EQ(data[7], 0) << "title length";
    EXPECT_EQ(big16(data, 8), t);
    EXPECT_EQ(big16(data, 10), a);
    EXPECT_EQ(bytesOf(data, 12, n), c.note);
    EXPECT_EQ(bytesOf(data, 12 + n, t), c.text);  // bytes outside ASCII unchanged
    EXPECT_EQ(bytesOf(data, 12 + n + t, a), c.app);
    const std::size_t body = 12 + n + t + a;
    // The digest is recomputed as MD5 of the body followed by the password, the same order the
    // encoder uses.
    EXPECT_EQ(hex(data.data() + body, 16), md5Hex(std::string(bytesOf(data, 0, body)) + c.password));
  }
}

TEST(GrowlNotification, PasswordChangesOnlyTheChecksum) {
  PacketBuffer plain, keyed;
  const BuildResult a = tarnwick::growl::buildNotification(plain, "app", "note", "", "text");
  const BuildResult b = tarnwick::growl::buildNotification(keyed, "app", "note", "pw", "text");
  ASSERT_EQ(a.length, b.length);
  // The digest is always the last 16 bytes, so everything before it must match exactly.
  const std::size_t body = a.length - 16;
  EXPECT_EQ(bytesOf(plain, 0, body), bytesOf(keyed, 0, body));
  EXPECT_NE(bytesOf(plain, body, 16), bytesOf(keyed, body, 16));
}

TEST(Utf8Prefix, NeverEndsInsideASequence) {
  struct Case {
    std::string text;
    std::size_t room;
    std::size_t expected;
  };
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string bell = "\xf0\x9f\x94\x94";  // 4 bytes
  // Expected values come from stepping back from the cut: for "a" followed by the bell character
  // with room 4, offset 4 lands on a continuation byte, so the cut moves back over three of them
  // to keep 1.
  const std::vector<Case> cases = {
      {"abcdef", 10, 6},                  // fits
      {"abcdef", 6, 6},                   // fits exactly
      {"abcdef", 4, 4},                   // ASCII: cut anywhere
      {"ab\xc3\xa9", 3, 2},               // cut after a 2-byte lead
      {"ab\xc3\xa9", 4, 4},               // the whole sequence fits
      {"a" + euro, 2, 1},                 // inside a 3-byte sequence
      {"a" + euro, 3, 1},
      {"a" + euro + "b", 4, 4},           // cut just after the sequence
      {"a" + bell, 4, 1},                 // 3 continuation bytes stepped back over
      {bell + bell, 5, 4},
      {bell, 3, 0},                       // nothing fits
      {"ab" + std::string(6, '\x80'), 6, 6},  // not UTF-8: cut where the room ends
      {"\xff\xfe\xfd", 2, 2},             // not UTF-8, no continuation bytes
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes, room " + std::to_string(c.room));
    EXPECT_EQ(support::utf8Prefix(c.text, c.room), c.expected);
  }
}

// Room for the description: 1500 - 28 - A - N.
TEST(GrowlNotification, OversizeTextIsShortenedAtACharacterBoundary) {
  const std::string app = "tarnwick", note = "osd.basic";
  // The fixed part is 28 bytes, and 1500 - 28 - 8 - 9 leaves this room for the text.
  const std::size_t room = kPacketSize - 28 - app.size() - note.size();  // 1455
  struct Case {
    const char* what;
    std::string text;
    std::size_t expectedKept;
  };
  const std::string twoByte = "\xc3\xa9";
  const std::vector<Case> cases = {
      {"ASCII one byte over", std::string(room + 1, 'x'), room},
      {"ASCII far over (an xPL value can be long)", std::string(4000, 'y'), room},
      {"2-byte character straddling the end", std::string(room - 1, 'x') + twoByte, room - 1},
      {"2-byte characters only, odd room", [&] {
         std::string s;
         while (s.size() < 2 * room) s += twoByte;
         // Two-byte characters can fill only an even number of bytes, so 727 whole characters use
         // 1454 bytes and the 728th would straddle the limit.
         return s;
       }(), room - 1},  // room is odd: the last whole character ends one byte early
      {"4-byte character straddling the end", std::string(room - 2, 'x') + "\xf0\x9f\x94\x94", room - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The guard sits right after the buffer in one struct, so a write past kPacketSize would
    // change its 0x5A fill.
    struct {
      PacketBuffer data;
      std::array<std::uint8_t, 64> guard;
    } frame;
    frame.guard.fill(0x5A);
    const BuildResult built = tarnwick::growl::buildNotification(frame.data, app, note, "", c.text);
    // Every case here is over the limit, so none may report kOk or kNoRoom.
    ASSERT_EQ(built.status, BuildStatus::kShortened);
    EXPECT_EQ(built.textLength, c.expectedKept);
    EXPECT_LE(built.length, kPacketSize);
    // The shortened packet is built with the same formula as a normal one, just using the kept
    // length.
    EXPECT_EQ(built.length, 28 + note.size() + c.expectedKept + app.size());
    EXPECT_EQ(big16(frame.data, 8), c.expectedKept);
    EXPECT_EQ(bytesOf(frame.data, 12 + note.size(), c.expectedKept), c.text.substr(0, c.expectedKept));
    // The cut leaves no dangling lead byte and starts no continuation.
    EXPECT_NE(static_cast<unsigned char>(c.text[c.expectedKept]) & 0xC0, 0x80);
    for (std::uint8_t g : frame.guard) ASSERT_EQ(g, 0x5A) << "written past the packet buffer";
  }
}

TEST(GrowlPackets, BoundariesOfTheBuffer) {
  struct Case {
    const char* what;
    bool registration;
    std::size_t namesLength;  // A + N, split between the two
    std::size_t textLength;
    BuildStatus expected;
    std::size_t expectedLength;
  };
  // A registration has 25 fixed bytes (6 header, 2 note length, 1 zero byte, 16 digest), so 1475
  // bytes of names is exactly 1500; a notification has 28, so 1472 bytes of names leaves no room.
  // A non-empty text is then refused, not cut to zero, while 1471 keeps 1 byte.
  const std::vector<Case> cases = {
      {"registration filling the buffer exactly", true, 1475, 0, BuildStatus::kOk, 1500},
      {"registration one byte too long", true, 1476, 0, BuildStatus::kNoRoom, 0},
      {"registration with huge names", true, 70000, 0, BuildStatus::kNoRoom, 0},
      {"notification, names fill it, empty text", false, 1472, 0, BuildStatus::kOk, 1500},
      {"notification, names fill it, some text", false, 1472, 5, BuildStatus::kNoRoom, 0},
      {"notification, names too long", false, 1473, 0, BuildStatus::kNoRoom, 0},
      {"notification, one byte of room", false, 1471, 5, BuildStatus::kShortened, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The app name gets the lower half and the note name the rest, so an odd total gives the note
    // one extra byte.
    const std::string app(c.namesLength / 2, 'a'), note(c.namesLength - c.namesLength / 2, 'n');
    const std::string text(c.textLength, 't');
    PacketBuffer data;
    const BuildResult built =
        c.registration ? tarnwick::growl::buildRegistration(data, app, note, "pw")
                       : tarnwick::growl::buildNotification(data, app, note, "pw", text);
    EXPECT_EQ(built.status, c.expected);
    EXPECT_EQ(built.length, c.expectedLength);
  }
}

// Encoder and decoder agree, and the decoder checks the checksum.
TEST(GrowlDecode, RoundTripsBothKinds) {
  PacketBuffer data;
  BuildResult built = tarnwick::growl::buildRegistration(data, "K\xc3\xbc" "che", "osd.basic", "pw");
  // The decoder takes a span limited to built.length, not the whole buffer.
  auto reg = tarnwick::growl::decodePacket({data.data(), built.length}, "pw");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->type, tarnwick::growl::kTypeRegistration);
  EXPECT_EQ(reg->appname, "K\xc3\xbc" "che");
  EXPECT_EQ(reg->notename, "osd.basic");
  EXPECT_EQ(reg->notificationCount, 1);
  EXPECT_EQ(reg->defaultCount, 1);
  EXPECT_EQ(reg->length, built.length);
  EXPECT_TRUE(reg->checksumOk);
  // A wrong password still decodes; only checksumOk turns false, which is distinct from rejecting
  // the datagram.
  EXPECT_FALSE(tarnwick::growl::decodePacket({data.data(), built.length}, "")->checksumOk);

  built = tarnwick::growl::buildNotification(data, "app", "note", "", "the text");
  auto note = tarnwick::growl::decodePacket({data.data(), built.length}, "");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->type, tarnwick::growl::kTypeNotification);
  EXPECT_EQ(note->appname, "app");
  EXPECT_EQ(note->notename, "note");
  EXPECT_EQ(note->title, "");
  EXPECT_EQ(note->description, "the text");
  EXPECT_EQ(note->flags, 0);
  EXPECT_TRUE(note->checksumOk);
  EXPECT_FALSE(tarnwick::growl::decodePacket({data.data(), built.length}, "wrong")->checksumOk);

  // One flipped byte anywhere before the digest spoils the checksum.
  data[13] ^= 0x20;
  // Byte 13 lies inside the note name "note", and XOR with 0x20 flips its letter case.
  EXPECT_FALSE(tarnwick::growl::decodePacket({data.data(), built.length}, "")->checksumOk);
}

TEST(GrowlDecode, RejectsTruncatedAndForeignDatagrams) {
  PacketBuffer data;
  for (bool registration : {true, false}) {
    SCOPED_TRACE(registration ? "registration" : "notification");
    const BuildResult built =
        registration ? tarnwick::growl::buildRegistration(data, "app", "note", "")
                     : tarnwick::growl::buildNotification(data, "app", "note", "", "text");
    // Every prefix, including zero bytes, must give no value at all, rather than a value with a
    // bad checksum.
    for (std::size_t length = 0; length < built.length; ++length)
      EXPECT_FALSE(tarnwick::growl::decodePacket({data.data(), length}, "").has_value())
          << "cut to " << length << " bytes";
  }
  const std::uint8_t otherType[] = {1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The type byte is 7, which is neither registration (0) nor notification (1).
  EXPECT_FALSE(tarnwick::growl::decodePacket(otherType, "").has_value());
  // Lengths that point far past the datagram.
  const std::uint8_t lying[] = {1, 1, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 'x', 'y'};
  // The note length field at offsets 4 and 5 claims 65535 bytes in a 14-byte datagram.
  EXPECT_FALSE(tarnwick::growl::decodePacket(lying, "").has_value());
}

// "Bad file descriptor" is the system text for a send on descriptor -1.
const char kNoSocketLine[] = "tarnwick: Growl notification to 255.255.255.255:9887 not sent: Bad file descriptor";

// Without a socket (growlfd -1, as before any setup) the sender still
// builds, tries the send and reports it; oversize texts are reported first.
TEST(GrowlSender, ReportsOnStandardError) {
  // The test relies on no earlier test having opened the socket.
  ASSERT_EQ(tarnwick::growlfd, -1);
  tarnwick::growlUseSettings({"tarnwick", "osd.basic", ""});
  struct Case {
    const char* what;
    std::string app;
    std::string text;
    std::vector<std::string> expectedLines;
  };
  // 2000 bytes of text shrink to the 1455 that fit. A 1470-byte app name plus the 9-byte note name
  // makes 1479, and 28 + 1479 exceeds 1500, so the text is refused and nothing is sent.
  const std::vector<Case> cases = {
      {"plain send without a socket", "tarnwick", "hi", {kNoSocketLine}},
      {"oversize text", "tarnwick", std::string(2000, 'x'),
       {"tarnwick: notification text shortened from 2000 to 1455 bytes to fit a 1500-byte packet", kNoSocketLine}},
      {"names leave no room", std::string(1470, 'a'), "text",
       {"tarnwick: notification refused: application and notification names (1479 bytes) leave "
        "no room for the text in a 1500-byte packet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnwick::growlClose();  // forgets earlier failures: each case reports its own
    tarnwick::growlUseSettings({c.app, "osd.basic", ""});
    std::string captured;
    {
      xpltest::StderrCapture capture;
      tarnwick::growlNotify(c.text.c_str());
      captured = capture.stop();
    }
    std::string expected;
    for (const std::string& line : c.expectedLines) expected += line + "\n";
    EXPECT_EQ(captured, expected);
  }

  // 1000 + 500 = 1500 bytes of names, plus the 25 fixed registration bytes, exceeds the packet.
  tarnwick::growlUseSettings({std::string(1000, 'a'), std::string(500, 'n'), ""});
  std::string captured;
  {
    xpltest::StderrCapture capture;
    tarnwick::growlRegister();
    captured = capture.stop();
  }
  EXPECT_EQ(captured,
            "tarnwick: registration refused: application and notification names (1500 bytes) do "
            "not fit a 1500-byte packet\n");
}

// A destination failing for one reason writes one line a minute however
// many packets fail, batched or not; another reason or destination has
// its own minute, and growlClose forgets them all.
TEST(GrowlSender, AFailureIsReportedOnceAMinutePerDestinationAndReason) {
  ASSERT_EQ(tarnwick::growlfd, -1);
  tarnwick::growlUseSettings({"tarnwick", "osd.basic", ""});
  tarnwick::growlClose();
  xpltest::TestClock clock;
  // While frozen, time moves only through advance, so the 60-second boundary can be hit exactly.
  clock.freeze();
  const std::string line = std::string(kNoSocketLine) + "\n";
  // The capture covers both sends, and the flush when batching, so a line from any of them is
  // caught.
  const auto notifyCaptured = [](bool batch) {
    xpltest::StderrCapture capture;
    if (batch) tarnwick::growlBeginBatch();
    tarnwick::growlNotify("one");
    tarnwick::growlNotify("two");
    if (batch) tarnwick::growlFlush();
    return capture.stop();
  };
  struct Step {
    const char* what;
    long long advanceMs;
    bool batch;
    bool reported;
  };
  // The advances add up: 59.9 s sees nothing, and 100 ms more reaches 60.0 s, which does report,
  // so the minute is counted from the last line written.
  const Step steps[] = {
      {"two packets in a batch", 0, true, true},
      {"one by one, just after", 0, false, false},
      {"59.9 s after the line", 59900, true, false},
      {"60 s after the line", 100, false, true},
      {"again at once", 0, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.advance(std::chrono::milliseconds(step.advanceMs));
    EXPECT_EQ(notifyCaptured(step.batch), step.reported ? line : "");
  }
  tarnwick::growlClose();
  EXPECT_EQ(notifyCaptured(false), line) << "growlClose forgets past failures";
  // Clears the remembered failure so later tests start without it.
  tarnwick::growlClose();
}

}  // namespace
