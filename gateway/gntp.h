// gntp.h -- the GNTP sender: per configured host a bounded queue and at most
// one TCP connection at a time, driven by the event loop (non-blocking
// connect, write, read of the answer, close) so that a receiver that is
// down, slow or silent never holds up the loop.
//
// Per host, in order: a REGISTER whenever one is due (start-up, every
// configuration change, a receiver that no longer knows the application),
// then the queued NOTIFYs oldest first.  Requests are built when they are
// sent, each with a fresh salt.  Single-threaded: loop thread only.
#ifndef TARNWICK_GNTP_H
#define TARNWICK_GNTP_H

#include <cstddef>

#include "receivers.h"
#include "xPL.h"

namespace tarnwick {

// Notifications waiting per host; when full, the oldest is dropped (and
// counted in a report line).
inline constexpr std::size_t kGntpQueueDepth = 64;
// A connection gets this long to connect, take the request and answer.
inline constexpr int kGntpAnswerSeconds = 5;
// After a failed connection the host is left alone this long.
inline constexpr int kGntpRetrySeconds = 5;
// Bytes of a notification text kept in the queue; longer texts are cut at a
// UTF-8 boundary (a request holds at most gntp::kRequestMax bytes anyway).
inline constexpr std::size_t kGntpTextMax = 1536;
// A repeated report line about the same host and matter is held back this long.
inline constexpr int kGntpReportGapSeconds = 60;

// The kind "gntp": this sender behind the table of kinds.
extern const ReceiverKind kGntpReceivers;

}  // namespace tarnwick

#endif  // TARNWICK_GNTP_H
