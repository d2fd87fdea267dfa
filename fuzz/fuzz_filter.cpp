// Fuzz target: the filter text parser.  parse -> format -> parse -> format
// must settle: the second text equals the first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

void releaseFilter(xPL_ServiceFilter& theFilter) {
  for (String* field : {&theFilter.matchOnVendor, &theFilter.matchOnDeviceID, &theFilter.matchOnInstanceID,
                        &theFilter.matchOnSchemaClass, &theFilter.matchOnSchemaType}) {
    xPL_FreeStr(*field);
    *field = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  xPL_ServiceFilter first{};
  if (!xpl::parseFilter(text.c_str(), &first)) return 0;
  String firstText = xpl::formatFilter(&first);
  releaseFilter(first);
  if (firstText == nullptr) __builtin_trap();

  xPL_ServiceFilter second{};
  if (!xpl::parseFilter(firstText, &second)) __builtin_trap();  // its own text must parse
  String secondText = xpl::formatFilter(&second);
  releaseFilter(second);
  if (secondText == nullptr || std::strcmp(firstText, secondText) != 0) __builtin_trap();

  xPL_FreeStr(firstText);
  xPL_FreeStr(secondText);
  return 0;
}
