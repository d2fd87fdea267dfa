// Installing a configuration without the network: values cleared first,
// definitions only from the file, instance ID, interval, filters, groups,
// the file written only for network installs, config-changed listeners only
// for an enabled service and only after the installation flag is down.
// Installations that restart an enabled service send heartbeats and are
// tested in test_net_config.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "capture.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "xPL_priv.h"

namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

class Install : public testing::Test {
 protected:
  void SetUp() override {
    service_ = xPL_createConfigurableService("acme", "install", path_.c_str());
    ASSERT_NE(service_, nullptr);
    xPL_setServiceInstanceID(service_, "den");
  }
  void TearDown() override {
    xPL_setDebugging(FALSE);
    service_->serviceEnabled = FALSE;  // only ever poked, never enabled for real
    xPL_releaseService(service_);
    EXPECT_EQ(xPL_getServiceCount(), 0);
  }

  // Each install's refusal lines are written (the once-a-minute gate of
  // refusals from the network has its own test).
  void install(const Pairs& items, Bool allowDefinitions = FALSE) {
    xpl::resetRefusalLineGates();
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    for (const auto& [name, value] : items) xPL_addNamedValue(list, name, value);
    xpl::installNewConfig(service_, list, allowDefinitions);
    xPL_freeNamedValueList(list);
  }

  std::vector<std::string> values(const char* itemName) const {
    std::vector<std::string> out;
    for (int i = 0; i < xPL_getServiceConfigValueCount(service_, itemName); ++i)
      out.push_back(xPL_getServiceConfigValueAt(service_, itemName, i));
    return out;
  }

  std::vector<std::string> filters() const {
    std::vector<std::string> out;
    for (int i = 0; i < service_->filterCount; ++i) {
      String text = xpl::formatFilter(&service_->messageFilterList[i]);
      out.push_back(text);
      xPL_FreeStr(text);
    }
    return out;
  }

  std::vector<std::string> groups() const {
    return std::vector<std::string>(service_->groupList, service_->groupList + service_->groupCount);
  }

  xpltest::TempDir dir_;
  std::string path_ = dir_.file("install.cfg");
  xPL_ServicePtr service_ = nullptr;
};

TEST_F(Install, AllValuesAreClearedFirstAndTheServiceIsConfigured) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "kept", xPL_CONFIG_OPTIONAL, 3));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "unmentioned", xPL_CONFIG_OPTIONAL, 1));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "kept", "old1"));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "kept", "old2"));
  ASSERT_TRUE(xPL_addServiceConfigValue(service_, "unmentioned", "old"));
  install({{"KEPT", "new"}, {"kept", ""}});
  EXPECT_EQ(values("kept"), (std::vector<std::string>{"new", ""}));
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "unmentioned"), 0);
  EXPECT_TRUE(xPL_isServiceConfigured(service_));
}

TEST_F(Install, NetworkPairsDefineNothingAndUnknownItemsAreDropped) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "single", xPL_CONFIG_OPTIONAL, 1));
  xPL_setDebugging(TRUE);
  xpltest::StderrCapture capture;
  install({{"option", "fresh"}, {"config", "other[3]"}, {"Reconf", "third"}, {"fresh", "x"},
           {"single", "1"}, {"single", "2"}});
  capture.stop();
  EXPECT_EQ(service_->configCount, 1);
  EXPECT_EQ(values("single"), std::vector<std::string>{"1"});
  // "fresh" is unknown and "single" is full: two refusals, each announced.
  EXPECT_EQ(capture.countContaining("CONFIG::    UNABLE to add/set that configuration value!"), 2);
  EXPECT_TRUE(capture.hasMessage("CONFIG:: About to update configurable fresh"));
}

TEST_F(Install, FilePairsDefineItemsInOrder) {
  install({{"option", "first[2]"}, {"first", "a"}, {"config", "second"}, {"second", "b"}}, TRUE);
  ASSERT_EQ(service_->configCount, 2);
  EXPECT_EQ(service_->configList[0].maxValueCount, 2);
  EXPECT_EQ(service_->configList[1].itemType, xPL_CONFIG_MANDATORY);
  EXPECT_EQ(values("first"), std::vector<std::string>{"a"});
  EXPECT_EQ(values("second"), std::vector<std::string>{"b"});
}

TEST_F(Install, InstanceIdIsComparedExactly) {
  struct Case {
    Pairs pairs;
    const char* expected;
    int announcements;
  } cases[] = {
      {{{"newconf", "den"}}, "den", 0},
      {{{"newconf", "DEN"}}, "DEN", 1},  // letter case counts
      {{{"newconf", "first"}, {"newconf", "second"}}, "second", 2},
      // An equal later pair does not cancel an earlier change.
      {{{"newconf", "changed"}, {"newconf", "den"}}, "changed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    xPL_setServiceInstanceID(service_, "other");  // identity setters ignore case
    xPL_setServiceInstanceID(service_, "den");
    xPL_setDebugging(TRUE);
    xpltest::StderrCapture capture;
    install(c.pairs);
    capture.stop();
    xPL_setDebugging(FALSE);
    EXPECT_STREQ(xPL_getServiceInstanceID(service_), c.expected);
    EXPECT_EQ(capture.countContaining("CONFIG:: Got new instanceID "), c.announcements);
    if (c.announcements > 0) {
      EXPECT_NE(capture.text().find("CONFIG:: Got new instanceID " + std::string(c.pairs[0].second) +
                                    " for service -- will restart service\n\n"),
                std::string::npos);
    }
    // Not enabled: no restart.
    EXPECT_EQ(capture.countContaining("CONFIG:: Stopping service"), 0);
  }
}

TEST_F(Install, IntervalInMinutes) {
  struct Case {
    Pairs pairs;
    int expectedSeconds;
    int refusals;  // error lines
  } cases[] = {
      {{{"interval", "10"}}, 600, 0},
      {{{"interval", ""}}, 0, 0},
      {{{"interval", "5x"}}, 300, 0},
      {{{"interval", " 12"}}, 720, 0},
      {{{"interval", "5"}}, 300, 0},
      {{{"interval", "2880"}}, 172800, 0},  // the longest the heartbeat setter and a hub take
      {{{"interval", "10"}, {"interval", "5"}}, 300, 0},  // the current value cancels a change
      {{{"interval", "10"}, {"interval", "junk"}}, 600, 0},
      // Beyond what a hub accepts: the device would be dropped for good.
      {{{"interval", "2881"}}, 300, 1},
      {{{"interval", "3000"}}, 300, 1},
      {{{"interval", "-1"}}, 300, 1},
      {{{"interval", "35791395"}}, 300, 1},
      {{{"interval", "99999999999"}}, 300, 1},
      {{{"interval", "10"}, {"interval", "3000"}}, 600, 1},  // a refusal cancels nothing before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs.back().second);
    service_->heartbeatInterval = 300;
    xpltest::StderrCapture capture;
    install(c.pairs);
    capture.stop();
    EXPECT_EQ(xPL_getHeartbeatInterval(service_), c.expectedSeconds);
    EXPECT_EQ(capture.countContaining("CONFIG:: Refused interval="), c.refusals) << capture.text();
  }
}

// A stream of config.responses with an unusable identity or interval (any
// LAN host may send one): one refusal line per item per minute, not one per
// response; each is refused all the same.
TEST_F(Install, AStreamOfRefusedValuesWritesOneLinePerItemAMinute) {
  install({{"newconf", "den"}, {"interval", "5"}});
  xpltest::TestClock clock;
  clock.freeze();
  xpltest::StderrCapture capture;
  const auto fromNetwork = [this](const Pairs& items) {
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    for (const auto& [name, value] : items) xPL_addNamedValue(list, name, value);
    xpl::installNewConfig(service_, list, FALSE);
    xPL_freeNamedValueList(list);
  };
  for (int i = 0; i < 50; ++i) fromNetwork({{"newconf", "bad.name"}, {"interval", "3000"}});
  clock.advance(std::chrono::seconds(59));
  fromNetwork({{"interval", "3000"}});
  clock.advance(std::chrono::seconds(1));
  fromNetwork({{"interval", "3000"}});
  capture.stop();
  EXPECT_EQ(capture.countContaining("CONFIG:: Refused newconf=bad.name"), 1) << capture.text();
  EXPECT_EQ(capture.countContaining("CONFIG:: Refused interval=3000"), 2) << capture.text();
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "den");
  EXPECT_EQ(xPL_getHeartbeatInterval(service_), 300);
}

// A value that would make the device unusable is refused with one error line
// naming it; the identity, the interval and the file stay as they were, and
// the other items of the same configuration still apply.
TEST_F(Install, UnusableIdentityOrIntervalIsRefusedAndTheRestApplies) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "appname", xPL_CONFIG_OPTIONAL, 1));
  install({{"newconf", "den"}, {"interval", "5"}, {"appname", "before"}});
  const std::string fileBefore = xpltest::readFile(path_);
  ASSERT_FALSE(fileBefore.empty());

  const std::string tooLong(1420, 'a');
  struct Case {
    const char* label;
    const char* name;
    std::string value;
    std::string errorLine;
  } cases[] = {
      {"1420 characters", "newconf", tooLong,
       "CONFIG:: Refused newconf=" + std::string(32, 'a') +
           "... -- an instance ID is 1 to 16 letters, digits or '-'; the current value stays"},
      {"17 characters", "newconf", "abcdefghijklmnopq",
       "CONFIG:: Refused newconf=abcdefghijklmnopq -- an instance ID is 1 to 16 letters, digits or '-'; the "
       "current value stays"},
      {"a dot", "newconf", "den.x",
       "CONFIG:: Refused newconf=den.x -- an instance ID is 1 to 16 letters, digits or '-'; the current value "
       "stays"},
      {"a space", "newconf", "my den", "CONFIG:: Refused newconf=my den -- an instance ID is 1 to 16 letters, "
                                       "digits or '-'; the current value stays"},
      {"interval 3000", "interval", "3000",
       "CONFIG:: Refused interval=3000 -- the heartbeat interval is 0 to 2880 minutes; the current value stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    xpltest::StderrCapture capture;
    install({{c.name, c.value.c_str()}, {"appname", c.label}});
    capture.stop();
    EXPECT_EQ(capture.messages().size(), 1u) << capture.text();
    EXPECT_TRUE(capture.hasMessage(c.errorLine)) << capture.text();
    EXPECT_STREQ(xPL_getServiceInstanceID(service_), "den");
    EXPECT_EQ(xPL_getHeartbeatInterval(service_), 300);
    EXPECT_EQ(values("appname"), std::vector<std::string>{c.label}) << "the other items apply";
    const std::string file = xpltest::readFile(path_);
    EXPECT_NE(file.find("\nnewconf=den\ninterval=5\n"), std::string::npos) << file;
  }
  // The longest valid instance ID is taken.
  install({{"newconf", "abcdefghijklmnop"}});
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "abcdefghijklmnop");
}

// A configuration that changes nothing leaves the file alone: no rename (same
// inode), no fsync.
TEST_F(Install, AConfigurationThatChangesNothingRewritesNothing) {
  const auto inodeOf = [this] {
    struct stat info{};
    return ::stat(path_.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  install({{"newconf", "den"}, {"interval", "5"}});
  const ino_t first = inodeOf();
  ASSERT_NE(first, 0u);
  const std::string content = xpltest::readFile(path_);
  install({{"newconf", "den"}, {"interval", "5"}});
  EXPECT_EQ(inodeOf(), first) << "rewritten although nothing changed";
  EXPECT_EQ(xpltest::readFile(path_), content);

  install({{"newconf", "den"}, {"interval", "6"}});
  EXPECT_NE(inodeOf(), first) << "a change is saved";
  EXPECT_NE(xpltest::readFile(path_).find("\ninterval=6\n"), std::string::npos);

  // A file that differs, or is readable by others, is replaced.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  const ino_t readable = inodeOf();
  install({{"newconf", "den"}, {"interval", "6"}});
  EXPECT_NE(inodeOf(), readable);
  struct stat info{};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Install, FirstFilterPairReplacesTheFilters) {
  install({{"filter", "xpl-cmnd.*.*.*.osd.basic"}, {"filter", "xpl-stat.a.b.c.d.e"}});
  EXPECT_EQ(filters(), (std::vector<std::string>{"xpl-cmnd.*.*.*.osd.basic", "xpl-stat.a.b.c.d.e"}));

  install({{"newconf", "den"}});  // no filter pair: kept
  EXPECT_EQ(filters().size(), 2u);

  install({{"filter", "bogus"}, {"filter", "*.x.*.*.*.*"}, {"filter", ""}});
  EXPECT_EQ(filters(), std::vector<std::string>{"*.x.*.*.*.*"});

  install({{"filter", ""}});  // a single empty value clears them all
  EXPECT_FALSE(xPL_isServiceFiltered(service_));

  install({{"filter", "*.1.*.*.*.*"}, {"filter", "*.2.*.*.*.*"}, {"filter", "*.3.*.*.*.*"},
           {"filter", "*.4.*.*.*.*"}, {"filter", "*.5.*.*.*.*"}});
  EXPECT_EQ(service_->filterCount, 5);
  EXPECT_EQ(service_->filterAllocCount, 8);
  EXPECT_EQ(filters()[4], "*.5.*.*.*.*");
}

TEST_F(Install, FirstGroupPairReplacesTheGroups) {
  install({{"group", "xpl-group.a"}, {"GROUP", "xpl-group.b"}, {"group", "xpl-group.a"}});
  EXPECT_EQ(groups(), (std::vector<std::string>{"xpl-group.a", "xpl-group.b", "xpl-group.a"}));

  install({{"interval", "5"}});
  EXPECT_EQ(groups().size(), 3u);

  install({{"group", ""}, {"group", "xpl-group.c"}});
  EXPECT_EQ(groups(), std::vector<std::string>{"xpl-group.c"});

  install({{"group", ""}});
  EXPECT_FALSE(xPL_doesServiceHaveGroups(service_));

  install({{"group", "1"}, {"group", "2"}, {"group", "3"}, {"group", "4"}, {"group", "5"}});
  EXPECT_EQ(service_->groupCount, 5);
  EXPECT_EQ(service_->groupAllocCount, 8);
}

TEST_F(Install, FileIsWrittenOnlyForNetworkInstalls) {
  install({{"newconf", "fromfile"}}, TRUE);
  EXPECT_FALSE(xpltest::fileExists(path_));
  install({{"newconf", "fromnet"}}, FALSE);
  ASSERT_TRUE(xpltest::fileExists(path_));
  EXPECT_NE(xpltest::readFile(path_).find("\nnewconf=fromnet\n"), std::string::npos);
}

// What a config-changed listener sees when it runs.
struct ListenerView {
  int calls = 0;
  bool flagDown = false;
  bool addRefused = false;
  bool configured = false;
  std::string fileText;
  std::string path;
};

void recordChange(xPL_ServicePtr theService, xPL_ObjectPtr userValue) {
  auto* view = static_cast<ListenerView*>(userValue);
  ++view->calls;
  view->flagDown = xpl::isConfigurationBeingInstalled() == FALSE;
  view->addRefused = xPL_addServiceConfigValue(theService, "item", "from listener") == FALSE;
  view->configured = xPL_isServiceConfigured(theService) != FALSE;
  view->fileText = xpltest::readFile(view->path);
}

TEST_F(Install, ListenersRunLastAndOnlyForAnEnabledServiceFromTheNetwork) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "item", xPL_CONFIG_OPTIONAL, 4));
  ListenerView view;
  view.path = path_;
  xPL_addServiceConfigChangedListener(service_, recordChange, &view);

  install({{"item", "disabled"}});  // not enabled: file written, nobody told
  EXPECT_EQ(view.calls, 0);
  EXPECT_TRUE(xpltest::fileExists(path_));

  service_->serviceEnabled = TRUE;  // no instance/interval change: no restart
  install({{"item", "file"}}, TRUE);  // from the file: nobody told
  EXPECT_EQ(view.calls, 0);
  EXPECT_EQ(values("item"), std::vector<std::string>{"file"});  // added while enabled

  install({{"newconf", "den"}, {"interval", "5"}, {"item", "enabled"}});
  EXPECT_EQ(view.calls, 1);
  EXPECT_TRUE(view.flagDown);
  EXPECT_TRUE(view.addRefused);
  EXPECT_TRUE(view.configured);
  EXPECT_NE(view.fileText.find("\nitem=enabled\n"), std::string::npos);
  EXPECT_EQ(values("item"), std::vector<std::string>{"enabled"});
  xPL_removeServiceConfigChangedListener(service_, recordChange);
}

TEST_F(Install, DefinitionsFromTheFileAreRefusedOnAnEnabledService) {
  service_->serviceEnabled = TRUE;
  xpltest::StderrCapture capture;
  install({{"option", "late"}, {"late", "x"}}, TRUE);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("CONFIG:: Unable to define configurable late -- item ignored"));
  EXPECT_EQ(service_->configCount, 0);
}

// A binary pair holds bytes without a terminator; reading it as text would
// run past its block.
void makeBinary(xPL_NameValuePairPtr pair, const char* bytes, int length) {
  pair->isBinary = TRUE;
  pair->binaryLength = length;
  pair->itemValue = static_cast<String>(std::malloc(static_cast<std::size_t>(length)));
  std::memcpy(pair->itemValue, bytes, static_cast<std::size_t>(length));
}

TEST_F(Install, BinaryPairsAreNeverReadAsText) {
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "item", xPL_CONFIG_OPTIONAL, 4));
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  for (const char* name : {"newconf", "interval", "filter", "group", "item", "option"})
    makeBinary(xPL_newNamedValuePair(list, name), "ABCD", 4);
  xpl::installNewConfig(service_, list, TRUE);
  xPL_freeNamedValueList(list);
  EXPECT_STREQ(xPL_getServiceInstanceID(service_), "den");
  EXPECT_EQ(xPL_getHeartbeatInterval(service_), 300);
  EXPECT_EQ(service_->filterCount, 0);
  EXPECT_EQ(service_->groupCount, 0);
  EXPECT_EQ(xPL_getServiceConfigValueCount(service_, "item"), 0);
  EXPECT_EQ(service_->configCount, 1);
}

}  // namespace
