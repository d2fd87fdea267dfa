// Fuzz target: the configuration-file reader.  The input becomes the file
// of a new configurable service, which reads and installs it; the service
// is then released.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

std::string filePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char directory[] = "/tmp/xpl-fuzz-config-XXXXXX";
  if (mkdtemp(directory) == nullptr) std::abort();
  filePath = std::string(directory) + "/device.xml";
  // Leaves nothing behind when the fuzzer ends normally.
  static const std::string dirPath = directory;
  std::atexit([] {
    unlink(filePath.c_str());
    rmdir(dirPath.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(filePath.c_str(), "we");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  // Items declared before the file is read, as the gateway does, and after.
  xPL_ServicePtr theService = xPL_createConfigurableService("acme", "cfg", nullptr);
  xPL_addServiceConfigurable(theService, "appname", xPL_CONFIG_OPTIONAL, 1);
  xPL_addServiceConfigurable(theService, "names", xPL_CONFIG_RECONF, 3);
  xpl::setServiceConfigFile(theService, filePath.c_str());
  xpl::loadServiceConfig(theService);
  xPL_releaseService(theService);

  xPL_ServicePtr second = xPL_createConfigurableService("acme", "cfg", filePath.c_str());
  xPL_releaseService(second);
  return 0;
}
