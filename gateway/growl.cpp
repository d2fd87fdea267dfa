// growl.cpp -- the Growl UDP sender.
#include "growl.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "growl_packet.h"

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

// perror's report, then the socket is dropped: a half-set-up socket is never used.
void failSetup(const char* label) noexcept {
  std::perror(label);
  closeGrowlSocket();
}

bool setIntOption(int option) noexcept {
  const int one = 1;
  return ::setsockopt(growlfd, SOL_SOCKET, option, &one, sizeof one) == 0;
}

void sendPacket(const growl::PacketBuffer& data, std::size_t length, const char* label) noexcept {
  if (::send(growlfd, data.data(), length, 0) < 0) std::perror(label);
}

}  // namespace

void growlSetup() {
  growlport = static_cast<std::int16_t>(kGrowlPort);
  closeGrowlSocket();

  const protoent* udp = ::getprotobyname("udp");
  if (udp == nullptr) {
    std::fputs("tarnwick: cannot find UDP protocol number\n", stderr);
    std::exit(1);
  }

  growlfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, udp->p_proto);
  if (growlfd < 0) {
    std::perror("growl socket");
    growlfd = -1;
    return;
  }
  if (!setIntOption(SO_REUSEADDR)) return failSetup("SO_REUSEADDR");
  if (!setIntOption(SO_BROADCAST)) return failSetup("SO_BROADCAST");

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(kGrowlAddress);
  destination.sin_port = htons(static_cast<std::uint16_t>(growlport));
  // The system picks the local port here; the socket is never bound itself.
  if (::connect(growlfd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0)
    return failSetup("bind");

  growlRegister();
}

void growlRegister() {
  growl::PacketBuffer data;
  const growl::BuildResult built = growl::buildRegistration(data, appname, notename, password);
  switch (built.status) {
    case growl::BuildStatus::kOk:
    case growl::BuildStatus::kShortened:
      sendPacket(data, built.length, "registration send");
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
      sendPacket(data, built.length, "notification send");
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

}  // namespace tarnwick
