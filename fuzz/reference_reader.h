// The datagram reader as it was before the line-at-a-time rewrite, kept
// as test code only: the differential fuzz target and the differential unit
// test check that the library's reader gives the same message (or refuses
// the same datagram) for every input.  Never linked into the library.
#ifndef XPL_FUZZ_REFERENCE_READER_H
#define XPL_FUZZ_REFERENCE_READER_H

#include "xPL.h"

namespace xpl_reference {

// As xpl::parseMessage: parses one datagram text (up to its first NUL) into a
// received message built through the store; null when it is dropped.
xPL_MessagePtr parseMessage(const char* theText);

// True when the two messages hold the same thing: type, hop count, the
// received/broadcast/group flags, every source, target, group and schema
// text, and every body pair in order (name, kind, value bytes and binary
// length).  Two nulls are the same; a null and a message are not.
bool sameMessage(xPL_MessagePtr a, xPL_MessagePtr b);

}  // namespace xpl_reference

#endif  // XPL_FUZZ_REFERENCE_READER_H
