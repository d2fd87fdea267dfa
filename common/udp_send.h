// udp_send.h -- UDP sockets as the daemon and the hub open them, and the
// batched sender.
#ifndef XPL_SUPPORT_UDP_SEND_H
#define XPL_SUPPORT_UDP_SEND_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace support {

// The protocol number of UDP: the system's protocol table where it names it,
// else the number the socket API fixes (minimal roots and container images
// often lack /etc/protocols).
inline int udpProtocolNumber() {
  const protoent* udp = ::getprotobyname("udp");
  return udp != nullptr ? udp->p_proto : IPPROTO_UDP;
}

// Sends headers[0, count) in order with as few sendmmsg calls as the kernel
// allows.  A message whose send fails is handed to `failed` (its index and
// the errno) and skipped; the rest still go.
template <typename Failed>
void sendEachMessage(int fd, mmsghdr* headers, std::size_t count, Failed failed) {
  std::size_t done = 0;
  while (done < count) {
    const int sent = ::sendmmsg(fd, headers + done, static_cast<unsigned>(count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    failed(done, errno);
    ++done;
  }
}

}  // namespace support

#endif  // XPL_SUPPORT_UDP_SEND_H
