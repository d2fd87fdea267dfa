// growl.cpp -- the Growl UDP sender.
#include "growl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "growl_packet.h"
#include "receivers.h"
#include "clock.h"
#include "udp_send.h"
#include "unique_fd.h"

namespace tarnwick {

int growlfd = -1;

namespace {

// The names and password in use, and where packets go (growlUseSettings):
// to each resolved host, or with none to `unaddressed`, counted in
// `unaddressedStats`.
NotifySettings settings;
Hosts* hosts = nullptr;
GrowlDestination unaddressed = growlBroadcast();
ReceiverStats unaddressedStats{};

std::size_t hostCount() noexcept { return hosts != nullptr ? hosts->size() : 0; }

// The socket is never connected: every packet carries its destination, so
// the system picks the route and source address per packet and an address
// or route that changes after start-up costs nothing.
// Invariants: socketWanted is true between growlSetup and growlClose; while
// it is, a send that finds no socket opens one first (a failed setup, or a
// descriptor found dead, is tried again at the next packet).
bool socketWanted = false;
// A registration send failed: the next notification sends one first, so a
// receiver that was unreachable at setup learns the names when it is back.
bool registrationOwed = false;
// One report line per minute per destination and reason (see reportFailure).
ReportGate failureGate{};
// The lines a display request itself may cause (a shortened text, a
// notification that cannot be built): once a minute per matter, however many
// requests a LAN host sends.  Not reset by a new configuration, which a LAN
// host may send as often as display requests.
ReportGate requestGate{};

// A line about one display request, through requestGate.
[[gnu::format(printf, 2, 3)]] void reportRequest(std::string_view key, const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  reportReceiver(nullptr, requestGate, key, kGrowlReportGapSeconds, false, format, args);
  va_end(args);
}

constexpr const char* kRegistration = "registration";
constexpr const char* kNotification = "notification";

using support::nowMs;

void closeGrowlSocket() noexcept {
  if (growlfd != -1) {
    support::closeKeepingErrno(growlfd);
    growlfd = -1;
  }
}

bool setIntOption(int option) noexcept {
  const int one = 1;
  return ::setsockopt(growlfd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

// Opens the unconnected broadcast-capable socket; false (reported, no
// socket left) when the system refuses.
bool openGrowlSocket() noexcept {
  growlfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, support::udpProtocolNumber());
  if (growlfd < 0) {
    growlfd = -1;
    return false;
  }
  if (!setIntOption(SO_REUSEADDR) || !setIntOption(SO_BROADCAST)) {
    closeGrowlSocket();
    return false;
  }
  return true;
}

// "255.255.255.255:9887", for report lines; `out` holds at least 24 bytes.
const char* broadcastShown(char* out, std::size_t size) noexcept {
  const in_addr address{htonl(kGrowlAddress)};
  char dotted[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  std::snprintf(out, size, "%s:%u", dotted, static_cast<unsigned>(kGrowlPort));
  return out;
}

// A send of a `what` packet to `shown` failed with `error`.  A descriptor
// that is no socket of ours any more (closed under us, or its number reused)
// is forgotten, never closed, and the next packet opens a new one.  The line
// names the program, the destination and the reason, once a minute for each
// destination and reason however many requests fail meanwhile.
// Every failure, reported or held back, counts in `stats` (SIGUSR1).
void reportFailure(const char* what, const char* shown, int error, ReceiverStats& stats) noexcept {
  if (error == EBADF || error == ENOTSOCK) growlfd = -1;
  if (what == kRegistration) registrationOwed = true;
  const char* const reason = std::strerror(error);
  support::LogText matter;
  const std::string_view line = support::formatLine(matter, "Growl %s to %s not sent: %s", what, shown, reason);
  if (what == kNotification) ++stats.failed;
  stats.noteError(line);
  char key[ReportGate::kKeyMax];
  std::snprintf(key, sizeof key, "%s %s", shown, reason);
  support::logGated(kLog, failureGate, key, nowMs(), kGrowlReportGapSeconds, false, line, support::LogLevel::warning);
}

// Before a send: a wanted socket that is missing is opened again.  A refusal
// fails the send that follows (EBADF), which reports it.
void ensureSocket() noexcept {
  if (socketWanted && growlfd == -1) (void)openGrowlSocket();
}

// Packets gathered during a batch, in sending order, packed one after the
// other in a small arena (a notification is typically far below the 1500
// bytes a packet may take, and memory is touched only as far as it is used).
// Invariants: count <= kGrowlBatchPackets; packet i is length[i] bytes at
// arena + offset[i]; used is the end of the last one; all were built for the
// settings in force now (growlSetup flushes before replacing them).
constexpr std::size_t kGatherArenaBytes = 16 * 1024;
static_assert(kGatherArenaBytes >= growl::kPacketSize, "any one packet fits an empty arena");

struct GatheredPackets {
  bool batching = false;
  std::size_t count = 0;
  std::size_t used = 0;
  std::array<std::size_t, kGrowlBatchPackets> offset;
  std::array<std::size_t, kGrowlBatchPackets> length;
  std::array<const char*, kGrowlBatchPackets> what;  // kRegistration or kNotification
  std::array<std::uint8_t, kGatherArenaBytes> arena;
};
GatheredPackets gathered;

void sendGathered() noexcept {
  std::array<iovec, kGrowlBatchPackets> vectors;
  std::array<mmsghdr, kGrowlBatchPackets> headers{};
  for (std::size_t i = 0; i < gathered.count; ++i) {
    vectors[i] = iovec{gathered.arena.data() + gathered.offset[i], gathered.length[i]};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  // The same packets once per destination, each addressed in its headers.
  const auto sendAll = [&headers](void* destination, socklen_t length, const char* shown, ReceiverStats& stats) {
    for (std::size_t i = 0; i < gathered.count; ++i) {
      headers[i].msg_hdr.msg_name = destination;
      headers[i].msg_hdr.msg_namelen = length;
    }
    ensureSocket();
    // A descriptor found dead fails the rest of this destination's packets
    // too (one line); the next destination or batch opens a new socket.
    std::size_t failedNotifications = 0;
    support::sendEachMessage(growlfd, headers.data(), gathered.count,
                             [shown, &stats, &failedNotifications](std::size_t failed, int error) {
                               if (gathered.what[failed] == kNotification) ++failedNotifications;
                               reportFailure(gathered.what[failed], shown, error, stats);
                             });
    const auto notifications = static_cast<std::size_t>(
        std::count(gathered.what.begin(), gathered.what.begin() + static_cast<std::ptrdiff_t>(gathered.count),
                   kNotification));
    stats.sent += notifications - failedNotifications;
  };
  if (hostCount() == 0) {
    char shown[32];
    sendAll(&unaddressed.address, unaddressed.length, broadcastShown(shown, sizeof shown), unaddressedStats);
  } else {
    Hosts& each = *hosts;
    for (std::size_t r = 0; r < each.size(); ++r) {
      if (each[r].resolved) sendAll(&each[r].address, sizeof each[r].address, each[r].shown.c_str(), each[r].stats);
    }
  }
  gathered.count = 0;
  gathered.used = 0;
}

void sendTo(const growl::PacketBuffer& data, std::size_t length, const char* what, const void* destination,
            socklen_t destinationLength, const char* shown, ReceiverStats& stats) noexcept {
  ensureSocket();
  if (::sendto(growlfd, data.data(), length, 0, static_cast<const sockaddr*>(destination), destinationLength) < 0)
    reportFailure(what, shown, errno, stats);
  else if (what == kNotification)
    ++stats.sent;
}

// Outside a batch: at once, to the broadcast address or to each resolved host.
void sendNow(const growl::PacketBuffer& data, std::size_t length, const char* what) noexcept {
  if (hostCount() == 0) {
    char shown[32];
    sendTo(data, length, what, &unaddressed.address, unaddressed.length, broadcastShown(shown, sizeof shown),
           unaddressedStats);
    return;
  }
  Hosts& each = *hosts;
  for (std::size_t r = 0; r < each.size(); ++r) {
    Receiver& receiver = each[r];
    if (receiver.resolved)
      sendTo(data, length, what, &receiver.address, sizeof receiver.address, receiver.shown.c_str(), receiver.stats);
  }
}

void sendPacket(const growl::PacketBuffer& data, std::size_t length, const char* what) noexcept {
  if (!gathered.batching) {
    sendNow(data, length, what);
    return;
  }
  // No room for one more: what is gathered goes out first, order kept.
  if (gathered.count == kGrowlBatchPackets || gathered.used + length > kGatherArenaBytes) sendGathered();
  std::memcpy(gathered.arena.data() + gathered.used, data.data(), length);
  gathered.offset[gathered.count] = gathered.used;
  gathered.length[gathered.count] = length;
  gathered.what[gathered.count] = what;
  gathered.used += length;
  ++gathered.count;
}

}  // namespace

GrowlDestination growlBroadcast() {
  GrowlDestination destination{};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(kGrowlAddress);
  target.sin_port = htons(kGrowlPort);
  std::memcpy(&destination.address, &target, sizeof target);
  destination.length = sizeof target;
  return destination;
}

void growlBeginBatch() { gathered.batching = true; }

void growlFlush() {
  if (gathered.count > 0) sendGathered();
  gathered.batching = false;
}

void growlClose() {
  // What was gathered belongs to the old settings: out first.
  if (gathered.count > 0) sendGathered();
  closeGrowlSocket();
  socketWanted = false;
  registrationOwed = false;
  failureGate = ReportGate{};
}

void growlUseSettings(const NotifySettings& newSettings, Hosts* newHosts, const GrowlDestination& destination) {
  settings = newSettings;
  hosts = newHosts;
  unaddressed = destination;
}

void growlUseSettings(const NotifySettings& newSettings) { growlUseSettings(newSettings, nullptr, growlBroadcast()); }

void growlSetup() {
  growlClose();
  socketWanted = true;
  // A refusal here is reported by the registration's failed send, and the
  // next packet tries again.
  (void)openGrowlSocket();
  growlRegister();
}

void growlRegister() {
  growl::PacketBuffer data;
  const growl::BuildResult built =
      growl::buildRegistration(data, settings.appname, settings.notename, settings.password);
  switch (built.status) {
    case growl::BuildStatus::kOk:
    case growl::BuildStatus::kShortened:
      registrationOwed = false;
      sendPacket(data, built.length, kRegistration);
      return;
    case growl::BuildStatus::kNoRoom:
      kLog.error("registration refused: application and notification names (%zu bytes) do not fit a %zu-byte packet",
                 settings.appname.size() + settings.notename.size(), growl::kPacketSize);
      return;
    case growl::BuildStatus::kDigestFailed:
      kLog.error("registration not sent: cannot compute the MD5 checksum");
      return;
  }
}

void growlNotify(const char* text) {
  if (registrationOwed) growlRegister();
  growl::PacketBuffer data;
  const std::string_view description(text);
  const growl::BuildResult built =
      growl::buildNotification(data, settings.appname, settings.notename, settings.password, description);
  switch (built.status) {
    case growl::BuildStatus::kShortened:
      reportRequest("shortened", "notification text shortened from %zu to %zu bytes to fit a %zu-byte packet",
                    description.size(), built.textLength, growl::kPacketSize);
      [[fallthrough]];
    case growl::BuildStatus::kOk:
      sendPacket(data, built.length, kNotification);
      return;
    case growl::BuildStatus::kNoRoom:
      reportRequest("no room",
                    "notification refused: application and notification names (%zu bytes) leave no room for the "
                    "text in a %zu-byte packet",
                    settings.appname.size() + settings.notename.size(), growl::kPacketSize);
      return;
    case growl::BuildStatus::kDigestFailed:
      reportRequest("md5", "notification not sent: cannot compute the MD5 checksum");
      return;
  }
}

namespace {
void setupUdp(const KindSetup& setup) {
  growlUseSettings(setup.notify, &setup.hosts, growlBroadcast());
  growlSetup();
}
void resolvedLater(std::size_t) { growlRegister(); }
void notifyText(const char* text, xPL_MessagePtr) { growlNotify(text); }
// Without hosts, one line for the broadcast address; else one per host.
const ReceiverStats* broadcastStatus(const Hosts& configured, std::string& where) {
  if (!configured.empty()) return nullptr;
  where = "broadcast";
  return &unaddressedStats;
}
}  // namespace

const ReceiverKind kUdpReceivers = {
    .name = "udp",
    .defaultPort = kGrowlPort,
    .setup = setupUdp,
    .notify = notifyText,
    .beginBatch = growlBeginBatch,
    .flush = growlFlush,
    .resolved = resolvedLater,
    .statusLine = broadcastStatus,
    .stop = growlClose,
};

}  // namespace tarnwick
