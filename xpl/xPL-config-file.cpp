// xPL-config-file -- the local configuration file of a configurable
// service: the writer (the whole file formatted from the service, written
// only when its content changed, atomically through a per-writer temporary,
// mode 0600; a failed save is an error line, retried at each change and
// once a minute from the tick), the reader (header check, name=value lines,
// definition lines declaring items) and the public operations that name,
// load, re-read the file or mark an item as saved only once set.
//
// What a configuration is and how it is installed is xPL-config's: a file
// read here is installed through installNewConfig, as a config.response is.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "atomic_file.h"
#include "xPL_priv.h"

namespace xpl {
namespace {

// The reader takes a line in pieces of at most kLineBufferSize - 1 characters.
constexpr int kLineBufferSize = 2048;
// Longest name part of a definition the reader accepts.
constexpr std::size_t kMaxDefinitionNameLength = 127;
// Shortest header the reader accepts: "[v-d]".
constexpr std::size_t kMinHeaderLength = 5;

// ---------------------------------------------------------------------------
// Configuration file writer
// ---------------------------------------------------------------------------

// Monotonic ms at which failed saves are tried again; -1: none pending.
// One time for all services: a failure schedules a round a minute later.
long long saveRetryAtMs = -1;
constexpr long long kSaveRetryMs = 60 * 1000;

void noteSaveResult(xPL_ServicePtr theService, Bool saved) {
  if (saved) {
    if (theService->configSavePending)
      xPL_Debug("CONFIG:: File %s holds the configuration in use again", theService->configFileName);
    theService->configSavePending = FALSE;
    return;
  }
  if (!theService->configSavePending)
    xPL_Error("CONFIG:: The configuration in use is not in %s -- it stays in use; saving again at each change "
              "and once a minute",
              theService->configFileName);
  theService->configSavePending = TRUE;
  saveRetryAtMs = monotonicMs() + kSaveRetryMs;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

// Declared with XPL_CONFIG_SAVED_WHEN_SET.
bool isSavedWhenSet(const xPL_ServiceConfigurable& item) noexcept {
  return (item.itemFlags & XPL_CONFIG_SAVED_WHEN_SET) != 0;
}

// An empty text counts as no value: a configuration manager that sends an
// unset item back as "name=" has not set it.
bool hasValueText(const xPL_ServiceConfigurable& item) noexcept {
  for (int v = 0; v < item.valueCount; ++v)
    if (item.valueList[v] != nullptr && item.valueList[v][0] != '\0') return true;
  return false;
}

// Whether the file holds the item's definition and values.
bool isWrittenToFile(const xPL_ServiceConfigurable& item) noexcept {
  return hasValueText(item) || !isSavedWhenSet(item);
}

// The whole file as written.  A definition line is built whole whatever the
// name's length, so a long name is never cut into a different one.  A value
// slot holding no text is left out, as config.current leaves it out.
std::string formatConfigFile(xPL_ServicePtr theService) {
  std::string out;
  out.push_back('[');
  out.append(orEmpty(theService->serviceVendor));
  out.push_back('-');
  out.append(orEmpty(theService->serviceDeviceID));
  out.append("]\n");
  for (const auto& definition : kStandardDefinitions) appendLine(out, definition[0], definition[1]);

  for (int i = 0; i < theService->configCount; ++i) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    const char* word = typeWord(enumNumber(item.itemType));
    if (word == nullptr || !isWrittenToFile(item)) continue;
    out.append(word);
    out.push_back('=');
    out.append(orEmpty(item.itemName));
    if (item.maxValueCount > 1) {
      out.push_back('[');
      out.append(xPL_intToStr(item.maxValueCount));
      out.push_back(']');
    }
    out.push_back('\n');
  }

  appendLine(out, "newconf", orEmpty(theService->serviceInstanceID));
  appendLine(out, "interval", xPL_intToStr(theService->heartbeatInterval / 60));

  if (theService->filterCount == 0) appendLine(out, "filter", "");
  for (int i = 0; i < theService->filterCount; ++i) {
    String filterText = formatFilter(&theService->messageFilterList[i]);
    appendLine(out, "filter", orEmpty(filterText));
    xPL_FreeStr(filterText);
  }

  if (theService->groupCount == 0) appendLine(out, "group", "");
  for (int i = 0; i < theService->groupCount; ++i) appendLine(out, "group", orEmpty(theService->groupList[i]));

  for (int i = 0; i < theService->configCount; ++i) {
    const xPL_ServiceConfigurable& item = theService->configList[i];
    if (!isWrittenToFile(item)) continue;
    for (int v = 0; v < item.valueCount; ++v) {
      if (item.valueList[v] == nullptr) continue;
      appendLine(out, orEmpty(item.itemName), item.valueList[v]);
    }
  }
  return out;
}

// Error lines of a failed save: the file, the system's text for the error
// and its number.  The configuration in use stays; the save is tried again.
void logOpenFailure(const char* fileName, int errorNumber) {
  xPL_Error("CONFIG:: File %s could not be opened/created -- %s (%d)", fileName, std::strerror(errorNumber),
            errorNumber);
}

void logWriteFailure(const char* fileName, int errorNumber) {
  xPL_Error("CONFIG:: File %s could not be written -- %s (%d)", fileName, std::strerror(errorNumber),
            errorNumber);
}

// The temporary a save of this process writes beside `fileName`:
// "<file>.tmp.<pid>".  Unique per writer, so that two processes saving
// the same file never remove each other's temporary.
constexpr std::string_view kTemporarySuffix = ".tmp.";

std::string temporaryNameFor(const char* fileName) {
  return std::string(fileName) + std::string(kTemporarySuffix) + std::to_string(::getpid());
}

// Temporaries of earlier saves that never reached their rename (killed
// part-way): this process's own name, the fixed name older versions used,
// and those of writers that are gone.  A live writer's temporary stays.
void removeStaleTemporaries(const char* fileName) {
  const std::string path = fileName;
  ::unlink((path + ".tmp").c_str());
  ::unlink(temporaryNameFor(fileName).c_str());

  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = base + std::string(kTemporarySuffix);
  DIR* dir = ::opendir(support::directoryOf(path).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t writer = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), writer);
    if (writer > 0 && ::kill(writer, 0) != 0 && errno == ESRCH)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// True when `fileName` is a regular file of exactly `content`, owner-only
// (a save also makes a readable file owner-only, so such a file is rewritten).
bool fileHolds(const char* fileName, const std::string& content) {
  // O_NONBLOCK: a FIFO put at that name must not hold the loop.
  UniqueFd fd(::open(fileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600 ||
      static_cast<std::size_t>(info.st_size) != content.size())
    return false;
  std::string held(content.size() + 1, '\0');  // one more: a file that grew since fstat
  std::size_t done = 0;
  while (done < held.size()) {
    const ssize_t got = ::read(fd.get(), held.data() + done, held.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done == content.size() && held.compare(0, done, content) == 0;
}

// Replaces the file atomically (support::replaceFile) with a temporary of
// mode 0600: the file holds the Growl password.  On any failure before the
// rename the temporary is removed and the old file is left untouched; a
// failing directory sync only weakens the guarantee across a power loss, so
// it is logged and the save stands.
Bool writeConfigFileAtomically(const char* fileName, const std::string& content) {
  const std::string tempName = temporaryNameFor(fileName);
  const support::ReplaceResult result = support::replaceFile(AT_FDCWD, fileName, tempName.c_str(), content, 0600);
  switch (result.failed) {
    case support::ReplaceStep::kNone: return TRUE;
    case support::ReplaceStep::kOpen: logOpenFailure(fileName, result.error); return FALSE;
    case support::ReplaceStep::kWrite: logWriteFailure(fileName, result.error); return FALSE;
    case support::ReplaceStep::kDirectorySync:
      logWriteFailure(support::directoryOf(fileName).c_str(), result.error);
      return TRUE;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// Configuration file reader
// ---------------------------------------------------------------------------

// Opens `fileName` for reading without waiting and without following a
// link: only a regular file is read (a FIFO there would hold the loop in
// open or read, a device or a link is nothing a save wrote).  Null with
// errno set when it cannot be opened (ENOENT: there is none), or with an
// error line and errno 0 when it is not a regular file.
std::FILE* openRegularFile(const char* fileName) {
  UniqueFd fd(::open(fileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info{};
  const bool opened = fd.valid() || errno != ELOOP;
  if (!opened || (fd.valid() && ::fstat(fd.get(), &info) == 0 && !S_ISREG(info.st_mode))) {
    xPL_Error("CONFIG:: Config file %s is not a regular file -- config not loaded", fileName);
    errno = 0;
    return nullptr;
  }
  if (!fd.valid()) return nullptr;
  // A regular file never blocks; the stream reads it as usual.
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);
  std::FILE* file = ::fdopen(fd.get(), "r");
  if (file != nullptr) (void)fd.release();  // the stream closes it now
  return file;
}

// What reading the file found.
enum class FileRead {
  kRead,        // this device's settings, in the list
  kMissing,     // no file
  kUnreadable,  // cannot be opened or read, empty, or not a regular file
  kNotOurs,     // a text that is not this device's settings (an edit gone wrong)
};

// Reads `fileName`, written for `theService`, into `namedValues` (a new
// list the caller frees; set only for kRead).  Every answer but kRead and
// kMissing comes with an error line.
FileRead readConfigFile(xPL_ServicePtr theService, const char* fileName, xPL_NameValueListPtr& namedValues) {
  namedValues = nullptr;
  std::FILE* configFile = openRegularFile(fileName);
  if (configFile == nullptr) {
    if (errno == 0) return FileRead::kUnreadable;  // said already
    if (errno == ENOENT) return FileRead::kMissing;
    xPL_Error("CONFIG:: Cannot open config file %s: %s -- config not loaded", fileName, std::strerror(errno));
    return FileRead::kUnreadable;
  }
  struct FileCloser {
    std::FILE* file;
    ~FileCloser() { std::fclose(file); }
  } closer{configFile};

  char lineBuffer[kLineBufferSize];
  if (std::fgets(lineBuffer, kLineBufferSize, configFile) == nullptr) {
    xPL_Error("CONFIG:: Error reading config file %s -- config not loaded", fileName);
    return FileRead::kUnreadable;
  }

  // The last character (normally the LF) goes, whatever it is.
  std::size_t headerLength = std::strlen(lineBuffer);
  if (headerLength > 0) lineBuffer[--headerLength] = '\0';
  if (headerLength < kMinHeaderLength) {
    xPL_Error("%s", "CONFIG:: Config file header too short -- config not loaded");
    return FileRead::kNotOurs;
  }
  xPL_Debug("CONFIG:: Read header %s from config file, about to parse", lineBuffer);

  // The first character stands for "[" and is not examined.
  const std::string_view header(lineBuffer, headerLength);
  const std::size_t dash = header.find('-', 1);
  if (dash == std::string_view::npos) {
    xPL_Error("CONFIG:: Unable to parse configuration file header (missing dash) for %s -- config not loaded",
              fileName);
    return FileRead::kNotOurs;
  }
  if (header.back() != ']') {
    xPL_Error(
        "CONFIG:: Unable to parse configuration file header (missing end bracket) for %s -- config not loaded",
        fileName);
    return FileRead::kNotOurs;
  }
  lineBuffer[dash] = '\0';
  lineBuffer[headerLength - 1] = '\0';
  const char* vendor = lineBuffer + 1;
  const char* device = lineBuffer + dash + 1;
  if (xPL_strcmpIgnoreCase(vendor, theService->serviceVendor) != 0 ||
      xPL_strcmpIgnoreCase(device, theService->serviceDeviceID) != 0) {
    xPL_Error("%s", "CONFIG:: Config file header does not match this device -- config not loaded");
    return FileRead::kNotOurs;
  }

  namedValues = xPL_AllocNVList();
  while (std::fgets(lineBuffer, kLineBufferSize, configFile) != nullptr) {
    std::size_t length = std::strlen(lineBuffer);
    if (length > 0 && lineBuffer[length - 1] == '\n') lineBuffer[--length] = '\0';
    char* equals = std::strchr(lineBuffer, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    xPL_addNamedValue(namedValues, lineBuffer, equals + 1);
  }
  // A read error part-way would install a truncated configuration as if it
  // were the whole file.
  if (std::ferror(configFile)) {
    xPL_freeNamedValueList(namedValues);
    namedValues = nullptr;
    xPL_Error("CONFIG:: Error reading config file %s -- config not loaded", fileName);
    return FileRead::kUnreadable;
  }
  return FileRead::kRead;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration file
// ---------------------------------------------------------------------------

void setServiceConfigFile(xPL_ServicePtr theService, const char* localConfigFile) {
  if (theService == nullptr || isEnabled(theService)) return;
  if (theService->configFileName != nullptr && localConfigFile != nullptr &&
      std::strcmp(theService->configFileName, localConfigFile) == 0)
    return;
  xPL_FreeStr(theService->configFileName);
  theService->configFileName = nullptr;
  if (localConfigFile != nullptr) theService->configFileName = xPL_StrDup(localConfigFile);
}

Bool saveServiceConfig(xPL_ServicePtr theService) {
  if (theService == nullptr || theService->configFileName == nullptr) return FALSE;
  const std::string content = formatConfigFile(theService);
  // A configuration that changed nothing costs no rewrite and no fsync.
  Bool saved = TRUE;
  if (fileHolds(theService->configFileName, content))
    xPL_Debug("CONFIG:: File %s already holds this configuration -- not rewritten", theService->configFileName);
  else
    saved = writeConfigFileAtomically(theService->configFileName, content);
  noteSaveResult(theService, saved);
  return saved;
}

void retryFailedConfigSaves(long long nowMs) {
  if (saveRetryAtMs < 0 || nowMs < saveRetryAtMs) return;
  saveRetryAtMs = -1;  // a failing save schedules the next round
  for (int i = 0; i < xPL_getServiceCount(); ++i) {
    xPL_ServicePtr theService = xPL_getServiceAt(i);
    if (theService != nullptr && theService->configSavePending) saveServiceConfig(theService);
  }
}

Bool parseConfigDefinition(xPL_ServicePtr theService, const char* parseValue, int configType) {
  if (theService == nullptr || parseValue == nullptr) return FALSE;
  const std::string_view value = parseValue;
  std::string_view namePart = value;
  int count = 1;

  const std::size_t bracket = value.find('[');
  if (bracket != std::string_view::npos) {
    namePart = value.substr(0, bracket);
    const char* countText = parseValue + bracket + 1;
    char* end = nullptr;
    const long parsed = std::strtol(countText, &end, 10);
    if (*end != ']') {
      xPL_Error("CONFIG:: Bad defintion for config=%s[%s -- item ignored", parseValue, countText);
      return FALSE;
    }
    // strtol saturates at the long range; the count is an int.
    if (parsed > std::numeric_limits<int>::max())
      count = std::numeric_limits<int>::max();
    else
      count = parsed <= 0 ? 1 : static_cast<int>(parsed);
  }

  for (const char* builtIn : {"newconf", "interval", "filter", "group"}) {
    if (sameIgnoringCase(namePart, builtIn))
      return TRUE;
  }

  // A longer name could never come back the same way; refuse it rather
  // than declare a cut, different name.
  char nameBuffer[kMaxDefinitionNameLength + 1];
  if (namePart.size() > kMaxDefinitionNameLength) {
    xPL_Error("CONFIG:: Unable to define configurable %s -- item ignored", parseValue);
    return FALSE;
  }
  std::memcpy(nameBuffer, namePart.data(), namePart.size());
  nameBuffer[namePart.size()] = '\0';

  if (!xPL_addServiceConfigurable(theService, nameBuffer, static_cast<xPL_ConfigurableType>(configType),
                                  count)) {
    xPL_Error("CONFIG:: Unable to define configurable %s -- item ignored", parseValue);
    return FALSE;
  }
  xPL_Debug("CONFIG:: Added new configurable item %s", parseValue);
  return TRUE;
}

Bool loadServiceConfig(xPL_ServicePtr theService) {
  if (theService == nullptr || isEnabled(theService) || theService->configFileName == nullptr ||
      theService->serviceConfigured)
    return FALSE;
  const char* fileName = theService->configFileName;
  // A temporary left here was never renamed: the file itself is the last
  // complete save.
  removeStaleTemporaries(fileName);

  xPL_NameValueListPtr namedValues = nullptr;
  const FileRead found = readConfigFile(theService, fileName, namedValues);
  if (found != FileRead::kRead && found != FileRead::kMissing) return FALSE;
  if (namedValues == nullptr) {
    xPL_Debug("CONFIG:: File %s does not exist -- no config loaded", fileName);
    return TRUE;
  }
  if (xPL_getNamedValueCount(namedValues) > 0) installNewConfig(theService, namedValues, TRUE);
  xPL_freeNamedValueList(namedValues);
  xPL_Debug("%s", "CONFIG:: Config file successfully read and installed");
  return TRUE;
}

}  // namespace xpl

using namespace xpl;

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

Bool xPL_loadServiceConfigFile(xPL_ServicePtr theService, const char* localConfigFile) {
  if (theService == nullptr || localConfigFile == nullptr || isEnabled(theService) || theService->serviceConfigured)
    return FALSE;
  setServiceConfigFile(theService, localConfigFile);
  return loadServiceConfig(theService);
}

String xPL_getServiceConfigFile(xPL_ServicePtr theService) {
  return theService == nullptr ? nullptr : theService->configFileName;
}

xPL_ReloadResult xPL_reloadServiceConfig(xPL_ServicePtr theService) {
  if (theService == nullptr || !theService->configurableService || theService->configFileName == nullptr)
    return XPL_RELOAD_NO_FILE;
  const char* fileName = theService->configFileName;
  // While a save is failing the file is older than the settings in use:
  // those win until they are saved.
  if (theService->configSavePending) {
    if (saveServiceConfig(theService)) return XPL_RELOAD_SAVED;
    xPL_Error("CONFIG:: The configuration in use is not yet in %s -- the file is not re-read until it is saved",
              fileName);
    return XPL_RELOAD_SAVE_PENDING;
  }
  // What a save would write now is what is installed: the same text in the
  // file means nothing to apply.
  if (fileHolds(fileName, formatConfigFile(theService))) return XPL_RELOAD_UNCHANGED;
  xPL_NameValueListPtr namedValues = nullptr;
  const FileRead found = readConfigFile(theService, fileName, namedValues);
  // A text that is not ours is an edit gone wrong: left for its author.
  if (found == FileRead::kNotOurs) return XPL_RELOAD_NOT_THIS_DEVICE;
  if (found != FileRead::kRead) {
    // Gone or unreadable: the next start would come up without the
    // configuration in use (and with a new identity), so it is written
    // back.  A service never configured has nothing to write.
    if (!theService->serviceConfigured) {
      if (found == FileRead::kMissing) {
        xPL_Error("CONFIG:: Config file %s is gone -- nothing re-read", fileName);
        return XPL_RELOAD_MISSING;
      }
      return XPL_RELOAD_UNREADABLE;
    }
    xPL_Error("CONFIG:: Config file %s is %s -- writing the configuration in use to it", fileName,
              found == FileRead::kMissing ? "gone" : "unreadable");
    // A failed write leaves a save pending (said in an error line).
    return saveServiceConfig(theService) ? XPL_RELOAD_WRITTEN_BACK : XPL_RELOAD_SAVE_PENDING;
  }
  // As a config.response would: definitions are ignored, the values are
  // checked, installed, saved and announced to the change listeners.
  installNewConfig(theService, namedValues, FALSE);
  xPL_freeNamedValueList(namedValues);
  return XPL_RELOAD_APPLIED;
}
