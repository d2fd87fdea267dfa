// The library's datagram reader against the reference reader it replaced
// (fuzz/reference_reader.cpp, compiled into this test only): the same
// message or the same refusal, and the same debug lines, for every row of
// the datagram table, every prefix of those datagrams, and the fuzz seed
// corpora.  The fuzz target fuzz_differential makes the same comparison on
// random input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture.h"
#include "datagram_table.h"
#include "debug_on.h"
#include "reference_reader.h"
#include "xPL_priv.h"

namespace {

using Reader = xPL_MessagePtr (*)(const char*);

struct Reading {
  bool parsed = false;
  std::string summary;
  // Debug lines but the store's, whose calls differ between the readers.
  std::vector<std::string> lines;
};

// Reads every text with debugging on; the summaries are taken before the
// message goes back, the lines in one capture for the whole run.
std::vector<Reading> readAll(Reader reader, const std::vector<std::string>& texts) {
  std::vector<Reading> readings(texts.size());
  xpltest::StderrCapture capture;
  {
    xpltest::DebugOn debug;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      xPL_Debug("---- input %zu", i);
      xPL_MessagePtr m = reader(texts[i].c_str());
      readings[i].parsed = m != nullptr;
      if (m != nullptr) readings[i].summary = xpltest::summary(m);
      xPL_releaseMessage(m);
    }
  }
  int current = -1;
  for (const std::string& line : capture.messages()) {
    if (line.rfind("---- input ", 0) == 0) {
      current = std::stoi(line.substr(11));
    } else if (current >= 0 && line.rfind("STORE::", 0) != 0) {
      readings[static_cast<std::size_t>(current)].lines.push_back(line);
    }
  }
  return readings;
}

void expectSameReadings(const std::vector<std::string>& texts, const std::vector<std::string>& names) {
  const std::vector<Reading> expected = readAll(xpl_reference::parseMessage, texts);
  const std::vector<Reading> actual = readAll(xpl::parseMessage, texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(actual[i].parsed, expected[i].parsed);
    EXPECT_EQ(actual[i].summary, expected[i].summary);
    EXPECT_EQ(actual[i].lines, expected[i].lines);
  }
}

// Names "<label> 0", "<label> 1"... for a table of `count` texts.
std::vector<std::string> numberedNames(const std::string& label, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(label + " " + std::to_string(i));
  return names;
}

TEST(ReaderDifferentialTest, DatagramTableRows) {
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const xpltest::ParseCase& c : xpltest::parseCases()) {
    texts.push_back(c.text);
    names.push_back(c.name);
  }
  expectSameReadings(texts, names);
}

// Every cut of every row: the refusals of a datagram that ends early, at
// every state of the reader.
TEST(ReaderDifferentialTest, EveryPrefixOfEveryRow) {
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const xpltest::ParseCase& c : xpltest::parseCases()) {
    for (std::size_t length = 0; length < c.text.size(); ++length) {
      texts.push_back(c.text.substr(0, length));
      names.push_back(std::string(c.name) + " cut to " + std::to_string(length));
    }
  }
  expectSameReadings(texts, names);
}

// Each message of the other fuzz targets' seeds and of this one's.
TEST(ReaderDifferentialTest, FuzzSeedCorpora) {
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const char* dir : {"message", "receive", "differential"}) {
    const std::filesystem::path path = std::filesystem::path(XPL_SOURCE_DIR) / "fuzz" / "corpus" / dir;
    ASSERT_TRUE(std::filesystem::is_directory(path)) << path;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.size() >= static_cast<std::size_t>(xpl::kMessageBuffSize)) text.resize(xpl::kMessageBuffSize - 1);
      // The reader sees the datagram up to its first NUL, as the receiver hands it over.
      texts.push_back(text.substr(0, text.find('\0')));
      names.push_back(entry.path().string());
    }
  }
  ASSERT_FALSE(texts.empty());
  expectSameReadings(texts, names);
}

// Case, mapping and joining rules the table shows one at a time, together
// in single datagrams and in the header block too.
TEST(ReaderDifferentialTest, MixedRulesInBothBlocks) {
  const std::vector<std::string> texts = {
      "xpl-cmnd\n{\nx\x01y=1\nHoP=\t2\nhop=3\nsource=v-d.i\x80\ntarget=*\n}\nc.t\n{\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=XPL-Group.g\x7f" "h\n}\nC\x90.T~\n{\nn\nm!0A\n}\n",
      "xpl-cmnd\n{\nhop!\nhop=1\nsource=v-d.i\ntarget=*\n}\nc.t\n{\n}\n",
      "xpl-cmnd\n{\nsource=v-d.i\nhop=1\nsource=w-e.j\ntarget=x-y.z\ntarget=*\n}\nc.t\n{\na=1\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=*\nbad!0g\n}\nc.t\n{\n}\n",
      "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n.\n{\n=\n!\n}\n",
      "xpl-cmnd\n{\n}\n",
      "\x80\xff xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n",
  };
  expectSameReadings(texts, numberedNames("datagram", texts.size()));
}

// The header block in the shape the reader takes in one look ("hop=1",
// "source=", "target=" in that order, each address ended within 32 bytes),
// and one change away from it on each side of every check: each must read
// as the general reading reads it (the one-look reading falls back to it).
TEST(ReaderDifferentialTest, UsualHeaderAndItsNeighbours) {
  const std::string body = "c.t\n{\nn=v\n}\n";
  const std::vector<std::string> headers = {
      "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=w-e.j\n}\n",
      "XPL-Trig\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=-.\ntarget=-.\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i.j-k\ntarget=w.x-e.j\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v.d-i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=vd.i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=\ntarget=*\n}\n",
      "xpl-xxxx\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n",
      " xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n",
      "xpl-stat\n{\nHOP=1\nsource=v-d.i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=2\nsource=v-d.i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nSource=v-d.i\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\nTARGET=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*x\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*\nx=y\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*\n}x\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=*\n}",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\r\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=w-e.j\x7f\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=xpl-group.lights\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=XPL-GROUP.lights\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=xpl-groups.lights\n}\n",
      // Addresses of 31 bytes (line end in the 32nd byte) and of 32.
      "xpl-stat\n{\nhop=1\nsource=vendor-device.instance-1234567\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=vendor-device.instance-12345678\ntarget=*\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=vendor-device.instance-1234567\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v-d.i\ntarget=vendor-device.instance-12345678\n}\n",
      "xpl-stat\n{\nhop=1\nsource=v=d!-x.y\ntarget=*\n}\n",
  };
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    for (const std::string& text : {headers[i], headers[i] + body}) {
      texts.push_back(text);
      names.push_back("header " + std::to_string(i) + (text.size() > headers[i].size() ? " with body" : ""));
    }
  }
  expectSameReadings(texts, names);
}

// Body lines around the edges of the one-step reading of a usual pair line
// (a name of at most 15 bytes, the line end within 64 bytes, nothing
// mapped) and of the 64-byte looks the lines share: each datagram must read
// as the general reading reads it.
TEST(ReaderDifferentialTest, UsualBodyLinesAndTheirNeighbours) {
  const std::string header = "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\nc.t\n{\n";
  const std::string name15(15, 'n');
  const std::string name16(16, 'n');
  const std::vector<std::string> bodies = {
      "a=1\nb=2\n}\n",
      "=\n!\n}\n",
      "ab\ncd=1\n}\n",
      "a=b=c!d\ne!0A=\n}\n",
      "e!0g\n}\n",
      name15 + "=v\n" + name16 + "=v\n" + name16 + "\n=v\n}\n",
      name15 + "\n}\n",
      // Lines of 62, 63 and 64 bytes before the line end, one after another
      // and after a short line, so that the looks start at every offset.
      "a=" + std::string(60, 'v') + "\nb=" + std::string(61, 'v') + "\nc=" + std::string(62, 'v') + "\n}\n",
      "x=1\na=" + std::string(60, 'v') + "\nb=" + std::string(61, 'v') + "\nc=" + std::string(62, 'v') + "\n}\n",
      "a=" + std::string(200, 'v') + "\nb=1\n}\n",
      "a=v\x7f\nb=v\r\nc=v|\nd=v{\n}\n",
      "a\x01b=v\nc}d=v\n}\n",
      "a=1\n}x\n",
      "a=1\n}",
      "a=1\n}}\n",
      "a=1\n",
      "a=1",
      "a=1\n \n}\n",
  };
  std::vector<std::string> texts;
  for (const std::string& body : bodies) texts.push_back(header + body);
  expectSameReadings(texts, numberedNames("body", texts.size()));
}

// The receive path reads a datagram of known length, NULs and all, and
// looks for a NUL only when its reading could not rule one out: the answer
// must still be the reference's for the text before the first NUL.  Every
// row of the table and the usual shapes, with a NUL (alone, or ending the
// text early, or before more white space) at every position.  Debug lines
// off: with them on the receive path reads the text before the NUL only.
TEST(ReaderDifferentialTest, DatagramsWithANulAnywhereReadAsTheTextBeforeIt) {
  std::vector<std::string> rows;
  for (const xpltest::ParseCase& c : xpltest::parseCases()) rows.push_back(c.text);
  const std::string header = "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\n";
  rows.push_back(header + "c.t\n{\na=1\nb!0A\n}\n");
  rows.push_back(header + "c.t\n{\na=" + std::string(150, 'v') + "\nb=\n}\n");
  rows.push_back(header + "c.t\n{\na=1\nb}\n");
  rows.push_back(header + " \nc.t\n{\n}\n");
  std::size_t compared = 0;
  for (const std::string& row : rows) {
    for (std::size_t at = 0; at <= row.size(); ++at) {
      for (const std::string& insert : {std::string(1, '\0'), std::string("\0\n}\n", 4), std::string("\0 ", 2)}) {
        std::string text = row;
        text.insert(at, insert);
        SCOPED_TRACE(::testing::PrintToString(text));
        xPL_MessagePtr expected = xpl_reference::parseMessage(text.c_str());
        xPL_MessagePtr actual = xpl::parseDatagram(text.c_str(), text.size());
        EXPECT_EQ(actual != nullptr, expected != nullptr);
        if (actual != nullptr && expected != nullptr) {
          EXPECT_EQ(xpltest::summary(actual), xpltest::summary(expected));
        }
        xPL_releaseMessage(actual);
        xPL_releaseMessage(expected);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000U);
}

// Long values are crossed 64 bytes per test, or 128 where the processor has
// AVX2: a mapped byte (a control, '|', a line end) at every position of
// values around those sizes must stop the crossing at the same place.
TEST(ReaderDifferentialTest, LongValuesWithAMappedByteAnywhere) {
  const std::string header = "xpl-cmnd\n{\nhop=1\nsource=v-d.i\ntarget=*\n}\nc.t\n{\ntext=";
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const std::size_t size : {127, 128, 129, 191, 255, 256, 257, 300, 1000}) {
    const std::string value(size, 'v');
    texts.push_back(header + value + "\n}\n");
    names.push_back("clean " + std::to_string(size));
    for (std::size_t at = 0; at < size; ++at) {
      for (const char mapped : {'\x01', '|', '\n'}) {
        std::string text = header + value + "\n}\n";
        text[header.size() + at] = mapped;
        texts.push_back(text);
        names.push_back("size " + std::to_string(size) + " byte " + std::to_string(static_cast<int>(mapped)) +
                        " at " + std::to_string(at));
      }
    }
  }
  expectSameReadings(texts, names);
}

// The block reader's upper-case mode (the reference has none of its own: it
// is checked against the library's lower-case reading, upper-cased).
TEST(ReaderDifferentialTest, ForcedUpperCaseBlockMatchesFoldedText) {
  const std::string block = "osd.Basic\n{\nName=Value x\ndata!0a0B\n}\n";
  std::string folded = block;
  for (char& c : folded)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  xPL_NameValueListPtr upper = xPL_newNamedValueList();
  xPL_NameValueListPtr plain = xPL_newNamedValueList();
  String upperHeader = nullptr;
  String plainHeader = nullptr;
  EXPECT_EQ(xpl::parseBlock(block.c_str(), &upperHeader, upper, TRUE),
            xpl::parseBlock(folded.c_str(), &plainHeader, plain, FALSE));
  ASSERT_NE(upperHeader, nullptr);
  ASSERT_NE(plainHeader, nullptr);
  EXPECT_STREQ(upperHeader, plainHeader);
  ASSERT_EQ(xPL_getNamedValueCount(upper), 2);
  ASSERT_EQ(xPL_getNamedValueCount(plain), 2);
  for (int i = 0; i < 2; ++i) {
    const xPL_NameValuePairPtr a = upper->namedValues[i];
    const xPL_NameValuePairPtr b = plain->namedValues[i];
    EXPECT_STREQ(a->itemName, b->itemName);
    ASSERT_EQ(a->isBinary, b->isBinary);
    if (a->isBinary) {
      ASSERT_EQ(a->binaryLength, b->binaryLength);
      EXPECT_EQ(xpltest::hex(reinterpret_cast<unsigned char*>(a->itemValue), a->binaryLength),
                xpltest::hex(reinterpret_cast<unsigned char*>(b->itemValue), b->binaryLength));
    } else {
      EXPECT_STREQ(a->itemValue, b->itemValue);
    }
  }
  xPL_FreeStr(upperHeader);
  xPL_FreeStr(plainHeader);
  xPL_freeNamedValueList(upper);
  xPL_freeNamedValueList(plain);
}

}  // namespace
