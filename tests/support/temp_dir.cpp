/*
 * A directory made by mkdtemp on construction and removed recursively on destruction, plus helpers
 * that read, write and test for whole files.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace xpltest {
namespace {

void removeTree(const std::string& path) {
  struct stat info{};
  // lstat is used, so a symbolic link is unlinked itself rather than followed into its target.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      ::closedir(dir);
    }
    ::chmod(path.c_str(), 0700);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X's in place.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xpltest.XXXXXX";
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir order is unspecified, so the names are sorted to make the list comparable between
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Returns the stream's state after writing; a path that cannot be opened gives false.
  return static_cast<bool>(out);
}

bool fileExists(const std::string& path) {
  struct stat info{};
  // A dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace xpltest
