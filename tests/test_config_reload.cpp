// xPL_reloadServiceConfig: the settings file read again on request (the
// daemon's SIGHUP), applied only when it differs from what is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "capture.h"
#include "temp_dir.h"
#include "xPL_priv.h"

namespace {

std::vector<std::string> values(xPL_ServicePtr service, const char* itemName) {
  std::vector<std::string> out;
  for (int i = 0; i < xPL_getServiceConfigValueCount(service, itemName); ++i) {
    String value = xPL_getServiceConfigValueAt(service, itemName, i);
    out.push_back(value == nullptr ? "<null>" : value);
  }
  return out;
}

TEST(ConfigReload, AppliesOnlyAChangedReadableFile) {
  xpltest::TempDir dir;
  const std::string path = dir.file("device.xml");
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "reload", path.c_str());
  ASSERT_NE(service, nullptr);
  xPL_addServiceConfigurable(service, "host", xPL_CONFIG_OPTIONAL, 4);
  xPL_addServiceConfigurable(service, "appname", xPL_CONFIG_OPTIONAL, 1);
  xPL_setServiceConfigValue(service, "appname", "one");
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  const std::string saved = xpltest::readFile(path);

  // The file holds what is installed: nothing to do, nothing written.
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNCHANGED);
  EXPECT_EQ(xpltest::readFile(path), saved);

  // Edited: its values are installed (items it lacks are cleared, as by a
  // config.response), definitions in it are ignored, and it is saved again
  // in the writer's own form.
  std::string edited = saved;
  edited.replace(edited.find("appname=one"), 11, "appname=two\nhost=desk\nhost=laptop:1234\noption=extra");
  ASSERT_TRUE(xpltest::writeFile(path, edited));
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_APPLIED);
  EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"two"});
  EXPECT_EQ(values(service, "host"), (std::vector<std::string>{"desk", "laptop:1234"}));
  EXPECT_EQ(xPL_findServiceConfigurable(service, "extra"), nullptr);
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNCHANGED);

  // Not this device's settings (an edit gone wrong): nothing changes,
  // the file is left to its author.
  struct Case {
    const char* what;
    const char* content;
  };
  for (const Case& c : {Case{"another device's", "[acme-other]\nappname=three\n"},
                        Case{"no header", "appname=three\n"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(xpltest::writeFile(path, c.content));
    xpltest::StderrCapture capture;
    EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_NOT_THIS_DEVICE);
    EXPECT_NE(capture.stop(), "");  // an error line says why
    EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"two"});
    EXPECT_EQ(xpltest::readFile(path), c.content);
  }

  // Gone or unreadable: the next start would forget the settings in use,
  // so they are written back (never read through a FIFO, which would hold
  // the caller for ever, nor through a link).
  ASSERT_TRUE(xpl::saveServiceConfig(service));
  const std::string inUse = xpltest::readFile(path);
  const std::string elsewhere = dir.file("elsewhere.xml");
  ASSERT_TRUE(xpltest::writeFile(elsewhere, "[acme-reload]\nappname=linked\n"));
  struct Damage {
    const char* what;
    int (*make)(const char* path, const char* other);
  };
  const Damage damages[] = {
      {"gone", [](const char*, const char*) { return 0; }},
      {"a FIFO", [](const char* at, const char*) { return ::mkfifo(at, 0600); }},
      {"a link", [](const char* at, const char* other) { return ::symlink(other, at); }},
      {"empty", [](const char* at, const char*) { return xpltest::writeFile(at, "") ? 0 : -1; }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(d.make(path.c_str(), elsewhere.c_str()), 0) << std::strerror(errno);
    xpltest::StderrCapture capture;
    ::alarm(30);  // a reload held in open or read ends the test instead of hanging it
    EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_WRITTEN_BACK);
    ::alarm(0);
    EXPECT_NE(capture.stop().find("writing the configuration in use to it"), std::string::npos);
    EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"two"});
    struct stat info{};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(xpltest::readFile(path), inUse);
  }
  EXPECT_EQ(xpltest::readFile(elsewhere), "[acme-reload]\nappname=linked\n");

  xpl::setServiceConfigFile(service, nullptr);
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_NO_FILE);
  EXPECT_EQ(xPL_reloadServiceConfig(nullptr), XPL_RELOAD_NO_FILE);
  xPL_releaseService(service);
}

// A service never configured has nothing to write back: a missing file
// stays missing, a FIFO is refused (at load and at reload) without waiting.
TEST(ConfigReload, AnUnconfiguredServiceWritesNothingAndNeverWaits) {
  xpltest::TempDir dir;
  const std::string path = dir.file("device.xml");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  xpltest::StderrCapture capture;
  ::alarm(30);
  xPL_ServicePtr service = xPL_createConfigurableService("acme", "reload", path.c_str());
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(xPL_isServiceConfigured(service));
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_UNREADABLE);
  ::alarm(0);
  const std::string said = capture.stop();
  const std::string refusal = "Config file " + path + " is not a regular file -- config not loaded";
  std::size_t count = 0;
  for (std::size_t at = 0; (at = said.find(refusal, at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << said;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(xPL_reloadServiceConfig(service), XPL_RELOAD_MISSING);
  EXPECT_FALSE(xpltest::fileExists(path));
  xPL_releaseService(service);
}

}  // namespace
