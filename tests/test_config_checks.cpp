// An application's checks of its configurable items (asked before an
// installation clears, installs or writes anything), failed saves said and
// tried again, and temporaries that belong to one writer.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "xPL_priv.h"

namespace {

// Every byte this process writes to a descriptor other than 0-2 while
// recording is on: what the library puts in the file or in a temporary.
bool recordingWrites = false;
std::string writtenBytes;

}  // namespace

// Forwarding write: the library's file writes go through it.  The test binary
// is its own process; nothing else sees this wrapper.
extern "C" ssize_t write(int fd, const void* data, std::size_t length) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (recordingWrites && fd > 2) writtenBytes.append(static_cast<const char*>(data), length);
  return next(fd, data, length);
}

namespace {

using xpltest::readFile;
using xpltest::writeFile;

struct CheckCall {
  std::string item;
  std::vector<std::string> values;
  xPL_ConfigSource source;
};

// What a check was asked, and which values it refuses.
struct CheckLog {
  std::vector<CheckCall> calls;
};

std::vector<std::string> listOf(const char* const* values, int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.emplace_back(values[i] == nullptr ? "<null>" : values[i]);
  return list;
}

// Refuses the first value starting with "bad".
int refuseBad(xPL_ServicePtr, const char* item, const char* const* values, int count, xPL_ConfigSource source,
              xPL_ObjectPtr user) {
  static_cast<CheckLog*>(user)->calls.push_back({item, listOf(values, count), source});
  for (int i = 0; i < count; ++i)
    if (values[i] != nullptr && std::strncmp(values[i], "bad", 3) == 0) return i;
  return -1;
}

// Refuses any non-empty list as a whole (an answer past the list).
int refuseWholeList(xPL_ServicePtr, const char* item, const char* const* values, int count,
                    xPL_ConfigSource source, xPL_ObjectPtr user) {
  static_cast<CheckLog*>(user)->calls.push_back({item, listOf(values, count), source});
  return count == 0 ? -1 : count;
}

// Refuses the first entry of any non-empty list, however often asked.
int refuseFirst(xPL_ServicePtr, const char* item, const char* const* values, int count, xPL_ConfigSource source,
                xPL_ObjectPtr user) {
  static_cast<CheckLog*>(user)->calls.push_back({item, listOf(values, count), source});
  return count == 0 ? -1 : 0;
}

using Pairs = std::vector<std::pair<const char*, const char*>>;

class ConfigChecks : public testing::Test {
 protected:
  void TearDown() override {
    recordingWrites = false;
    if (service_ != nullptr) xPL_releaseService(service_);
    EXPECT_EQ(xPL_getServiceCount(), 0);
  }

  // A service with appname and host[4], `check` on host, bound to `path`
  // and loaded from it.
  void createService(const std::string& path, xPL_ConfigurableItemCheck check = refuseBad, int hostFlags = 0) {
    service_ = xPL_createConfigurableService("acme", "checked", nullptr);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(xPL_setConfigurableItemCheck(service_, "HOST", check, &log_));  // any letter case
    ASSERT_TRUE(xPL_loadServiceConfigFile(service_, path.c_str()));
    if (xPL_findServiceConfigurable(service_, "appname") == nullptr) {
      ASSERT_TRUE(xPL_addServiceConfigurable(service_, "appname", xPL_CONFIG_OPTIONAL, 1));
    }
    ASSERT_TRUE(xPL_addServiceConfigurableWithFlags(service_, "host", xPL_CONFIG_OPTIONAL, 4, hostFlags));
  }

  void installFromNetwork(const Pairs& items) {
    xPL_NameValueListPtr list = xPL_newNamedValueList();
    for (const auto& [name, value] : items) xPL_addNamedValue(list, name, value);
    xpl::installNewConfig(service_, list, FALSE);
    xPL_freeNamedValueList(list);
  }

  std::vector<std::string> values(const char* item) const {
    std::vector<std::string> out;
    for (int i = 0; i < xPL_getServiceConfigValueCount(service_, item); ++i)
      out.emplace_back(xPL_getServiceConfigValueAt(service_, item, i));
    return out;
  }

  xpltest::TempDir dir_;
  xPL_ServicePtr service_ = nullptr;
  CheckLog log_;
};

// A refused list from the network: the item keeps its values, the rest of
// the response applies, and no byte of the refused value is written to the
// file or to any temporary.
TEST_F(ConfigChecks, NetworkRefusalKeepsTheItemAndWritesNothingOfIt) {
  struct Case {
    const char* label;
    Pairs response;
    std::vector<std::string> checked;  // the list the check is shown
    std::vector<std::string> hosts;    // the hosts afterwards
  } cases[] = {
      {"a bad value among good ones", {{"appname", "two"}, {"host", "h3"}, {"host", "bad:99999"}},
       {"h3", "bad:99999"}, {"h1", "h2"}},
      {"a bad value alone", {{"appname", "two"}, {"host", "bad"}}, {"bad"}, {"h1", "h2"}},
      {"good values", {{"appname", "two"}, {"Host", "h3"}}, {"h3"}, {"h3"}},
      {"item absent: an empty list", {{"appname", "two"}}, {}, {}},
      {"beyond the maximum: not shown", {{"appname", "two"}, {"host", "a"}, {"host", "b"}, {"host", "c"},
                                         {"host", "d"}, {"host", "bad"}}, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
  };
  const std::string path = dir_.file("checked.cfg");
  ASSERT_NO_FATAL_FAILURE(createService(path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    installFromNetwork({{"appname", "one"}, {"host", "h1"}, {"host", "h2"}});
    ASSERT_EQ(values("host"), (std::vector<std::string>{"h1", "h2"}));
    log_.calls.clear();
    writtenBytes.clear();
    recordingWrites = true;
    installFromNetwork(c.response);
    recordingWrites = false;

    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0].item, "host");
    EXPECT_EQ(log_.calls[0].values, c.checked);
    EXPECT_EQ(log_.calls[0].source, xPL_CONFIG_FROM_NETWORK);
    EXPECT_EQ(values("host"), c.hosts);
    EXPECT_EQ(values("appname"), std::vector<std::string>{"two"});
    EXPECT_FALSE(writtenBytes.empty()) << "the accepted part is saved";
    EXPECT_EQ(writtenBytes.find("bad"), std::string::npos) << writtenBytes;
    const std::string file = readFile(path);
    EXPECT_NE(file.find("\nappname=two\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("bad"), std::string::npos) << file;
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"checked.cfg"});
  }
}

// At start-up a refused entry of the file is dropped alone; the check is
// asked again about the rest; reading writes nothing.
TEST_F(ConfigChecks, FileRefusalDropsOnlyTheRefusedEntries) {
  struct Case {
    const char* label;
    xPL_ConfigurableItemCheck check;
    std::vector<std::string> fileHosts;
    std::vector<std::string> hosts;
    std::size_t calls;
  } cases[] = {
      {"good then bad", refuseBad, {"127.0.0.1:23111", "bad:99999"}, {"127.0.0.1:23111"}, 2},
      {"bad, good, bad", refuseBad, {"bad1", "good", "bad2"}, {"good"}, 3},
      {"all bad", refuseBad, {"bad1", "bad2"}, {}, 3},
      {"all good", refuseBad, {"a", "b"}, {"a", "b"}, 1},
      {"whole list refused", refuseWholeList, {"a", "b"}, {}, 1},
      {"first refused each time", refuseFirst, {"a", "b", "c"}, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("start.cfg");
    std::string content = "[acme-checked]\noption=appname\noption=host[4]\nappname=kept\n";
    for (const std::string& host : c.fileHosts) content += "host=" + host + "\n";
    ASSERT_TRUE(writeFile(path, content));
    log_.calls.clear();
    writtenBytes.clear();
    recordingWrites = true;
    ASSERT_NO_FATAL_FAILURE(createService(path, c.check));
    recordingWrites = false;

    EXPECT_TRUE(xPL_isServiceConfigured(service_));
    EXPECT_EQ(values("host"), c.hosts);
    EXPECT_EQ(values("appname"), std::vector<std::string>{"kept"});
    ASSERT_EQ(log_.calls.size(), c.calls);
    EXPECT_EQ(log_.calls[0].values, c.fileHosts);
    for (const CheckCall& call : log_.calls) EXPECT_EQ(call.source, xPL_CONFIG_FROM_FILE);
    EXPECT_EQ(writtenBytes, "");
    EXPECT_EQ(readFile(path), content);
    xPL_releaseService(service_);
    service_ = nullptr;
  }
}

TEST_F(ConfigChecks, RegisteringReplacesAndNullRemoves) {
  const std::string path = dir_.file("reg.cfg");
  ASSERT_NO_FATAL_FAILURE(createService(path));
  CheckLog other;
  ASSERT_TRUE(xPL_setConfigurableItemCheck(service_, "host", refuseWholeList, &other));
  installFromNetwork({{"host", "bad"}, {"host", "x"}});
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(other.calls.size(), 1u);
  EXPECT_TRUE(values("host").empty());

  ASSERT_TRUE(xPL_setConfigurableItemCheck(service_, "Host", nullptr, nullptr));
  EXPECT_EQ(service_->itemCheckCount, 0);
  installFromNetwork({{"host", "bad"}});
  EXPECT_EQ(other.calls.size(), 1u);
  EXPECT_EQ(values("host"), std::vector<std::string>{"bad"});

  EXPECT_FALSE(xPL_setConfigurableItemCheck(nullptr, "host", refuseBad, nullptr));
  EXPECT_FALSE(xPL_setConfigurableItemCheck(service_, nullptr, refuseBad, nullptr));
  // The service is bound to its file and configured: a second load is refused.
  EXPECT_FALSE(xPL_loadServiceConfigFile(service_, path.c_str()));
}

// --- Failed saves ------------------------------------------------------------

// A directory that a test makes read-only and writable again.  As root the
// permission bits do not stop writes, so it is a tmpfs remounted read-only,
// in a mount namespace of this process's own; otherwise its mode bits.
class SwitchableDir {
 public:
  explicit SwitchableDir(std::string path) : path_(std::move(path)) {}
  ~SwitchableDir() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    ::chmod(path_.c_str(), 0700);
  }

  // Empty when ready, else why not.
  std::string prepare() {
    if (::geteuid() != 0) return "";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + std::strerror(errno);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0700,size=1m") != 0)
      return std::string("tmpfs: ") + std::strerror(errno);
    mounted_ = true;
    return "";
  }
  bool setReadOnly(bool readOnly) {
    if (mounted_)
      return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    return ::chmod(path_.c_str(), readOnly ? 0500 : 0700) == 0;
  }
  // The open failure the library meets in the read-only directory.
  std::string openFailure() const { return mounted_ ? "Read-only file system (30)" : "Permission denied (13)"; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(ConfigChecks, ReadOnlyDirectoryIsAnErrorLineAndTheSaveIsRetriedUntilItWorks) {
  const std::string stateDir = dir_.file("state");
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  SwitchableDir switchable(stateDir);
  if (const std::string why = switchable.prepare(); !why.empty()) GTEST_SKIP() << why;
  const std::string path = stateDir + "/device.cfg";
  ASSERT_NO_FATAL_FAILURE(createService(path));
  installFromNetwork({{"appname", "old"}});
  const std::string oldFile = readFile(path);
  ASSERT_NE(oldFile.find("appname=old"), std::string::npos);

  xpltest::TestClock clock;
  clock.freeze();
  ASSERT_TRUE(switchable.setReadOnly(true));
  xpltest::StderrCapture capture;
  installFromNetwork({{"appname", "new"}});
  const std::string openLine = "CONFIG:: File " + path + " could not be opened/created -- " + switchable.openFailure();
  const std::string pendingLine = "CONFIG:: The configuration in use is not in " + path +
                                  " -- it stays in use; saving again at each change and once a minute";
  EXPECT_TRUE(capture.hasMessage(openLine)) << capture.text();
  EXPECT_TRUE(capture.hasMessage(pendingLine)) << capture.text();
  EXPECT_NE(capture.text().find("ERROR: " + openLine), std::string::npos) << "an error line, not a debug line";
  EXPECT_TRUE(service_->configSavePending);
  EXPECT_EQ(values("appname"), std::vector<std::string>{"new"});  // in memory
  EXPECT_EQ(readFile(path), oldFile);

  // Each change tries again, said each time; the pending line once.
  installFromNetwork({{"appname", "newer"}});
  EXPECT_EQ(capture.countContaining(openLine), 2) << capture.text();
  EXPECT_EQ(capture.countContaining(pendingLine), 1) << capture.text();

  // Writable again: nothing before the minute is up, then the loop saves.
  ASSERT_TRUE(switchable.setReadOnly(false));
  clock.advance(std::chrono::seconds(59));
  xpl::resetTickGates();
  xpl::doTimeouts();
  EXPECT_EQ(readFile(path), oldFile);
  EXPECT_TRUE(service_->configSavePending);
  clock.advance(std::chrono::seconds(1));
  xpl::resetTickGates();
  xpl::doTimeouts();
  capture.stop();
  EXPECT_FALSE(service_->configSavePending);
  EXPECT_NE(readFile(path).find("\nappname=newer\n"), std::string::npos) << readFile(path);
  EXPECT_EQ(capture.countContaining(openLine), 2) << capture.text();
}

// While a save fails the file is older than the settings in use: SIGHUP's
// reload keeps those (it does not take the stale file over them) and says
// so; once the directory is writable again the reload saves them instead.
TEST_F(ConfigChecks, ReloadWhileASaveFailsKeepsTheSettingsInUse) {
  const std::string stateDir = dir_.file("state");
  ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
  SwitchableDir switchable(stateDir);
  if (const std::string why = switchable.prepare(); !why.empty()) GTEST_SKIP() << why;
  const std::string path = stateDir + "/device.cfg";
  ASSERT_NO_FATAL_FAILURE(createService(path));
  installFromNetwork({{"appname", "old"}, {"host", "old-host"}});
  const std::string oldFile = readFile(path);

  ASSERT_TRUE(switchable.setReadOnly(true));
  xpltest::StderrCapture capture;
  installFromNetwork({{"appname", "new"}, {"host", "new-host"}});
  ASSERT_TRUE(service_->configSavePending);
  EXPECT_EQ(xPL_reloadServiceConfig(service_), XPL_RELOAD_SAVE_PENDING);
  EXPECT_EQ(values("appname"), std::vector<std::string>{"new"});
  EXPECT_EQ(values("host"), std::vector<std::string>{"new-host"});
  EXPECT_EQ(readFile(path), oldFile);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("CONFIG:: The configuration in use is not yet in " + path +
                                 " -- the file is not re-read until it is saved"))
      << capture.text();

  ASSERT_TRUE(switchable.setReadOnly(false));
  EXPECT_EQ(xPL_reloadServiceConfig(service_), XPL_RELOAD_SAVED);
  EXPECT_FALSE(service_->configSavePending);
  EXPECT_EQ(values("appname"), std::vector<std::string>{"new"});
  EXPECT_NE(readFile(path).find("\nappname=new\n"), std::string::npos) << readFile(path);
}

// A secret item: config.current's placeholder sent back keeps the value in
// use at that place (the check sees the real values), anything else
// replaces it, and a placeholder with no value behind it is no value.
TEST_F(ConfigChecks, APlaceholderSentBackKeepsTheSecretValue) {
  ASSERT_NO_FATAL_FAILURE(createService(dir_.file("secret.cfg"), refuseBad, XPL_CONFIG_SECRET));
  const std::string placeholder = XPL_SECRET_PLACEHOLDER;
  struct Case {
    const char* what;
    Pairs response;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"echoed", {{"host", placeholder.c_str()}, {"host", placeholder.c_str()}}, {"h1", "h2"}},
      {"second changed", {{"host", placeholder.c_str()}, {"host", "h3"}}, {"h1", "h3"}},
      {"one more than there are", {{"host", placeholder.c_str()}, {"host", placeholder.c_str()},
                                   {"host", placeholder.c_str()}}, {"h1", "h2"}},
      {"all new", {{"host", "h4"}}, {"h4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installFromNetwork({{"host", "h1"}, {"host", "h2"}});
    log_.calls.clear();
    installFromNetwork(c.response);
    EXPECT_EQ(values("host"), c.hosts);
    ASSERT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(log_.calls[0].values, c.hosts);
    EXPECT_EQ(readFile(dir_.file("secret.cfg")).find(placeholder), std::string::npos);
  }
  // Declared again without the property: the placeholder is a value like
  // any other.
  ASSERT_TRUE(xPL_removeServiceConfigurable(service_, "host"));
  ASSERT_TRUE(xPL_addServiceConfigurable(service_, "host", xPL_CONFIG_OPTIONAL, 4));
  installFromNetwork({{"host", placeholder.c_str()}});
  EXPECT_EQ(values("host"), std::vector<std::string>{placeholder});
}

// Two processes saving one file: each has its own temporary, so neither
// removes the other's between its write and its rename.
TEST_F(ConfigChecks, TwoWritersOfOneFileNeverFailEachOther) {
  constexpr int kSaves = 100;
  const std::string path = dir_.file("shared.cfg");
  ASSERT_NO_FATAL_FAILURE(createService(path));
  const auto saveMany = [this](const char* name) {
    int failures = 0;
    for (int i = 0; i < kSaves; ++i) {
      // A different text each time, so that every save writes.
      xPL_setServiceConfigValue(service_, "appname", (std::string(name) + std::to_string(i)).c_str());
      if (!xpl::saveServiceConfig(service_)) ++failures;
    }
    return failures;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(2);  // the parent reports; the child's failure lines are counted only
    ::_exit(std::min(saveMany("child"), 100));
  }
  xpltest::StderrCapture capture;
  const int parentFailures = saveMany("parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  capture.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(parentFailures, 0) << capture.text();
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saves of the other writer that failed";
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"shared.cfg"});
}

// Reading the file removes temporaries no live writer owns: the fixed name
// of older versions, and those of processes that are gone.
TEST_F(ConfigChecks, LoadingRemovesTemporariesOfWritersThatAreGone) {
  const std::string path = dir_.file("left.cfg");
  ASSERT_TRUE(writeFile(path, "[acme-checked]\noption=appname\nappname=x\n"));
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string live = "left.cfg.tmp." + std::to_string(::getppid());
  for (const std::string& name : {std::string("left.cfg.tmp"), "left.cfg.tmp." + std::to_string(gone), live,
                                  std::string("left.cfg.tmp.x1"), std::string("left.cfg.tmp.")})
    ASSERT_TRUE(writeFile(dir_.file(name), "partial"));
  ASSERT_NO_FATAL_FAILURE(createService(path));
  EXPECT_EQ(values("appname"), std::vector<std::string>{"x"});
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"left.cfg", "left.cfg.tmp.", live, "left.cfg.tmp.x1"}));
}

}  // namespace
