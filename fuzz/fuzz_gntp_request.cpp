// Fuzz target: the GNTP reader growl-listen serves the network with.
// Whatever the bytes, parseRequest answers without reading past them; a
// complete request parses again, alone, to the same length, and (without
// binary resources) its prefix one byte shorter is not complete; the key
// hash check and the answer reader take anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gntp_message.h"

namespace gntp = tarnwick::gntp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  gntp::Request request;
  const gntp::ParseResult parsed = gntp::parseRequest(bytes, request);
  (void)gntp::parseAnswer(bytes);
  if (parsed.status == gntp::ParseStatus::kMalformed && parsed.reason.empty()) __builtin_trap();
  if (parsed.status != gntp::ParseStatus::kComplete) return 0;

  if (request.length == 0 || request.length > size) __builtin_trap();
  (void)gntp::checkKeyHash(request.keyHash, "password");
  const std::string_view whole = bytes.substr(0, request.length);
  gntp::Request again;
  if (gntp::parseRequest(whole, again).status != gntp::ParseStatus::kComplete || again.length != request.length)
    __builtin_trap();
  // Without binary resources (whose closing blank lines are optional), one
  // byte less is never a complete request: the reader would have stopped there.
  if (gntp::resourceReferences(request) > 0) return 0;
  gntp::Request shorter;
  if (gntp::parseRequest(whole.substr(0, whole.size() - 1), shorter).status == gntp::ParseStatus::kComplete)
    __builtin_trap();
  return 0;
}
