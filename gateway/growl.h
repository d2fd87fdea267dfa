// growl.h -- the Growl UDP sender: one unconnected socket addressing each
// packet to the limited broadcast address (or, with configured hosts, to
// each of them), a registration after every (re)configuration and one
// datagram per notification.
//
// Single-threaded: every call comes from the event loop's thread.  A failed
// send is reported on standard error (one line per destination and reason
// per kGrowlReportGapSeconds) and not repeated; the next packet tries again,
// on a new socket when the old descriptor is gone, and a notification after
// a failed registration sends the registration first.
#ifndef TARNWICK_GROWL_H
#define TARNWICK_GROWL_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "receivers.h"

namespace tarnwick {

// Where every Growl packet goes: all listeners on the local segment.
inline constexpr std::uint16_t kGrowlPort = 9887;
inline constexpr in_addr_t kGrowlAddress = INADDR_BROADCAST;  // 255.255.255.255, host order

// The Growl socket; -1 while none is open.
extern int growlfd;

// A failed send is reported at most once per this many seconds for each
// destination and reason.
inline constexpr int kGrowlReportGapSeconds = 60;

// An address of any family the Growl socket takes.
struct GrowlDestination {
  sockaddr_storage address;
  socklen_t length;
};
// kGrowlAddress:kGrowlPort.
GrowlDestination growlBroadcast();

// The names and password every packet is built with from now on, kept in
// the sender's own state (the socket is left as it is); packets go to each
// resolved host of `hosts` or, with none (null or empty), to `unaddressed`.
// `hosts` is kept until the next call.
void growlUseSettings(const NotifySettings& settings, Hosts* hosts, const GrowlDestination& unaddressed);
// The same without hosts, to the broadcast address.
void growlUseSettings(const NotifySettings& settings);
// Closes any previous Growl socket, opens a new one and sends a
// registration with the settings in use.  Until growlClose, a send that
// finds no socket opens one.
void growlSetup();
// Sends what a batch gathered, then closes the socket (another receiver
// kind takes over) and forgets past failures.
void growlClose();
// Sends one registration for the current settings.
void growlRegister();
// Sends one notification with `text` (not null) as its description, even
// when no socket is open outside growlSetup..growlClose (the failed send is
// then reported).
void growlNotify(const char* text);

// Batches: between growlBeginBatch and growlFlush the packets are gathered
// (in order, at most kGrowlBatchPackets or 16 KiB of them; a full batch is
// flushed early) and go out with one sendmmsg at the flush; outside a batch
// each goes out at once.
// A new socket (growlSetup) first flushes what was gathered for the old one.
inline constexpr std::size_t kGrowlBatchPackets = 64;
void growlBeginBatch();
void growlFlush();

// The kind "udp": this sender behind the table of kinds.
extern const ReceiverKind kUdpReceivers;

}  // namespace tarnwick

#endif  // TARNWICK_GROWL_H
