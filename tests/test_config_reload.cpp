// xPL_reloadServiceConfig: the settings file read again on request (the
// daemon's SIGHUP), applied only when it differs from what is installed.
#include <gtest/gtest.h>
#include <unistd.h>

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
  EXPECT_EQ(xPL_reloadServiceConfig(service), 0);
  EXPECT_EQ(xpltest::readFile(path), saved);

  // Edited: its values are installed (items it lacks are cleared, as by a
  // config.response), definitions in it are ignored, and it is saved again
  // in the writer's own form.
  std::string edited = saved;
  edited.replace(edited.find("appname=one"), 11, "appname=two\nhost=desk\nhost=laptop:1234\noption=extra");
  ASSERT_TRUE(xpltest::writeFile(path, edited));
  EXPECT_EQ(xPL_reloadServiceConfig(service), 1);
  EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"two"});
  EXPECT_EQ(values(service, "host"), (std::vector<std::string>{"desk", "laptop:1234"}));
  EXPECT_EQ(xPL_findServiceConfigurable(service, "extra"), nullptr);
  EXPECT_EQ(xPL_reloadServiceConfig(service), 0);

  // Unreadable as this device's file, or gone: -1, nothing changes.
  struct Case {
    const char* what;
    const char* content;  // null: no file
  };
  for (const Case& c : {Case{"another device's", "[acme-other]\nappname=three\n"},
                        Case{"no header", "appname=three\n"}, Case{"gone", nullptr}}) {
    SCOPED_TRACE(c.what);
    if (c.content != nullptr) {
      ASSERT_TRUE(xpltest::writeFile(path, c.content));
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    xpltest::StderrCapture capture;
    EXPECT_EQ(xPL_reloadServiceConfig(service), -1);
    EXPECT_NE(capture.stop(), "");  // an error line says why
    EXPECT_EQ(values(service, "appname"), std::vector<std::string>{"two"});
  }

  xpl::setServiceConfigFile(service, nullptr);
  EXPECT_EQ(xPL_reloadServiceConfig(service), -1);
  EXPECT_EQ(xPL_reloadServiceConfig(nullptr), -1);
  xPL_releaseService(service);
}

}  // namespace
