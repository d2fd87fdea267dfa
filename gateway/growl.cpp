// growl.cpp -- the Growl UDP sender.
#include "growl.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "growl_packet.h"
#include "receivers.h"
#include "tool_common.h"

namespace tarnwick {

std::string appname;
std::string notename;
std::string password;
int growlfd = -1;
std::int16_t growlport = static_cast<std::int16_t>(kGrowlPort);

namespace {

void closeGrowlSocket() noexcept {
  if (growlfd != -1) {
    const int savedErrno = errno;
    ::close(growlfd);
    errno = savedErrno;
    growlfd = -1;
  }
}

// The report, then the socket is dropped: a half-set-up socket is never used.
void failSetup(const char* what) noexcept {
  std::fprintf(stderr, "tarnwick: cannot set up the Growl socket (%s): %s\n", what, std::strerror(errno));
  closeGrowlSocket();
}

// What a packet is, for the report line of a failed send.
constexpr const char* kRegistrationLabel = "registration";
constexpr const char* kNotificationLabel = "notification";

// Where packets went while no host is configured, for report lines.
constexpr const char* kBroadcastShown = "the broadcast address";

// One packet sent or not, counted for `stats`; a failure reported with
// what the packet was and where it was going.  No heap: on the relay path.
void countSend(ReceiverStats& stats, const char* label, const char* where, int error) noexcept {
  const bool notification = label == kNotificationLabel;
  if (error == 0) {
    if (notification) ++stats.sent;
    return;
  }
  if (notification) ++stats.failed;
  char line[256];
  std::snprintf(line, sizeof line, "tarnwick: cannot send the Growl %s to %s: %s\n", label, where,
                std::strerror(error));
  stats.noteError(line);
  std::fputs(line, stderr);
}

bool setIntOption(int option) noexcept {
  const int one = 1;
  return ::setsockopt(growlfd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

// Packets gathered during a batch, in sending order, packed one after the
// other in a small arena (a notification is typically far below the 1500
// bytes a packet may take, and memory is touched only as far as it is used).
// Invariants: count <= kGrowlBatchPackets; packet i is length[i] bytes at
// arena + offset[i]; used is the end of the last one; all were built for the
// socket open now (growlSetup flushes before replacing it).
constexpr std::size_t kGatherArenaBytes = 16 * 1024;
static_assert(kGatherArenaBytes >= growl::kPacketSize, "any one packet fits an empty arena");

struct GatheredPackets {
  bool batching = false;
  std::size_t count = 0;
  std::size_t used = 0;
  std::array<std::size_t, kGrowlBatchPackets> offset;
  std::array<std::size_t, kGrowlBatchPackets> length;
  std::array<const char*, kGrowlBatchPackets> label;  // for the failure report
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
  // Each packet counts as sent unless the failure callback says otherwise.
  const auto sendAll = [&](ReceiverStats& stats, const char* where) {
    std::array<bool, kGrowlBatchPackets> failed{};
    xpltool::sendEachMessage(growlfd, headers.data(), gathered.count, [&](std::size_t index, int error) {
      failed[index] = true;
      countSend(stats, gathered.label[index], where, error);
    });
    for (std::size_t i = 0; i < gathered.count; ++i)
      if (!failed[i]) countSend(stats, gathered.label[i], where, 0);
  };
  if (receiverCount == 0) {
    sendAll(broadcastStats, kBroadcastShown);
  } else {
    // The same packets once per host, each addressed in its headers.
    for (std::size_t r = 0; r < receiverCount; ++r) {
      if (!receivers[r].resolved) continue;
      for (std::size_t i = 0; i < gathered.count; ++i) {
        headers[i].msg_hdr.msg_name = &receivers[r].address;
        headers[i].msg_hdr.msg_namelen = sizeof receivers[r].address;
      }
      sendAll(receivers[r].stats, receivers[r].shown.c_str());
    }
  }
  gathered.count = 0;
  gathered.used = 0;
}

// Outside a batch: at once, to the broadcast address the socket is connected
// to, or to each resolved host.
void sendNow(const growl::PacketBuffer& data, std::size_t length, const char* label) noexcept {
  if (receiverCount == 0) {
    countSend(broadcastStats, label, kBroadcastShown, ::send(growlfd, data.data(), length, 0) < 0 ? errno : 0);
    return;
  }
  for (std::size_t r = 0; r < receiverCount; ++r) {
    Receiver& receiver = receivers[r];
    if (!receiver.resolved) continue;
    const ssize_t sent = ::sendto(growlfd, data.data(), length, 0,
                                  reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address);
    countSend(receiver.stats, label, receiver.shown.c_str(), sent < 0 ? errno : 0);
  }
}

void sendPacket(const growl::PacketBuffer& data, std::size_t length, const char* label) noexcept {
  if (!gathered.batching) {
    sendNow(data, length, label);
    return;
  }
  // No room for one more: what is gathered goes out first, order kept.
  if (gathered.count == kGrowlBatchPackets || gathered.used + length > kGatherArenaBytes) sendGathered();
  std::memcpy(gathered.arena.data() + gathered.used, data.data(), length);
  gathered.offset[gathered.count] = gathered.used;
  gathered.length[gathered.count] = length;
  gathered.label[gathered.count] = label;
  gathered.used += length;
  ++gathered.count;
}

}  // namespace

void growlBeginBatch() { gathered.batching = true; }

void growlFlush() {
  if (gathered.count > 0) sendGathered();
  gathered.batching = false;
}

void growlClose() {
  // What was gathered belongs to the old socket and settings: out first.
  if (gathered.count > 0) sendGathered();
  closeGrowlSocket();
}

void growlSetup() {
  growlport = static_cast<std::int16_t>(kGrowlPort);
  growlClose();

  growlfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, xpltool::udpProtocolNumber());
  if (growlfd < 0) {
    std::fprintf(stderr, "tarnwick: cannot open the Growl socket: %s\n", std::strerror(errno));
    growlfd = -1;
    return;
  }
  if (!setIntOption(SO_REUSEADDR)) return failSetup("SO_REUSEADDR");
  if (!setIntOption(SO_BROADCAST)) return failSetup("SO_BROADCAST");

  // With hosts, each packet is addressed to each of them (sendNow,
  // sendGathered); the socket stays unconnected.
  if (receiverCount > 0) {
    growlRegister();
    return;
  }

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(kGrowlAddress);
  destination.sin_port = htons(static_cast<std::uint16_t>(growlport));
  // The system picks the local port here; the socket is never bound itself.
  if (::connect(growlfd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0)
    return failSetup("connect");

  growlRegister();
}

void growlRegister() {
  growl::PacketBuffer data;
  const growl::BuildResult built = growl::buildRegistration(data, appname, notename, password);
  switch (built.status) {
    case growl::BuildStatus::kOk:
    case growl::BuildStatus::kShortened:
      sendPacket(data, built.length, kRegistrationLabel);
      return;
    case growl::BuildStatus::kNoRoom:
      std::fprintf(stderr,
                   "tarnwick: registration refused: application and notification names "
                   "(%zu bytes) do not fit a %zu-byte packet\n",
                   appname.size() + notename.size(), growl::kPacketSize);
      return;
    case growl::BuildStatus::kDigestFailed:
      std::fputs("tarnwick: registration not sent: cannot compute the MD5 checksum\n", stderr);
      return;
  }
}

void growlNotify(const char* text) {
  growl::PacketBuffer data;
  const std::string_view description(text);
  const growl::BuildResult built =
      growl::buildNotification(data, appname, notename, password, description);
  switch (built.status) {
    case growl::BuildStatus::kShortened:
      std::fprintf(stderr,
                   "tarnwick: notification text shortened from %zu to %zu bytes to fit a "
                   "%zu-byte packet\n",
                   description.size(), built.textLength, growl::kPacketSize);
      [[fallthrough]];
    case growl::BuildStatus::kOk:
      sendPacket(data, built.length, kNotificationLabel);
      return;
    case growl::BuildStatus::kNoRoom:
      std::fprintf(stderr,
                   "tarnwick: notification refused: application and notification names "
                   "(%zu bytes) leave no room for the text in a %zu-byte packet\n",
                   appname.size() + notename.size(), growl::kPacketSize);
      return;
    case growl::BuildStatus::kDigestFailed:
      std::fputs("tarnwick: notification not sent: cannot compute the MD5 checksum\n", stderr);
      return;
  }
}

namespace {
void resolvedLater(std::size_t) { growlRegister(); }
void notifyText(const char* text, xPL_MessagePtr) { growlNotify(text); }
void noTick(long long) {}
}  // namespace

const ReceiverKind kUdpReceivers = {"udp",      kGrowlPort,    growlSetup, notifyText, growlBeginBatch, growlFlush,
                                    growlClose, resolvedLater, noTick,     nullptr};

}  // namespace tarnwick
