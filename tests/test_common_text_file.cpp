// The helpers the library, the daemon and the tools share in common/: the
// one UTF-8 reading (utf8.h), the quoted-string writer and its styles
// (json_string.h) and the atomic file replace (atomic_file.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "json_string.h"
#include "temp_dir.h"
#include "utf8.h"

namespace {

using support::Utf8Accept;
using support::utf8SequenceLength;

TEST(Utf8, SequenceLengthAtTheFront) {
  struct Case {
    std::string text;
    std::size_t valid;      // Utf8Accept::kValid
    std::size_t printable;  // Utf8Accept::kPrintable
  };
  const Case cases[] = {
      {"", 0, 0},
      {"A", 1, 1},
      {std::string("\0", 1), 1, 1},                // ASCII controls are the caller's to judge
      {"\xC3\xA9rest", 2, 2},                      // only the front sequence counts
      {"\xC2\x80", 2, 0},                          // U+0080, a C1 control
      {"\xC2\x9F", 2, 0},                          // U+009F, the last C1 control
      {"\xC2\xA0", 2, 2},                          // U+00A0
      {"\x80", 0, 0},                              // stray continuation byte
      {"\xC0\xAF", 0, 0},                          // overlong '/'
      {"\xC1\xBF", 0, 0},                          // overlong, two bytes
      {"\xE0\x80\xAF", 0, 0},                      // overlong, three bytes
      {"\xE0\xA0\x80", 3, 3},                      // U+0800, the first three-byte one
      {"\xED\x9F\xBF", 3, 3},                      // U+D7FF, just below the surrogates
      {"\xED\xA0\x80", 0, 0},                      // U+D800, a surrogate
      {"\xED\xBF\xBF", 0, 0},                      // U+DFFF, a surrogate
      {"\xEF\xB7\x90", 3, 3},                      // U+FDD0, a non-character: valid
      {"\xEF\xBF\xBE", 3, 3},                      // U+FFFE, a non-character: valid
      {"\xF0\x8F\xBF\xBF", 0, 0},                  // overlong, four bytes
      {"\xF0\x90\x80\x80", 4, 4},                  // U+10000
      {"\xF4\x8F\xBF\xBF", 4, 4},                  // U+10FFFF
      {"\xF4\x90\x80\x80", 0, 0},                  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},                  // no such lead byte
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},                          // cut short at the end
      {"\xE2\x82x", 0, 0},                         // cut short before ASCII
      {"\xF0\x9F\x94", 0, 0},                      // four-byte lead, three bytes
      {"\xF0\x9F\x94\xC3", 0, 0},                  // a lead where a continuation belongs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(utf8SequenceLength(c.text), c.valid);
    EXPECT_EQ(utf8SequenceLength(c.text, Utf8Accept::kPrintable), c.printable);
  }
}

TEST(Utf8, CodePointsInOrderUntilTheFirstInvalidByte) {
  std::vector<char32_t> seen;
  const auto collect = [&seen](char32_t c) { seen.push_back(c); };
  EXPECT_TRUE(support::forEachCodePoint("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x94", collect));
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F514}));

  seen.clear();
  EXPECT_FALSE(support::forEachCodePoint("ab\xED\xA0\x80z", collect));
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'b'}));  // nothing past the surrogate

  seen.clear();
  EXPECT_TRUE(support::forEachCodePoint("", collect));
  EXPECT_TRUE(seen.empty());
}

// The four quoted-string styles on one text: the bytes each caller wrote
// before they shared the writer, so its files and peers see no change.
TEST(QuotedString, EachStyleKeepsItsCallersBytes) {
  const std::string text = std::string("q\"\\ n\n r\r t\t b\b f\f \x01\x7F \xC3\xA9 \xFF \xED\xA0\x80 ") + '\0';
  struct Case {
    const char* name;
    const support::QuoteStyle& style;
    std::string quoted;
  };
  const Case cases[] = {
      {"MQTT payloads", support::kJsonRepairedUtf8,
       R"("q\"\\ n\n r\r t\t b\b f\f \u0001\u007f )" "\xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" R"( \u0000")"},
      {"growl-listen --json", support::kJsonKeptUtf8,
       R"("q\"\\ n\n r\u000d t\t b\u0008 f\u000c \u0001\u007f )" "\xC3\xA9" R"( \u00ff \u00ed\u00a0\u0080 \u0000")"},
      {"growl-listen text", support::kQuotedKeptUtf8,
       R"("q\"\\ n\n r\x0d t\t b\x08 f\x0c \x01\x7f )" "\xC3\xA9" R"( \xff \xed\xa0\x80 \x00")"},
      {"xpl-logger --json", support::kJsonLatin1,
       R"("q\"\\ n\n r\r t\t b\u0008 f\u000C \u0001\u007F \u00C3\u00A9 \u00FF \u00ED\u00A0\u0080 \u0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    support::appendQuoted(out, text, c.style);
    EXPECT_EQ(out, "prefix:" + c.quoted);
    EXPECT_EQ(out.find('\n'), std::string::npos);  // one line whatever the text
  }
  EXPECT_EQ(support::jsonString(""), R"("")");
  EXPECT_EQ(support::jsonString("\xE2\x82"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");  // cut short: one U+FFFD a byte
}

// ---------------------------------------------------------------------------
// Atomic replace
// ---------------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(AtomicReplace, ByPathAndByDirectoryDescriptor) {
  xpltest::TempDir dir;
  const std::string target = dir.file("config");
  ASSERT_TRUE(xpltest::writeFile(target, "old"));
  ::chmod(target.c_str(), 0644);
  const mode_t savedMask = ::umask(0);  // the mode given is the mode made
  const support::ReplaceResult byPath =
      support::replaceFile(AT_FDCWD, target.c_str(), dir.file("config.tmp.1").c_str(), "new by path", 0600);
  EXPECT_EQ(byPath.failed, support::ReplaceStep::kNone);
  EXPECT_TRUE(byPath.replaced());
  EXPECT_EQ(xpltest::readFile(target), "new by path");
  EXPECT_EQ(modeOf(target), 0600u);  // the mode of the temporary, not the old file's

  support::Fd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd.valid());
  const support::ReplaceResult byDir = support::replaceFile(dirFd.get(), "clients", "clients.tmp", "record\n", 0600);
  ::umask(savedMask);
  EXPECT_EQ(byDir.failed, support::ReplaceStep::kNone);
  EXPECT_EQ(xpltest::readFile(dir.file("clients")), "record\n");
  EXPECT_EQ(modeOf(dir.file("clients")), 0600u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"clients", "config"}));  // no temporary left
}

// A link planted at the temporary's name is removed, never written through.
TEST(AtomicReplace, APlantedLinkAtTheTemporaryIsNotFollowed) {
  xpltest::TempDir dir;
  ASSERT_TRUE(xpltest::writeFile(dir.file("victim"), "victim"));
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("record.tmp").c_str()), 0);
  const support::ReplaceResult result =
      support::replaceFile(AT_FDCWD, dir.file("record").c_str(), dir.file("record.tmp").c_str(), "new", 0600);
  EXPECT_TRUE(result.replaced());
  EXPECT_EQ(xpltest::readFile(dir.file("victim")), "victim");
  EXPECT_EQ(xpltest::readFile(dir.file("record")), "new");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"record", "victim"}));
}

// Failures before the rename leave the old file as it was and no temporary.
TEST(AtomicReplace, AFailedWriteOrRenameKeepsTheOldFile) {
  xpltest::TempDir dir;
  const std::string target = dir.file("config");
  ASSERT_TRUE(xpltest::writeFile(target, "old content"));

  {  // A write that fails part-way: a file-size limit stands in for a full disk.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4;
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const support::ReplaceResult result =
        support::replaceFile(AT_FDCWD, target.c_str(), dir.file("config.tmp").c_str(), "far more than four bytes", 0600);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result.failed, support::ReplaceStep::kWrite);
    EXPECT_EQ(result.error, EFBIG);
    EXPECT_FALSE(result.replaced());
  }
  EXPECT_EQ(xpltest::readFile(target), "old content");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"config"}));

  {  // A rename that fails: a directory stands at the name.
    ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0700), 0);
    const support::ReplaceResult result =
        support::replaceFile(AT_FDCWD, dir.file("busy").c_str(), dir.file("busy.tmp").c_str(), "x", 0600);
    EXPECT_EQ(result.failed, support::ReplaceStep::kWrite);
    EXPECT_EQ(result.error, EISDIR);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"busy", "config"}));

  {  // No temporary can be made: a missing directory (and, for a user
     // without the override root has, a read-only one).
    const support::ReplaceResult result = support::replaceFile(
        AT_FDCWD, dir.file("gone/config").c_str(), dir.file("gone/config.tmp").c_str(), "x", 0600);
    EXPECT_EQ(result.failed, support::ReplaceStep::kOpen);
    EXPECT_EQ(result.error, ENOENT);
  }
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    const support::ReplaceResult result =
        support::replaceFile(AT_FDCWD, target.c_str(), dir.file("config.tmp").c_str(), "new", 0600);
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(result.failed, support::ReplaceStep::kOpen);
    EXPECT_EQ(result.error, EACCES);
    EXPECT_EQ(xpltest::readFile(target), "old content");
  }
}

TEST(AtomicReplace, DirectoryOfAPath) {
  EXPECT_EQ(support::directoryOf("config"), ".");
  EXPECT_EQ(support::directoryOf("/config"), "/");
  EXPECT_EQ(support::directoryOf("/etc/tarnwick/config"), "/etc/tarnwick");
  EXPECT_EQ(support::directoryOf("a/b"), "a");
}

}  // namespace
