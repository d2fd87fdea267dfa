// Test support: a private temporary directory and small file helpers.
#ifndef XPL_TEST_TEMP_DIR_H
#define XPL_TEST_TEMP_DIR_H

#include <string>
#include <vector>

namespace xpltest {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it, with
// everything in it, on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Names of the entries in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Whole file as bytes; "" when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

}  // namespace xpltest

#endif
