// Fuzz target: the library's datagram reader against the reference reader
// (the character-by-character one it replaced, fuzz/reference_reader.cpp).
// Both read the same text; they must give the same message or both refuse
// it, and so must the receive path's reading of the whole datagram.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reference_reader.h"
#include "xPL.h"
#include "xPL_priv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader sees at most the receive buffer's worth, NUL-terminated.
  const std::size_t length = size < static_cast<std::size_t>(xpl::kMessageBuffSize - 1)
                                 ? size
                                 : static_cast<std::size_t>(xpl::kMessageBuffSize - 1);
  const std::string text(reinterpret_cast<const char*>(data), length);

  xPL_MessagePtr expected = xpl_reference::parseMessage(text.c_str());
  xPL_MessagePtr actual = xpl::parseMessage(text.c_str());
  // As the receive path reads it: the whole datagram, NULs included, whose
  // answer must be that for the text before the first NUL.
  xPL_MessagePtr received = xpl::parseDatagram(text.c_str(), text.size());
  const bool same = xpl_reference::sameMessage(expected, actual) && xpl_reference::sameMessage(expected, received);
  xPL_releaseMessage(received);
  xPL_releaseMessage(actual);
  xPL_releaseMessage(expected);
  if (!same) __builtin_trap();
  return 0;
}
