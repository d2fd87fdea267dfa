// The configuration file: its writer (format, order, atomic replacement,
// mode 0600, failures), its reader (header checks, line pieces, "="
// splitting, definitions) and a write/read round trip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "capture.h"
#include "temp_dir.h"
#include "xPL_priv.h"

namespace {

using xpltest::readFile;
using xpltest::writeFile;

// Fixture that keeps every service made through create() in services_ and releases them all after
// the test; a test that releases one early must use release(), or TearDown would release it a
// second time.
class ConfigFile : public testing::Test {
 protected:
  // Debugging is switched off first so a test that turned it on does not print into the next one;
  // the zero count afterwards fails any test that made a service outside services_.
  void TearDown() override {
    xPL_setDebugging(FALSE);
    for (xPL_ServicePtr service : services_) xPL_releaseService(service);
    EXPECT_EQ(xPL_getServiceCount(), 0);
  }

  // The result is recorded before anyone checks it, so a test that then fails an ASSERT on it
  // still has it released in TearDown.
  xPL_ServicePtr create(const char* vendor, const char* device, const std::string& file) {
    xPL_ServicePtr service = xPL_createConfigurableService(vendor, device, file.c_str());
    services_.push_back(service);
    return service;
  }

  // std::erase drops every matching pointer from services_, so TearDown no longer sees this
  // service.
  void release(xPL_ServicePtr service) {
    xPL_releaseService(service);
    std::erase(services_, service);
  }

  // A list of pairs, released by the caller with xPL_freeNamedValueList.
  static xPL_NameValueListPtr pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
    // Pairs are added in the order given and a repeated name becomes a second entry, which is how
    // the tests pass two filters or several zones values.
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    for (const auto& [name, value] : items) xPL_addNamedValue(list, name, value);
    return list;
  }

  // The list is installed as a network configuration would be; the tests rely on this writing the
  // file as well (the round trip finds the file with no explicit save). The list is freed here, so
  // callers pass only literals.
  void installFromNetwork(xPL_ServicePtr service, std::initializer_list<std::pair<const char*, const char*>> items) {
    xPL_NameValueListPtr list = pairs(items);
    xpl::installNewConfig(service, list, FALSE);
    xPL_freeNamedValueList(list);
  }

  // A null slot is shown as "<null>", so comparing vectors tells a slot holding no text from one
  // holding the empty string.
  static std::vector<std::string> values(xPL_ServicePtr service, const char* itemName) {
    std::vector<std::string> out;
    for (int i = 0; i < xPL_getServiceConfigValueCount(service, itemName); ++i) {
      String value = xPL_getServiceConfigValueAt(service, itemName, i);
      out.push_back(value == nullptr ? "<null>" : value);
    }
    return out;
  }

  // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
  // bits; -1 on a failed stat can never equal 0600.
  static int fileMode(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  }

  // Holds every file a test makes; entries() lets a test prove that no temporary file was left
  // next to the target.
  xpltest::TempDir dir_;
  std::vector<xPL_ServicePtr> services_;
};

// --- Writer -------------------------------------------------------------------

TEST_F(ConfigFile, GatewayFileIsWrittenByteForByteWithModeOwnerOnly) {
  const std::string path = dir_.file("tarnwick.xml");
  xPL_ServicePtr service = create("quorvex", "growl", path);
  // A service with a file name but no file on disk starts unconfigured.
  ASSERT_FALSE(xPL_isServiceConfigured(service));
  xPL_setServiceInstanceID(service, "kitchen");
  // The empty password still gets its own "password=" line in the expected text.
  for (auto [name, value] : {std::pair{"appname", "tarnwick"}, {"notename", "osd.basic"}, {"password", ""}}) {
    ASSERT_TRUE(xPL_addServiceConfigurable(service, name, xPL_CONFIG_OPTIONAL, 1));
    xPL_setServiceConfigValue(service, name, value);
  }
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  // Expected layout: the header [vendor-device], the built-in definitions, each declared item's
  // definition, then values in the order newconf, interval, filter, group, declared items.
  // "interval=5" is the default heartbeat in minutes (300 seconds / 60).
  EXPECT_EQ(readFile(path),
            "[quorvex-growl]\n"
            "reconf=newconf\n"
            "reconf=interval\n"
            "option=group[255]\n"
            "option=filter[255]\n"
            "option=appname\n"
            "option=notename\n"
            "option=password\n"
            "newconf=kitchen\n"
            "interval=5\n"
            "filter=\n"
            "group=\n"
            "appname=tarnwick\n"
            "notename=osd.basic\n"
            "password=\n");
  // The new file is owner-only even though nothing set its mode.
  EXPECT_EQ(fileMode(path), 0600);
  // The writer replaces the file through a temporary; only the target may remain afterwards.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"tarnwick.xml"});
}

TEST_F(ConfigFile, WriterOrderCountsFiltersGroupsAndOddSlots) {
  const std::string path = dir_.file("device.cfg");
  xPL_ServicePtr service = create("acme", "panel", path);
  // Three slots make the definition line "config=zones[3]"; one-slot items are written without a
  // bracket, as "reconf=mode" shows.
  ASSERT_TRUE(xPL_addServiceConfigurable(service, "zones", xPL_CONFIG_MANDATORY, 3));
  ASSERT_TRUE(xPL_addServiceConfigurable(service, "mode", xPL_CONFIG_RECONF, 1));
  // Type 3 is none of the named types: the expected text has no definition line for it, yet its
  // value "odd=o1" is written.
  ASSERT_TRUE(xPL_addServiceConfigurable(service, "odd", static_cast<xPL_ConfigurableType>(3), 2));
  // The expected text shows filters written in lower case, with the "*x" field written as "*".
  installFromNetwork(service, {{"newconf", "hall"},
                               {"filter", "XPL-CMND.*.*.*.osd.basic"},
                               {"filter", "xpl-stat.acme.*x.*.sensor.basic"},
                               {"zones", "north"},
                               {"zones", "south"},
                               {"odd", "o1"}});
  // Seconds that are not whole minutes are written as whole minutes.
  xPL_setHeartbeatInterval(service, 90);
  // A slot holding no text is left out of the file.
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "mode", nullptr));
  // "odd" then holds "o1" and a null slot; only "odd=o1" appears, and "mode" with only a null slot
  // gets no value line at all, while "group=" is still written with no groups.
  ASSERT_TRUE(xPL_addServiceConfigValue(service, "odd", nullptr));
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  // "interval=1" comes from 90 seconds: 90 / 60 = 1, the remaining 30 seconds dropped.
  EXPECT_EQ(readFile(path),
            "[acme-panel]\n"
            "reconf=newconf\n"
            "reconf=interval\n"
            "option=group[255]\n"
            "option=filter[255]\n"
            "config=zones[3]\n"
            "reconf=mode\n"
            "newconf=hall\n"
            "interval=1\n"
            "filter=xpl-cmnd.*.*.*.osd.basic\n"
            "filter=xpl-stat.acme.*.*.sensor.basic\n"
            "group=\n"
            "zones=north\n"
            "zones=south\n"
            "odd=o1\n");
}

// Names of 200, 127 and 128 characters: the writer keeps each one whole, the reader accepts only
// the 127-character one.
TEST_F(ConfigFile, LongItemNameIsWrittenWholeAndRefusedOnReadingPast127) {
  const std::string path = dir_.file("long.cfg");
  const std::string name200(200, 'n');
  const std::string name127 = "a" + std::string(126, 'b');
  const std::string name128 = "c" + std::string(127, 'd');
  xPL_ServicePtr writer = create("acme", "long", path);
  // Twelve slots put "[12]" on each definition line, which the error lines quote back.
  for (const std::string& name : {name200, name127, name128}) {
    ASSERT_TRUE(xPL_addServiceConfigurable(writer, name.c_str(), xPL_CONFIG_OPTIONAL, 12));
    xPL_setServiceConfigValue(writer, name.c_str(), "v");
  }
  ASSERT_TRUE(xpl::saveServiceConfig(writer));
  const std::string text = readFile(path);
  EXPECT_NE(text.find("\noption=" + name200 + "[12]\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + name200 + "=v\n"), std::string::npos);
  // The writer is released before reading so the reader is a separate service with the same vendor
  // and device, loading the file at creation.
  release(writer);

  xpltest::StderrCapture capture;
  xPL_ServicePtr reader = create("acme", "long", path);
  capture.stop();
  // Refused definitions do not stop the load: the service is still configured.
  EXPECT_TRUE(xPL_isServiceConfigured(reader));
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Unable to define configurable " + name200 + "[12] -- item ignored"));
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Unable to define configurable " + name128 + "[12] -- item ignored"));
  EXPECT_EQ(xPL_findServiceConfigurable(reader, name200.c_str()), nullptr);
  EXPECT_EQ(xPL_findServiceConfigurable(reader, name128.c_str()), nullptr);
  // No shortened name was declared in their place.
  EXPECT_EQ(reader->configCount, 1);
  // The one accepted item also gets its value back.
  EXPECT_EQ(values(reader, name127.c_str()), std::vector<std::string>{"v"});
}

TEST_F(ConfigFile, SavingWithoutAFileNameFails) {
  // create() takes a std::string and cannot pass a null name, so this service is pushed onto
  // services_ by hand to keep TearDown's release and count check.
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "nofile", nullptr);
  services_.push_back(service);
  EXPECT_FALSE(xpl::saveServiceConfig(service));
}

TEST_F(ConfigFile, SettingTheFileName) {
  xPL_ServicePtr service = create("acme", "names", dir_.file("a.cfg"));
  // The returned pointer is kept to check below that setting an equal name keeps the same stored
  // copy.
  String held = xPL_getServiceConfigFile(service);
  xpl::setServiceConfigFile(service, dir_.file("a.cfg").c_str());
  EXPECT_EQ(xPL_getServiceConfigFile(service), held);  // same text, same copy

  xpl::setServiceConfigFile(service, dir_.file("A.cfg").c_str());  // case counts
  EXPECT_EQ(xPL_getServiceConfigFile(service), dir_.file("A.cfg"));

  service->serviceEnabled = TRUE;  // poked: no heartbeat wanted here
  xpl::setServiceConfigFile(service, dir_.file("b.cfg").c_str());
  service->serviceEnabled = FALSE;
  // The name set while the service was enabled did not take effect.
  EXPECT_EQ(xPL_getServiceConfigFile(service), dir_.file("A.cfg"));

  xpl::setServiceConfigFile(service, nullptr);
  // A null name clears the file name entirely.
  EXPECT_EQ(xPL_getServiceConfigFile(service), nullptr);
}

// --- Failed saves keep the old file ------------------------------------------------

class ConfigSaveFailure : public ConfigFile {
 protected:
  // A service with one saved file; answers its content.
  std::string saveOnce(const std::string& path) {
    // Made through create() so TearDown releases it; the returned text is the baseline a failed
    // save must leave untouched.
    service_ = create("acme", "safe", path);
    EXPECT_TRUE(xPL_addServiceConfigurable(service_, "secret", xPL_CONFIG_OPTIONAL, 1));
    xPL_setServiceConfigValue(service_, "secret", "old");
    EXPECT_TRUE(xpl::saveServiceConfig(service_));
    return readFile(path);
  }
  // Set only by tests that call saveOnce or assign it themselves.
  xPL_ServicePtr service_ = nullptr;
};

TEST_F(ConfigSaveFailure, WriteFailingPartWayKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string path = dir_.file("safe.cfg");
  const std::string before = saveOnce(path);
  ASSERT_FALSE(before.empty());
  // A 64 KiB value makes the next file larger than the 32 KiB limit set below.
  xPL_setServiceConfigValue(service_, "secret", std::string(64 * 1024, 'x').c_str());

  // Writes past 32 KiB fail with EFBIG instead of killing the process.
  struct rlimit saved{};
  // The current limits are kept so they can be restored right after the failing save.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  // Starting from the saved limits keeps the hard limit and lowers only the soft one.
  struct rlimit small = saved;
  small.rlim_cur = 32 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  const Bool saved_ok = xpl::saveServiceConfig(service_);
  capture.stop();
  xPL_setDebugging(FALSE);
  // Limit and signal handler go back before any file is read, so readFile and later tests run
  // without the 32 KiB cap.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(saved_ok);
  // The failed save left the previous file byte for byte.
  EXPECT_EQ(readFile(path), before);
  // The partly written temporary was removed.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"safe.cfg"});
  // Error 27 is EFBIG, the failure caused by the size limit.
  EXPECT_TRUE(capture.hasMessage("CONFIG:: File " + path + " could not be written -- File too large (27)"))
      << capture.text();
}

TEST_F(ConfigSaveFailure, RenameFailingKeepsTheTargetAndLeavesNoTemporary) {
  // The target is a directory: the temporary is written, the rename fails.
  const std::string path = dir_.file("target");
  // An existing directory at the target path makes the final rename fail after the temporary has
  // been written.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  xPL_ServicePtr service = create("acme", "safe", path);
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  EXPECT_FALSE(xpl::saveServiceConfig(service));
  capture.stop();
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"target"});
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Exactly one write-failure line, so the failure is reported once.
  EXPECT_EQ(capture.countContaining("CONFIG:: File " + path + " could not be written -- "), 1);
}

TEST_F(ConfigSaveFailure, MissingDirectoryFailsWithTheOpenLine) {
  const std::string path = dir_.file("absent/dir.cfg");
  xPL_ServicePtr service = create("acme", "safe", path);
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  EXPECT_FALSE(xpl::saveServiceConfig(service));
  capture.stop();
  // Opening the temporary fails with ENOENT (2) because the directory is absent, giving the open
  // line rather than the write line.
  EXPECT_TRUE(
      capture.hasMessage("CONFIG:: File " + path + " could not be opened/created -- No such file or directory (2)"));
  // Nothing at all was created in the test directory.
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(ConfigSaveFailure, ReplacingAReadableFileMakesItOwnerOnly) {
  const std::string path = dir_.file("open.cfg");
  ASSERT_TRUE(writeFile(path, "something else\n"));
  // The file starts readable by others; the save must leave it owner-only.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  service_ = create("acme", "safe", path);  // header does not match: not loaded
  ASSERT_TRUE(xpl::saveServiceConfig(service_));
  EXPECT_EQ(fileMode(path), 0600);
  // rfind at position 0 returning 0 means the new file begins with this service's header.
  EXPECT_EQ(readFile(path).rfind("[acme-safe]\n", 0), 0u);
}

// --- Reader -------------------------------------------------------------------------

struct ReaderCase {
  // Names the case in SCOPED_TRACE output.
  const char* label;
  // Whole file text written before the service is created.
  std::string content;
  std::string errorLine;  // "" when the file loads; "<file>" stands for the path
};

TEST_F(ConfigFile, ReaderRefusalsLeaveTheServiceUnconfigured) {
  // If any of this body were read, the instance ID would become "fromfile"; the check below shows
  // it never is.
  const std::string body = "option=appname\nappname=x\nnewconf=fromfile\n";
  // The cases show the header rules: at least five characters ("[a-b]" passes), a dash after the
  // first character, the line ending in "]" followed directly by a newline (so CR LF and a missing
  // newline both fail), and vendor and device matching this service.
  const ReaderCase cases[] = {
      {"empty file", "", "CONFIG:: Error reading config file <file> -- config not loaded"},
      {"four-character header", "[q-]\n" + body, "CONFIG:: Config file header too short -- config not loaded"},
      {"missing dash", "[quorvexgrowl]\n" + body,
       "CONFIG:: Unable to parse configuration file header (missing dash) for <file> -- config not loaded"},
      {"missing bracket", "[quorvex-growl\n" + body,
       "CONFIG:: Unable to parse configuration file header (missing end bracket) for <file> -- config not loaded"},
      {"CR LF header", "[quorvex-growl]\r\n" + body,
       "CONFIG:: Unable to parse configuration file header (missing end bracket) for <file> -- config not loaded"},
      {"no final newline", "[quorvex-growl]",
       "CONFIG:: Unable to parse configuration file header (missing end bracket) for <file> -- config not loaded"},
      {"other device", "[quorvex-lamp]\n" + body,
       "CONFIG:: Config file header does not match this device -- config not loaded"},
      {"empty device", "[quorvex-]\n" + body,
       "CONFIG:: Config file header does not match this device -- config not loaded"},
      {"dash in the first character only", "-quorvexgrowl]\n" + body,
       "CONFIG:: Unable to parse configuration file header (missing dash) for <file> -- config not loaded"},
  };
  // Every case rewrites the same path, so each service reads only its own content.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("refused.cfg");
    ASSERT_TRUE(writeFile(path, c.content));
    std::string expected = c.errorLine;
    // The placeholder is replaced once, with the file's real path.
    if (const auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, path);

    xpltest::StderrCapture capture;
    xPL_ServicePtr service = create("quorvex", "growl", path);
    capture.stop();
    // Exactly one line per refusal; no further lines come from the body.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{expected});
    EXPECT_FALSE(xPL_isServiceConfigured(service));
    // No definition from the body was installed, not even part of it.
    EXPECT_EQ(service->configCount, 0);
    EXPECT_STRNE(xPL_getServiceInstanceID(service), "fromfile");
    release(service);
  }
}

// Headers the reader accepts, plus one that parses but does not match.
TEST_F(ConfigFile, HeadersThatPass) {
  struct Case {
    const char* vendor;
    const char* device;
    const char* header;
  } cases[] = {
      {"a", "b", "[a-b]\n"},                         // exactly 5 characters
      {"quorvex", "growl", "Xquorvex-growl]\n"},     // first character not examined
      {"quorvex", "growl", "[QUORVEX-Growl]\n"},     // letter case ignored
      {"quor-vex", "growl", "[quor-vex-growl]\n"},   // split at the first dash: does not match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string path = dir_.file("pass.cfg");
    ASSERT_TRUE(writeFile(path, std::string(c.header) + "option=appname\nappname=x\n"));
    xpltest::StderrCapture capture;
    xPL_ServicePtr service = create(c.vendor, c.device, path);
    capture.stop();
    // "[quor-vex-growl]" splits at its first dash into vendor "quor" and device "vex-growl", which
    // is not this service, so it is not loaded.
    const bool shouldLoad = std::string(c.vendor) != "quor-vex";
    EXPECT_EQ(xPL_isServiceConfigured(service), shouldLoad ? TRUE : FALSE);
    // Not loaded means "appname" was never declared, so it has no values.
    EXPECT_EQ(values(service, "appname"), shouldLoad ? std::vector<std::string>{"x"} : std::vector<std::string>{});
    release(service);
  }
}

TEST_F(ConfigFile, MissingFileLoadsNothingAndSucceeds) {
  const std::string path = dir_.file("absent.cfg");
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = create("acme", "missing", path);
  capture.stop();
  // The missing file is reported only as a debug line.
  EXPECT_TRUE(capture.hasMessage("CONFIG:: File " + path + " does not exist -- no config loaded"));
  EXPECT_FALSE(xPL_isServiceConfigured(service));
  EXPECT_FALSE(xpltest::fileExists(path));  // loading never writes
  // A second load is refused once the service is configured or enabled.
  EXPECT_TRUE(xpl::loadServiceConfig(service));
  // Poked directly so the refusal can be tested without a real configuration.
  service->serviceConfigured = TRUE;
  EXPECT_FALSE(xpl::loadServiceConfig(service));
}

TEST_F(ConfigFile, HeaderOnlyFileSucceedsButConfiguresNothing) {
  const std::string path = dir_.file("header.cfg");
  // A line with no "=" is skipped without an error line.
  ASSERT_TRUE(writeFile(path, "[acme-bare]\nno equals sign here\n"));
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = create("acme", "bare", path);
  capture.stop();
  // The read is reported a success even though the service is not marked configured.
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Config file successfully read and installed"));
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Read header [acme-bare] from config file, about to parse"));
  EXPECT_FALSE(xPL_isServiceConfigured(service));
}

TEST_F(ConfigFile, LinesSplitAtTheFirstEqualsAndLongLinesComeInPieces) {
  const std::string path = dir_.file("lines.cfg");
  // The reader takes 2047 characters at a time: "note=" and 2042 letters
  // make the first piece, "note=tail" the second.
  const std::string longLine = "note=" + std::string(2042, 'a') + "note=tail\n";
  // The item allows 16 values, more than the eight the file gives, so no value is dropped for lack
  // of room.
  ASSERT_TRUE(writeFile(path,
                        "[acme-lines]\n"
                        "option=note[16]\n"
                        "note==x\n"
                        "note=\n"
                        "note=a=b\n"
                        "note =spaced\n"
                        "note= spaced \n"
                        "note=cr\r\n"
                        "a line without equals\n" +
                            longLine + "note=last"));  // no final newline on a value line
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = create("acme", "lines", path);
  capture.stop();
  // Each value is what follows the first "=": "note==x" gives "=x", spaces and a trailing CR are
  // kept, and the last line is read without a newline.
  EXPECT_EQ(values(service, "note"), (std::vector<std::string>{"=x", "", "a=b", " spaced ", "cr\r",
                                                               std::string(2042, 'a'), "tail", "last"}));
  // "note " is another name: no such item.
  EXPECT_TRUE(capture.hasMessage("CONFIG:: About to update configurable note "));
  // Only the "note " line fails; the line without "=" and the long line's pieces add no failure.
  EXPECT_EQ(capture.countContaining("CONFIG::    UNABLE to add/set that configuration value!"), 1);
}

TEST_F(ConfigFile, ValueBeforeItsDefinitionIsRefused) {
  const std::string path = dir_.file("order.cfg");
  // "appname=early" comes before "option=appname", when no such item exists yet.
  ASSERT_TRUE(writeFile(path, "[acme-order]\nappname=early\noption=appname\nappname=late\n"));
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = create("acme", "order", path);
  capture.stop();
  // Only the value after the definition is kept.
  EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"late"});
  EXPECT_EQ(capture.countContaining("CONFIG::    UNABLE to add/set that configuration value!"), 1);
  // The debug line ends in its own newline: an empty line follows it.
  EXPECT_NE(capture.text().find("CONFIG::    UNABLE to add/set that configuration value!\n\n"), std::string::npos);
}

// Each text is what follows the "=" of a definition line, passed with the type that line's keyword
// gives.
TEST_F(ConfigFile, DefinitionTexts) {
  struct Case {
    const char* text;
    int type;
    bool result;
    const char* declared;  // null: nothing declared
    int maxValues;
    const char* errorLine;  // null: none
  } cases[] = {
      {"filter[255]", xPL_CONFIG_OPTIONAL, true, nullptr, 0, nullptr},
      {"NewConf", xPL_CONFIG_RECONF, true, nullptr, 0, nullptr},
      {"INTERVAL[1]", xPL_CONFIG_RECONF, true, nullptr, 0, nullptr},
      {"group", xPL_CONFIG_OPTIONAL, true, nullptr, 0, nullptr},
      {"groupx", xPL_CONFIG_OPTIONAL, true, "groupx", 1, nullptr},
      {"zones[8]", xPL_CONFIG_MANDATORY, true, "zones", 8, nullptr},
      {"zero[0]", xPL_CONFIG_OPTIONAL, true, "zero", 1, nullptr},
      {"negative[-4]", xPL_CONFIG_OPTIONAL, true, "negative", 1, nullptr},
      {"nodigits[]", xPL_CONFIG_OPTIONAL, true, "nodigits", 1, nullptr},
      {"blank[ +7]tail", xPL_CONFIG_RECONF, true, "blank", 7, nullptr},
      {"huge[99999999999999]", xPL_CONFIG_OPTIONAL, true, "huge", INT_MAX, nullptr},
      {"open[3", xPL_CONFIG_OPTIONAL, false, nullptr, 0, "CONFIG:: Bad defintion for config=open[3[3 -- item ignored"},
      {"letters[x]", xPL_CONFIG_OPTIONAL, false, nullptr, 0,
       "CONFIG:: Bad defintion for config=letters[x][x] -- item ignored"},
      {"zones[2]", xPL_CONFIG_OPTIONAL, false, nullptr, 0, "CONFIG:: Unable to define configurable zones[2] -- item ignored"},
  };
  // The file does not exist, so the service starts with nothing declared.
  xPL_ServicePtr service = create("acme", "defs", dir_.file("none.cfg"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Counts are compared with the count before each case; the cases run in order, and "zones[2]"
    // is refused because "zones[8]" was declared earlier.
    const int countBefore = service->configCount;
    xpltest::StderrCapture capture;
    // The cases show the rules: built-in names (filter, group, newconf, interval, any letter case)
    // succeed without declaring; a missing or empty bracket, zero or a negative count gives 1
    // slot; a blank and "+" before digits are accepted and text after "]" ignored; an overlong
    // count becomes INT_MAX.
    EXPECT_EQ(xpl::parseConfigDefinition(service, c.text, c.type), c.result ? TRUE : FALSE);
    capture.stop();
    if (c.errorLine != nullptr) {
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.errorLine});
    } else {
      EXPECT_TRUE(capture.messages().empty());
    }
    if (c.declared == nullptr) {
      EXPECT_EQ(service->configCount, countBefore);
    } else {
      ASSERT_EQ(service->configCount, countBefore + 1);
      // The new item is the one appended at the end of configList.
      const xPL_ServiceConfigurable& item = service->configList[countBefore];
      EXPECT_STREQ(item.itemName, c.declared);
      EXPECT_EQ(static_cast<int>(item.itemType), c.type);
      EXPECT_EQ(item.maxValueCount, c.maxValues);
    }
  }
}

// --- Round trip ----------------------------------------------------------------------

TEST_F(ConfigFile, WrittenFileRestoresAFreshService) {
  // The writer sets everything, including values with "=" and empty ones, then a fresh service
  // reads it back.
  const std::string path = dir_.file("trip.cfg");
  xPL_ServicePtr writer = create("acme", "trip", path);
  ASSERT_TRUE(xPL_addServiceConfigurable(writer, "appname", xPL_CONFIG_OPTIONAL, 1));
  ASSERT_TRUE(xPL_addServiceConfigurable(writer, "zones", xPL_CONFIG_MANDATORY, 4));
  ASSERT_TRUE(xPL_addServiceConfigurable(writer, "mode", xPL_CONFIG_RECONF, 1));
  installFromNetwork(writer, {{"newconf", "den"},
                              {"interval", "7"},
                              {"filter", "xpl-cmnd.*.*.*.osd.basic"},
                              {"filter", "XPL-STAT.acme.lamp.*.*.*"},
                              {"group", "xpl-group.lights"},
                              {"group", "xpl-group.all"},
                              {"zones", "a"},
                              {"zones", "b=c"},
                              {"zones", ""},
                              {"appname", "my app"},
                              {"mode", ""}});
  // installFromNetwork saved the file by itself.
  ASSERT_TRUE(xpltest::fileExists(path));
  // Released before reading so the reader shares nothing with the writer.
  release(writer);

  xPL_ServicePtr reader = create("acme", "trip", path);
  EXPECT_TRUE(xPL_isServiceConfigured(reader));
  EXPECT_STREQ(xPL_getServiceInstanceID(reader), "den");
  // The file holds 7 minutes, so 7 × 60 = 420 seconds.
  EXPECT_EQ(xPL_getHeartbeatInterval(reader), 420);
  ASSERT_EQ(reader->filterCount, 2);
  for (int i = 0; i < 2; ++i) {
    String text = xpl::formatFilter(&reader->messageFilterList[i]);
    // The upper-case filter comes back in lower case.
    EXPECT_STREQ(text, i == 0 ? "xpl-cmnd.*.*.*.osd.basic" : "xpl-stat.acme.lamp.*.*.*");
    xPL_FreeStr(text);
  }
  ASSERT_EQ(reader->groupCount, 2);
  EXPECT_STREQ(reader->groupList[0], "xpl-group.lights");
  EXPECT_STREQ(reader->groupList[1], "xpl-group.all");
  // The three items come back from the file's own definitions, in declaration order.
  ASSERT_EQ(reader->configCount, 3);
  EXPECT_EQ(reader->configList[1].itemType, xPL_CONFIG_MANDATORY);
  EXPECT_EQ(reader->configList[1].maxValueCount, 4);
  EXPECT_EQ(reader->configList[2].itemType, xPL_CONFIG_RECONF);
  // "b=c" survives because the reader splits at the first "=" only.
  EXPECT_EQ(values(reader, "zones"), (std::vector<std::string>{"a", "b=c", ""}));
  EXPECT_EQ(values(reader, "appname"), std::vector<std::string>{"my app"});
  EXPECT_EQ(values(reader, "mode"), std::vector<std::string>{""});
  // Loading does not rewrite the file.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"trip.cfg"});
}

// An item added in a later version, saved only once set: a file written
// before it existed stays byte for byte what it was (so a reload finds
// nothing to apply) until the item gets a value, and goes back when the
// value is cleared.
TEST_F(ConfigFile, ItemSavedOnlyOnceSetLeavesAnOlderFileAsItWas) {
  const std::string path = dir_.file("later.cfg");
  // Declares only what is missing: a service that read the file already has these items, and
  // declaring one again would be refused.
  auto declareOld = [](xPL_ServicePtr service) {
    for (const char* name : {"appname", "password"})
      if (xPL_findServiceConfigurable(service, name) == nullptr) {
        ASSERT_TRUE(xPL_addServiceConfigurable(service, name, xPL_CONFIG_OPTIONAL, 1));
      }
  };
  xPL_ServicePtr older = create("acme", "later", path);
  declareOld(older);
  // The older service never knew the later items, so this file is the baseline they must not
  // change.
  installFromNetwork(older, {{"newconf", "den"}, {"appname", "app"}, {"password", "pw"}});
  const std::string oldFile = readFile(path);
  release(older);

  // The property is given at declaration, after the file is read: an item
  // the file declared is taken as it stands and gains it.
  auto open = [&](int flags) {
    // No file name at creation, so nothing is read until the explicit load below.
    xPL_ServicePtr service = xPL_createConfigurableService("acme", "later", nullptr);
    services_.push_back(service);
    // Loading the file explicitly also makes it the file that reload and save use, as the checks
    // below show.
    EXPECT_TRUE(xPL_loadServiceConfigFile(service, path.c_str()));
    declareOld(service);
    for (const char* name : {"topic", "TLS"})
      EXPECT_TRUE(xPL_addServiceConfigurableWithFlags(service, name, xPL_CONFIG_OPTIONAL, 1, flags));
    return service;
  };
  xPL_ServicePtr service = open(XPL_CONFIG_SAVED_WHEN_SET);
  // Nothing differs from the file, because the unset items are left out of the comparison.
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNCHANGED);
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  // An explicit save reproduces the old bytes exactly.
  EXPECT_EQ(readFile(path), oldFile);

  // Sent back empty, as a configuration manager sends an unset item: still
  // not set.
  installFromNetwork(service, {{"newconf", "den"}, {"appname", "app"}, {"password", "pw"}, {"topic", ""}, {"tls", ""}});
  EXPECT_EQ(readFile(path), oldFile);
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNCHANGED);

  // Set: its definition follows the older ones, its value the older values;
  // the unset one stays out.
  installFromNetwork(service, {{"newconf", "den"}, {"appname", "app"}, {"password", "pw"}, {"topic", "home/den"}});
  // With "topic" set and "tls" omitted, only "topic" enters the file.
  const std::string withTopic = readFile(path);
  std::string expected = oldFile;
  // The definition goes before the first value line, after the older definitions; the value goes
  // last.
  expected.insert(expected.find("newconf=den"), "option=topic\n");
  expected += "topic=home/den\n";
  EXPECT_EQ(withTopic, expected);
  release(service);

  // Read back by a fresh service, which takes over the item the file
  // declared; cleared again, the file is the old one.
  service = open(XPL_CONFIG_SAVED_WHEN_SET);
  // The file's own "option=topic" declared the item; declaring it again with the property took it
  // over instead of failing.
  EXPECT_EQ(values(service, "topic"), std::vector<std::string>{"home/den"});
  // The item now carries the property given at declaration.
  EXPECT_EQ(xPL_findServiceConfigurable(service, "topic")->itemFlags, XPL_CONFIG_SAVED_WHEN_SET);
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNCHANGED);
  installFromNetwork(service, {{"newconf", "den"}, {"appname", "app"}, {"password", "pw"}});
  // Clearing the value returns the file to the old bytes.
  EXPECT_EQ(readFile(path), oldFile);
  release(service);

  // Declared without the property: the unset items are written with an
  // empty value list.
  service = open(0);
  // Declared with no property, both unset items are written, each with a definition line and no
  // values.
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  EXPECT_NE(readFile(path).find("option=topic\n"), std::string::npos);
  EXPECT_NE(readFile(path).find("option=TLS\n"), std::string::npos);

  // Refused: no service, no name, a property this library does not know.
  EXPECT_FALSE(xPL_addServiceConfigurableWithFlags(nullptr, "topic", xPL_CONFIG_OPTIONAL, 1, 0));
  EXPECT_FALSE(xPL_addServiceConfigurableWithFlags(service, nullptr, xPL_CONFIG_OPTIONAL, 1, 0));
  // 4 is a property this library does not know, so the whole declaration is refused.
  EXPECT_FALSE(xPL_addServiceConfigurableWithFlags(service, "other", xPL_CONFIG_OPTIONAL, 1, 4));
  EXPECT_EQ(xPL_findServiceConfigurable(service, "other"), nullptr);
}

TEST_F(ConfigFile, IntervalReadsBackInWholeMinutes) {
  const std::string path = dir_.file("minutes.cfg");
  xPL_ServicePtr writer = create("acme", "minutes", path);
  // 90 seconds is not a whole number of minutes.
  xPL_setHeartbeatInterval(writer, 90);
  ASSERT_TRUE(xpl::saveServiceConfig(writer));
  release(writer);
  xPL_ServicePtr reader = create("acme", "minutes", path);
  // Written as 1 minute and read back as 60 seconds, not 90.
  EXPECT_EQ(xPL_getHeartbeatInterval(reader), 60);
}

// A file that holds an unusable identity or interval (written by hand, or by
// an older version) still loads: the bad value is ignored with an error
// line, everything else in the file is installed.
TEST_F(ConfigFile, UnusableValuesInTheFileAreIgnoredAndTheRestLoads) {
  const std::string path = dir_.file("poisoned.cfg");
  // A newconf of 1420 characters and an interval of 3000 are both refused; the other lines still
  // load.
  ASSERT_TRUE(writeFile(path, "[acme-poison]\noption=appname\nnewconf=" + std::string(1420, 'x') +
                                  "\ninterval=3000\nappname=kept\ngroup=xpl-group.hall\n"));
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = create("acme", "poison", path);
  capture.stop();
  EXPECT_EQ(capture.countContaining("CONFIG:: Refused newconf=xxxxxxxx"), 1) << capture.text();
  EXPECT_EQ(capture.countContaining("CONFIG:: Refused interval=3000"), 1) << capture.text();
  // Exactly the two refusals are reported, nothing else.
  EXPECT_EQ(capture.messages().size(), 2u) << capture.text();
  EXPECT_TRUE(xPL_isServiceConfigured(service));
  // The refused newconf leaves the service with a 16-character instance ID of its own.
  EXPECT_EQ(std::string(xPL_getServiceInstanceID(service)).size(), 16u) << "its own fairly unique ID";
  // The refused interval leaves the 300-second default.
  EXPECT_EQ(xPL_getHeartbeatInterval(service), 300);
  EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"kept"});
  ASSERT_EQ(service->groupCount, 1);
  // The group line after the refused values is still installed.
  EXPECT_STREQ(service->groupList[0], "xpl-group.hall");
}

}  // namespace
