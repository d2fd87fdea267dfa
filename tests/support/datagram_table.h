// Test support: a table of xPL datagrams, good and malformed, with the
// message each must give (as a one-line summary) or the debug lines that
// drop it.  Shared by the parser tests and the receive-path tests.
#ifndef XPL_TEST_DATAGRAM_TABLE_H
#define XPL_TEST_DATAGRAM_TABLE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xPL_priv.h"

namespace xpltest {

// Writes two upper-case hex digits per byte, high nibble first: bytes 0x00 0x7F 0xFF give
// "007FFF", the form the binary-value cases expect.
inline std::string hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Null fields print as "-", so a message without a schema block shows "schema=-/-".
inline std::string textOf(const char* text) { return text == nullptr ? "-" : text; }

// One line that shows everything the reader put into a message.
inline std::string summary(xPL_MessagePtr m) {
  // messageType 0 to 3 picks a name from this table; any other value prints "?".
  static const char* const types[] = {"any", "cmnd", "stat", "trig"};
  const int type = static_cast<int>(m->messageType);
  std::string out = (type >= 0 && type <= 3) ? types[type] : "?";
  out += " hop=" + std::to_string(m->hopCount);
  out += " src=" + textOf(m->sourceVendor) + "/" + textOf(m->sourceDeviceID) + "/" +
         textOf(m->sourceInstanceID);
  // Broadcast is tested before group, so a message with both flags set prints "tgt=*".
  if (m->isBroadcastMessage) {
    out += " tgt=*";
  } else if (m->isGroupMessage) {
    out += " grp=" + textOf(m->groupName);
  } else {
    out += " tgt=" + textOf(m->targetVendor) + "/" + textOf(m->targetDeviceID) + "/" +
           textOf(m->targetInstanceID);
  }
  out += " schema=" + textOf(m->schemaClass) + "/" + textOf(m->schemaType) + " body=";
  // Pairs print in body order, so repeated names such as "n" show up once each, as in
  // "[n=][N=2][n=3]".
  for (int i = 0; i < xPL_getNamedValueCount(m->messageBody); ++i) {
    const xPL_NameValuePairPtr p = m->messageBody->namedValues[i];
    // A binary pair prints '!' and binaryLength bytes as hex instead of '=' and its text, so an
    // empty binary value gives "[data!]".
    out += "[" + textOf(p->itemName);
    if (p->isBinary)
      out += "!" + hex(reinterpret_cast<const unsigned char*>(p->itemValue), p->binaryLength);
    else
      out += "=" + textOf(p->itemValue);
    out += "]";
  }
  return out;
}

// Hop 1, source vendor a, device b, instance c, broadcast target, 28 characters in all; the
// position numbers in the dropped cases count on this length.
inline const std::string kHeader = "hop=1\nsource=a-b.c\ntarget=*\n";

// Keyword line, header block, schema line, body block, with each block closed by "}\n". For
// example, datagram("xpl-cmnd", kHeader, "c.t", "") is 9 + 2 + 28 + 2 + 4 + 2 + 2 = 49 characters.
inline std::string datagram(const std::string& keyword, const std::string& header, const std::string& schema,
                     const std::string& body) {
  return keyword + "\n{\n" + header + "}\n" + schema + "\n{\n" + body + "}\n";
}

// The body goes in verbatim between "{\n" and "}\n": command("a=1\n") summarises as kPlain +
// "[a=1]".
inline std::string command(const std::string& body) { return datagram("xpl-cmnd", kHeader, "c.t", body); }

// The same datagram with an empty body, for cases about header lines alone.
inline std::string withHeader(const std::string& header) { return datagram("xpl-cmnd", header, "c.t", ""); }

// One table row: name labels the case, and text is handed to the parser as it stands.
struct ParseCase {
  const char* name;
  std::string text;
  // Accepted: the summary of the message.  Dropped: empty.
  std::string expected;
  // Debug lines that must appear, in this order (dropped datagrams).
  std::vector<std::string> lines;
};

// The summary of command("") and of any kHeader datagram with schema c.t and an empty body;
// accepted cases append their body items to it.
inline const std::string kPlain = "cmnd hop=1 src=a/b/c tgt=* schema=c/t body=";

// Accepted rows carry a summary and no lines. Dropped rows carry an empty summary and the debug
// lines, which linesInOrder matches as an ordered subsequence, so other lines logged in between do
// not fail a case.
inline std::vector<ParseCase> parseCases() {
  // Cut to 16 characters this leaves "abcdefghijklmnop", which the group case expects.
  const std::string longGroup = "abcdefghijklmnopqrst";  // 20 characters
  // Positions in first-block messages count from the datagram's first byte. In the "'}' not
  // followed by LF" case, "xpl-cmnd\n{\n" is 11 bytes and kHeader 28, so '}' is at 39 and 'x' at
  // 40; in the CR LF case, the '\r' after '{' is at 11.
  std::vector<ParseCase> cases = {
      // --- accepted -------------------------------------------------------
      {"display command",
       "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=Door open\n}\n",
       "cmnd hop=1 src=acme/panel/hall tgt=* schema=osd/basic body=[command=write][text=Door open]", {}},
      {"keyword in capitals", datagram("XPL-STAT", kHeader, "c.t", ""),
       "stat hop=1 src=a/b/c tgt=* schema=c/t body=", {}},
      {"keyword in mixed case", datagram("Xpl-Trig", kHeader, "c.t", ""),
       "trig hop=1 src=a/b/c tgt=* schema=c/t body=", {}},
      {"blank lines and spaces before the keyword", "\n\n \t " + command(""), kPlain, {}},
      {"header names in any case", withHeader("HOP=1\nSource=a-b.c\nTARGET=*\n"), kPlain, {}},
      {"header lines in any order", withHeader("target=*\nsource=a-b.c\nhop=1\n"), kPlain, {}},
      {"extra and repeated header lines: the first counts",
       withHeader("x-extra=1\nhop=4\nsource=a-b.c\nhop=0\ntarget=*\nsource=bad\n"),
       "cmnd hop=4 src=a/b/c tgt=* schema=c/t body=", {}},
      {"hop count 9 is kept", withHeader("hop=9\nsource=a-b.c\ntarget=*\n"),
       "cmnd hop=9 src=a/b/c tgt=* schema=c/t body=", {}},
      {"hop count with sign and leading blank", withHeader("hop= +3\nsource=a-b.c\ntarget=*\n"),
       "cmnd hop=3 src=a/b/c tgt=* schema=c/t body=", {}},
      {"instance keeps further periods and dashes", withHeader("hop=1\nsource=a-b.c.d-e\ntarget=*\n"),
       "cmnd hop=1 src=a/b/c.d-e tgt=* schema=c/t body=", {}},
      {"explicit target", withHeader("hop=1\nsource=a-b.c\ntarget=Other-Dev.x.y\n"),
       "cmnd hop=1 src=a/b/c tgt=Other/Dev/x.y schema=c/t body=", {}},
      {"group target, prefix stored in capitals", withHeader("hop=1\nsource=a-b.c\ntarget=xpl-group.lights\n"),
       "cmnd hop=1 src=a/b/c grp=XPL-GROUP.lights schema=c/t body=", {}},
      {"group part cut to 16 characters",
       withHeader("hop=1\nsource=a-b.c\ntarget=Xpl-GROUP." + longGroup + "\n"),
       "cmnd hop=1 src=a/b/c grp=XPL-GROUP.abcdefghijklmnop schema=c/t body=", {}},
      {"value may hold '=' and '!'", command("expr=a=b!c\n"), kPlain + "[expr=a=b!c]", {}},
      {"'~', braces, tab and high bytes arrive as '|'", command("v=a~b{c}d\te\x80" "f\xE9g\n"),
       kPlain + "[v=a|b|c|d|e|f|g]", {}},
      {"empty value and repeated names", command("n=\nN=2\nn=3\n"), kPlain + "[n=][N=2][n=3]", {}},
      {"binary value, even upper-case digits", command("data!007FFF\n"), kPlain + "[data!007FFF]", {}},
      {"empty binary value", command("data!\n"), kPlain + "[data!]", {}},
      {"line without '=' joins the next name with '|'", command("junk\nname=v\n"), kPlain + "[junk|name=v]", {}},
      {"'}' drops a name begun on its line", command("half}\n"), kPlain, {}},
      {"schema type keeps further periods", datagram("xpl-cmnd", kHeader, "a.b.c", ""),
       "cmnd hop=1 src=a/b/c tgt=* schema=a/b.c body=", {}},
      {"empty schema type", datagram("xpl-cmnd", kHeader, "x.", ""), "cmnd hop=1 src=a/b/c tgt=* schema=x/ body=", {}},
      {"header block only", "xpl-stat\n{\n" + kHeader + "}\n", "stat hop=1 src=a/b/c tgt=* schema=-/- body=", {}},
      {"header block and blanks", "xpl-stat\n{\n" + kHeader + "}\n \n\t\n",
       "stat hop=1 src=a/b/c tgt=* schema=-/- body=", {}},
      {"whatever follows the second block is ignored", command("a=1\n") + "garbage{\n", kPlain + "[a=1]", {}},
      {"keyword of 127 characters in the second block", datagram("xpl-cmnd", kHeader, "c." + std::string(125, 't'), ""),
       "cmnd hop=1 src=a/b/c tgt=* schema=c/" + std::string(125, 't') + " body=", {}},
      {"name of 255 characters", command(std::string(255, 'n') + "=v\n"),
       kPlain + "[" + std::string(255, 'n') + "=v]", {}},
      {"value of 1499 characters", command("v=" + std::string(1499, 'x') + "\n"),
       kPlain + "[v=" + std::string(1499, 'x') + "]", {}},

      // --- dropped --------------------------------------------------------
      {"empty datagram", "", "", {"Error parsing message header"}},
      {"white space only", "  \n\t\n \n", "", {"Error parsing message header"}},
      {"keyword followed by a space", datagram("xpl-cmnd ", kHeader, "c.t", ""), "",
       {"Unknown message header of xpl-cmnd  - bad message"}},
      {"unknown keyword", datagram("xpl-note", kHeader, "c.t", ""), "",
       {"Unknown message header of xpl-note - bad message"}},
      {"CR LF line ends", "xpl-cmnd\r\n{\r\nhop=1\r\nsource=a-b.c\r\ntarget=*\r\n}\r\nc.t\r\n{\r\n}\r\n", "",
       {"Got invalid character parsing start of block -  \r at position 11 (wanted a LF)",
        "Error parsing message header"}},
      {"no '{' after the keyword", "xpl-cmnd\nhop=1\n", "",
       {"Got invalid character parsing start of block - h at position 9 (wanted a {)", "Error parsing message header"}},
      {"'}' not followed by LF", "xpl-cmnd\n{\n" + kHeader + "}x\n", "",
       {"Got invalid character parsing end of name/value -  x at position 40 (wanted a LF)",
        "Error parsing message header"}},
      {"header block cut short", "xpl-cmnd\n{\nhop=1\n", "",
       {"Ran out of characters parsing block", "Error parsing message header"}},
      {"hop count missing", withHeader("source=a-b.c\ntarget=*\n"), "",
       {"Message missing HOP count", "Unable to parse message header"}},
      {"hop count 0", withHeader("hop=0\nsource=a-b.c\ntarget=*\n"), "",
       {"Message HOP Count invalid", "Unable to parse message header"}},
      {"hop count -1", withHeader("hop=-1\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count x", withHeader("hop=x\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count empty", withHeader("hop=\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count 1.5", withHeader("hop=1.5\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"binary hop count", withHeader("hop!01\nsource=a-b.c\ntarget=*\n"), "", {"Message missing HOP count"}},
      {"source missing", withHeader("hop=1\ntarget=*\n"), "", {"Message missing SOURCE"}},
      {"source without device", withHeader("hop=1\nsource=abc\ntarget=*\n"), "",
       {"SOURCE Missing Device ID - abc", "Unable to parse message header"}},
      {"source without instance", withHeader("hop=1\nsource=a-bc\ntarget=*\n"), "",
       {"SOURCE Missing Instance ID - a.bc"}},
      {"target missing", withHeader("hop=1\nsource=a-b.c\n"), "", {"Message missing TARGET"}},
      {"target '**'", withHeader("hop=1\nsource=a-b.c\ntarget=**\n"), "", {"TARGET Missing Device ID - **"}},
      {"target without instance", withHeader("hop=1\nsource=a-b.c\ntarget=x-y\n"), "",
       {"TARGET Missing Instance ID - x.y"}},
      {"schema without a period", datagram("xpl-cmnd", kHeader, "osdbasic", ""), "",
       {"Malformed message block header - osdbasic"}},
      {"second block cut short", "xpl-cmnd\n{\n" + kHeader + "}\nc.t\n{\na=1\n", "",
       {"Ran out of characters parsing block", "Error parsing message block"}},
      {"binary value with lower-case digits", command("ok=1\ndata!00ff\n"), "",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"binary value with an odd digit count", command("data!007\n"), "",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"keyword of 128 characters", std::string(128, 'k') + "\n{\n" + kHeader + "}\n", "",
       {"Block header longer than 127 characters at position 127 - bad message", "Error parsing message header"}},
  };

  // Oversize texts in the second block; positions count from the start of
  // that block, whose body begins after "c.t\n{\n".
  constexpr int kBodyOffset = 6;
  // schema128 is "c." plus 126 't', 128 characters, one past the accepted 127-character case. Like
  // the 128-character keyword, it is reported at position 127, the index of its 128th character.
  const std::string schema128 = "c." + std::string(126, 't');
  cases.push_back({"schema keyword of 128 characters", datagram("xpl-cmnd", kHeader, schema128, ""), "",
                   {"Block header longer than 127 characters at position 127 - bad message",
                    "Error parsing message block"}});
  // The body starts after "c.t\n{\n", which is 6 characters, and the name starts there, so its
  // 256th character is at 6 + 255 = 261. The 255-character name above is accepted.
  cases.push_back({"name of 256 characters", command(std::string(256, 'n') + "=v\n"), "",
                   {"Name longer than 255 characters at position " + std::to_string(kBodyOffset + 255) +
                        " - bad message",
                    "Error parsing message block"}});
  // The value starts after "v=", so its 1500th character is at 6 + 2 + 1499 = 1507; 1499
  // characters are accepted above.
  cases.push_back({"value of 1500 characters", command("v=" + std::string(1500, 'x') + "\n"), "",
                   {"Value for name v longer than 1499 characters at position " +
                        std::to_string(kBodyOffset + 2 + 1499) + " - bad message",
                    "Error parsing message block"}});
  return cases;
}

// The lines of `wanted` appear among `messages`, in that order.
inline ::testing::AssertionResult linesInOrder(const std::vector<std::string>& messages,
                                        const std::vector<std::string>& wanted) {
  // Greedy in-order match: next advances each time a message equals the wanted line it is waiting
  // for. For wanted {A, B} and messages {B, A, C, B}, the first B is skipped, A makes next 1 and
  // the last B makes it 2. An empty wanted list always succeeds.
  std::size_t next = 0;
  for (const std::string& m : messages)
    if (next < wanted.size() && m == wanted[next]) ++next;
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::string all;
  // rfind with position 0 tests only the prefix, so lines starting "STORE::" are left out of the
  // failure report, though they still took part in the matching above.
  for (const std::string& m : messages)
    if (m.rfind("STORE::", 0) != 0) all += "  " + m + "\n";
  // Here next is below wanted.size(), so wanted[next] is the first line not found in order.
  return ::testing::AssertionFailure() << "missing line: \"" << wanted[next] << "\"\nlogged:\n" << all;
}

}  // namespace xpltest

#endif  // XPL_TEST_DATAGRAM_TABLE_H
