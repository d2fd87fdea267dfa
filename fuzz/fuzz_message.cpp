// Fuzz target: the datagram reader.  Parses the input as one datagram text,
// and when it parses and formats, checks that a formatted message reads back
// to the same text (the writer's output is a fixed point of read+write).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xPL.h"
#include "xPL_priv.h"

namespace {

// The text the writer makes of a freshly parsed datagram; empty when it is
// not formattable (no schema, missing parts, too long).
std::string formatted(xPL_MessagePtr theMessage) {
  const String text = xPL_formatMessage(theMessage);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(xpl::formattedLength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader sees at most the receive buffer's worth, NUL-terminated.
  const std::size_t length = size < static_cast<std::size_t>(xpl::kMessageBuffSize - 1)
                                 ? size
                                 : static_cast<std::size_t>(xpl::kMessageBuffSize - 1);
  const std::string text(reinterpret_cast<const char*>(data), length);

  xPL_MessagePtr theMessage = xpl::parseMessage(text.c_str());
  if (theMessage == nullptr) return 0;

  // A received group message holds "XPL-GROUP.<g>" and is written with the
  // prefix again, so only other messages are expected to read back as written.
  const bool roundTrips = !xPL_isGroupMessage(theMessage);
  const std::string first = formatted(theMessage);
  xPL_releaseMessage(theMessage);
  if (!roundTrips || first.empty()) return 0;

  xPL_MessagePtr again = xpl::parseMessage(first.c_str());
  if (again == nullptr) __builtin_trap();  // the writer's own text must parse
  const std::string second = formatted(again);
  xPL_releaseMessage(again);
  if (second != first) __builtin_trap();
  return 0;
}
