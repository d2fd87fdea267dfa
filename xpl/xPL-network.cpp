// xPL-network -- following the host's network: the interface the library
// sends from (named by the application or chosen here), its address, net
// mask and broadcast address; the kernel's route-netlink announcements of
// address, link and route changes, read from a socket on the loop; the
// re-reading that takes a new address (heartbeats at once) or pauses
// sending while there is none; the application's listener of the host's
// address changes; the public getters and setters of the attachment.
//
// The sockets themselves, the event loop and the receive path are xPL-io's:
// this unit reads the interface through the sending socket and registers its
// netlink socket with the loop.  Everything here runs on the loop's thread.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "xPL_priv.h"

namespace xpl {

in_addr xPLInterfaceAddr{};
sockaddr_in xPLBroadcastAddr{};

// No usable address on the interface (or none chosen): xPL_sendRawMessage
// sends nothing until one comes.  Set only while the runtime runs.
bool sendingPaused = false;

namespace {

inline constexpr int kInterfaceListBytes = 1024;
inline constexpr int kInterfaceNameStorage = 64;

static_assert(kMaxInterfaceNameLength < IFNAMSIZ, "a kept name must fit an interface request");
static_assert(kMaxInterfaceNameLength < kInterfaceNameStorage);

// ---------------------------------------------------------------------------
// Attachment state
// ---------------------------------------------------------------------------

char xPLInterfaceName[kInterfaceNameStorage] = "";
// The caller named the interface (a non-empty xPL_setBroadcastInterface):
// the library never moves to another one.  Otherwise the name is the
// library's own choice and is made again whenever that interface has no
// usable address.
bool interfaceNamed = false;
// Opt-in (xPL_setWaitForNetwork): start-up without a usable address
// succeeds with sending paused instead of failing.
bool waitForNetwork = false;
// The interface's system index while attached (0: none).
unsigned attachedIndex = 0;
// The kernel's announcements of address, link and route changes (-1: not
// watched, e.g. refused by a sandbox; the tick then re-reads while paused).
int netlinkFD = -1;
// The last name asked for was refused: start-up must fail rather than run on
// an interface nobody asked for.
bool interfaceNameRefused = false;

// A cleared interface request for `name` (address family IPv4); the copy
// never runs past the request's name field.
ifreq interfaceRequest(const char* name) noexcept {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  const std::size_t length = strnlen(name, IFNAMSIZ - 1);
  std::memcpy(req.ifr_name, name, length);
  req.ifr_addr.sa_family = AF_INET;
  return req;
}

in_addr addressOf(const sockaddr& address) noexcept {
  sockaddr_in inet;
  std::memcpy(&inet, &address, sizeof inet);
  return inet.sin_addr;
}

}  // namespace

Bool findDefaultInterface(int sockfd) {
  alignas(ifreq) char listBuffer[kInterfaceListBytes];
  ifconf conf{};
  conf.ifc_len = sizeof listBuffer;
  conf.ifc_buf = listBuffer;
  if (::ioctl(sockfd, SIOCGIFCONF, &conf) < 0) return FALSE;

  const int records = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < records; ++i) {
    ifreq listed;
    std::memcpy(&listed, listBuffer + static_cast<std::size_t>(i) * sizeof(ifreq), sizeof listed);
    ifreq req = interfaceRequest(listed.ifr_name);
    if (::ioctl(sockfd, SIOCGIFFLAGS, &req) < 0) continue;
    const int flags = req.ifr_flags;  // signed, as the system gives it
    xPL_Debug("Checking if interface %s is valid w/flags %d", req.ifr_name, flags);
    if ((flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0) {
      std::memset(xPLInterfaceName, 0, sizeof xPLInterfaceName);
      std::memcpy(xPLInterfaceName, req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ - 1));
      xPL_Debug("Choose interface %s as default interface", xPLInterfaceName);
      return TRUE;
    }
  }
  return FALSE;
}

namespace {

// Whether the loopback is the only interface that is up, with its name
// into `name` (IFNAMSIZ bytes).  Every interface counts, with an address or
// without, once it has a link (running): one that waits for its address (a
// boot before DHCP) is not a host off the network; one without a link (a
// cable out, a radio not associated) is.
bool onlyLoopbackUp(char* name) noexcept {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool loopbackUp = false;
  bool otherUp = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) == 0) {
      if ((entry->ifa_flags & IFF_RUNNING) != 0) otherUp = true;
    } else if (!loopbackUp) {
      loopbackUp = true;
      std::memset(name, 0, IFNAMSIZ);
      std::memcpy(name, entry->ifa_name, strnlen(entry->ifa_name, IFNAMSIZ - 1));
    }
  }
  ::freeifaddrs(list);
  return loopbackUp && !otherUp;
}

// The way out for a host off the network (a laptop, a container, a CI
// machine), for the line about finding no interface: the loopback serves
// the programs of this host alone, and only when asked for.  Empty when
// another interface is up.  `text` holds kInterfaceHintBytes.
constexpr std::size_t kInterfaceHintBytes = 128;
void loopbackHint(char* text) noexcept {
  text[0] = '\0';
  char loopback[IFNAMSIZ] = "";
  if (onlyLoopbackUp(loopback)) {
    std::snprintf(text, kInterfaceHintBytes,
                  "only the loopback interface is up: --interface %s uses it (xPL on this host only)", loopback);
  }
}

// What one interface offers for sending.
enum class AttachResult { kAttached, kNoAddress, kNoNetmask, kDown };

struct Attachment {
  in_addr address;  // network byte order
  in_addr netmask;
};

// Reads the IPv4 address and net mask of `name` through `sockfd`.  With
// `requireUp`, an interface that is down (or missing) offers nothing: its
// address may stay, but nothing sent through it leaves the host.
AttachResult readAttachment(int sockfd, const char* name, bool requireUp, Attachment* found) noexcept {
  ifreq req = interfaceRequest(name);
  if (requireUp && (::ioctl(sockfd, SIOCGIFFLAGS, &req) < 0 || (req.ifr_flags & IFF_UP) == 0))
    return AttachResult::kDown;
  req = interfaceRequest(name);
  if (::ioctl(sockfd, SIOCGIFADDR, &req) < 0) return AttachResult::kNoAddress;
  found->address = addressOf(req.ifr_addr);
  if (requireUp && found->address.s_addr == 0) return AttachResult::kNoAddress;
  req = interfaceRequest(name);
  if (::ioctl(sockfd, SIOCGIFNETMASK, &req) < 0) return AttachResult::kNoNetmask;
  found->netmask = addressOf(req.ifr_netmask);
  return AttachResult::kAttached;
}

void applyAttachment(const Attachment& found) noexcept {
  xPLInterfaceAddr = found.address;
  std::memset(&xPLBroadcastAddr, 0, sizeof xPLBroadcastAddr);
  xPLBroadcastAddr.sin_family = AF_INET;
  // Bitwise on the network-order values: the byte order does not matter.
  xPLBroadcastAddr.sin_addr.s_addr = found.address.s_addr | ~found.netmask.s_addr;
  xPLBroadcastAddr.sin_port = htons(static_cast<std::uint16_t>(kXplPort));
  attachedIndex = ::if_nametoindex(xPLInterfaceName);
}

// No address: nothing is sent, and the addresses shown are 0.0.0.0 until
// one comes.  A named interface keeps its index (0 while it does not exist)
// so that its announcements are recognised.
void detachAddresses() noexcept {
  xPLInterfaceAddr.s_addr = 0;
  std::memset(&xPLBroadcastAddr, 0, sizeof xPLBroadcastAddr);
  xPLBroadcastAddr.sin_family = AF_INET;
  xPLBroadcastAddr.sin_port = htons(static_cast<std::uint16_t>(kXplPort));
  attachedIndex = interfaceNamed ? ::if_nametoindex(xPLInterfaceName) : 0;
}

// Reads the interface's state again and follows it: a new address or net
// mask is taken at once and announced in a heartbeat of every enabled
// service (the hub learns the new remote-ip); no usable address pauses
// sending.  An interface of the library's choosing that has no usable
// address is chosen again by the start-up rule.  One log line per change.
void followInterface() {
  if (!runtimeRunning() || xPLBroadcastFD < 0) return;
  Attachment found{};
  bool attached = xPLInterfaceName[0] != '\0' &&
                  readAttachment(xPLBroadcastFD, xPLInterfaceName, true, &found) == AttachResult::kAttached;
  if (!attached && !interfaceNamed && findDefaultInterface(xPLBroadcastFD))
    attached = readAttachment(xPLBroadcastFD, xPLInterfaceName, true, &found) == AttachResult::kAttached;
  if (!attached) {
    detachAddresses();
    if (sendingPaused) return;
    sendingPaused = true;
    xPL_Error("no IPv4 address on %s: sending paused", describedInterface());
    return;
  }
  const sockaddr_in before = xPLBroadcastAddr;
  const in_addr addressBefore = xPLInterfaceAddr;
  applyAttachment(found);
  const bool resumed = sendingPaused;
  if (!resumed && addressBefore.s_addr == xPLInterfaceAddr.s_addr &&
      before.sin_addr.s_addr == xPLBroadcastAddr.sin_addr.s_addr)
    return;
  sendingPaused = false;
  char address[INET_ADDRSTRLEN] = "";
  char broadcast[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &xPLInterfaceAddr, address, sizeof address);
  ::inet_ntop(AF_INET, &xPLBroadcastAddr.sin_addr, broadcast, sizeof broadcast);
  notice("%s IPv4 address %s on %s (broadcast %s)", resumed ? "sending again from" : "now using", address,
         xPLInterfaceName, broadcast);
  renewHeartbeats();
}

// ---------------------------------------------------------------------------
// Watching the kernel's announcements
// ---------------------------------------------------------------------------

inline constexpr unsigned kNetlinkGroups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
inline constexpr std::size_t kNetlinkBufferBytes = 8192;
// Datagrams read per readiness: a burst beyond this waits for the next poll.
inline constexpr int kNetlinkReadsPerCall = 32;

// Reads `T` from `data + offset` when it fits in `length` bytes.
template <typename T>
bool readAt(const unsigned char* data, std::size_t length, std::size_t offset, T* out) noexcept {
  if (offset > length || length - offset < sizeof(T)) return false;
  std::memcpy(out, data + offset, sizeof(T));
  return true;
}

// The output interface of a route message (0: none named).
unsigned routeOutputInterface(const unsigned char* message, std::size_t length) noexcept {
  for (std::size_t at = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))); at < length;) {
    rtattr attribute{};
    if (!readAt(message, length, at, &attribute) || attribute.rta_len < sizeof attribute) return 0;
    unsigned index = 0;
    if (attribute.rta_type == RTA_OIF && readAt(message, length, at + RTA_LENGTH(0), &index)) return index;
    at += RTA_ALIGN(attribute.rta_len);
  }
  return 0;
}

// Whether one message (its header says `type`, `length` bytes in all) may
// change what the watched interface offers.
bool messageConcerns(const unsigned char* message, std::size_t length, std::uint16_t type,
                     const WatchedInterface& watched) noexcept {
  const std::size_t payload = NLMSG_LENGTH(0);
  switch (type) {
    case NLMSG_ERROR:
    case NLMSG_OVERRUN:
      return true;  // something was lost: read the state whole
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      ifaddrmsg address{};
      if (!readAt(message, length, payload, &address)) return true;
      if (address.ifa_family != AF_INET) return false;
      return !watched.attached || address.ifa_index == watched.index;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      ifinfomsg link{};
      if (!readAt(message, length, payload, &link)) return true;
      return !watched.attached || static_cast<unsigned>(link.ifi_index) == watched.index;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg route{};
      if (!readAt(message, length, payload, &route)) return true;
      if (route.rtm_family != AF_INET) return false;
      return !watched.attached || routeOutputInterface(message, length) == watched.index;
    }
    default:
      return false;
  }
}

// The application's listeners of the host's address changes, called newest
// first; a listener may add or remove listeners while it is called.
struct AddressChangeRegistration {
  xPL_AddressChangeListener listener;
  xPL_ObjectPtr userValue;
};
AddressChangeRegistration* addressChangeList = nullptr;
int addressChangeCount = 0;
int addressChangeAllocCount = 0;

void tellAddressChangeListeners() {
  for (int i = addressChangeCount - 1; i >= 0; --i) {
    if (i >= addressChangeCount) continue;  // an earlier listener removed some
    const AddressChangeRegistration registration = addressChangeList[i];
    registration.listener(registration.userValue);
  }
}

// The host's IPv4 addresses (network byte order) for xPL_isLocalAddress:
// read when first asked, again whenever the kernel announces a change of
// any interface's address, link or route, and on a miss (without the
// netlink watch at most once per kLocalAddressRefreshGapMs, so that forged
// datagrams cannot make a caller spin on getifaddrs).
constexpr long long kLocalAddressRefreshGapMs = 1000;
std::vector<in_addr_t> localAddresses;
bool localAddressesWanted = false;
long long localAddressesAtMs = 0;

// Reads the list again; true when it changed.
bool readLocalAddresses() {
  localAddressesAtMs = monotonicMs();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int savedErrno = errno;
    xPL_Error("Cannot read this host's addresses: %s (%d)", std::strerror(savedErrno), savedErrno);
    return false;  // the last list read stays
  }
  std::vector<in_addr_t> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  if (found == localAddresses) return false;
  localAddresses.swap(found);
  return true;
}

bool isKnownLocal(in_addr_t address) noexcept {
  for (const in_addr_t known : localAddresses)
    if (known == address) return true;
  return false;
}

// Whether anything asks about the host's addresses (not only the watched
// interface's): a listener, or the local address list.
bool anyAddressWanted() noexcept { return addressChangeCount > 0 || localAddressesWanted; }

// Set while announcements are being taken: a listener asking about an
// address from inside takes none again.
bool takingAnnouncements = false;

// Reads what the kernel announced (at most kNetlinkReadsPerCall datagrams),
// follows the watched interface when it may have changed, and, when any of
// the host's IPv4 addresses may have, reads the local address list again
// and tells the application's listeners.
void takeAnnouncements(int fd) {
  if (takingAnnouncements) return;
  takingAnnouncements = true;
  alignas(nlmsghdr) unsigned char buffer[kNetlinkBufferBytes];
  bool recheck = false;
  bool anyAddress = false;
  // "Nothing attached" makes every IPv4 address, link and route change of
  // any interface count: what the application's listeners are told about.
  constexpr WatchedInterface kAnyInterface{0, false};
  for (int reads = 0; reads < kNetlinkReadsPerCall; ++reads) {
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // announcements were dropped: read the state whole
        recheck = anyAddress = true;
        continue;
      }
      break;
    }
    // Only the kernel speaks for the interfaces; a process could send here too.
    if (sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;
    if (static_cast<std::size_t>(got) > sizeof buffer) {  // cut: read the state whole
      recheck = anyAddress = true;
      continue;
    }
    const auto length = static_cast<std::size_t>(got);
    if (netlinkAsksRecheck(buffer, length, watchedInterface())) recheck = true;
    if (anyAddressWanted() && netlinkAsksRecheck(buffer, length, kAnyInterface)) anyAddress = true;
  }
  if (recheck) followInterface();
  if (anyAddress) {
    if (localAddressesWanted) readLocalAddresses();
    tellAddressChangeListeners();
  }
  takingAnnouncements = false;
}

void onNetlinkReadable(int fd, int, int) { takeAnnouncements(fd); }

}  // namespace

WatchedInterface watchedInterface() noexcept { return WatchedInterface{attachedIndex, !sendingPaused}; }

bool netlinkAsksRecheck(const void* data, std::size_t length, const WatchedInterface& watched) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t at = 0; at < length;) {
    nlmsghdr header{};
    if (!readAt(bytes, length, at, &header) || header.nlmsg_len < sizeof header ||
        header.nlmsg_len > length - at)
      return true;  // malformed or cut: read the state whole
    if (messageConcerns(bytes + at, header.nlmsg_len, header.nlmsg_type, watched)) return true;
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return false;
}

void recheckNetwork() { followInterface(); }

bool isFollowingNetwork() noexcept { return netlinkFD >= 0; }

const char* describedInterface() noexcept { return interfaceNamed ? xPLInterfaceName : "any interface"; }

// Without the watch (a sandbox may refuse netlink) a paused attachment is
// read again on every tick instead.
void openNetlinkWatch() {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) {
    const int savedErrno = errno;
    xPL_Debug("Not following address changes: netlink %s (%d)", std::strerror(savedErrno), savedErrno);
    return;
  }
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = kNetlinkGroups;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    const int savedErrno = errno;
    xPL_Debug("Not following address changes: netlink bind %s (%d)", std::strerror(savedErrno), savedErrno);
    return;
  }
  if (!xPL_addIODevice(onNetlinkReadable, -1, sock.get(), TRUE, FALSE, FALSE)) return;
  netlinkFD = sock.release();
}

void closeNetlinkWatch() noexcept {
  if (netlinkFD < 0) return;
  xPL_removeIODevice(netlinkFD);
  UniqueFd(netlinkFD).reset();
  netlinkFD = -1;
}

Bool setupBroadcastAddr() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, udpProtocol()));
  if (!sock.valid()) {
    const int savedErrno = errno;
    xPL_Error("Unable to create broadcast socket %s (%d)", std::strerror(savedErrno), savedErrno);
    return FALSE;
  }
  if (!setIntOption(sock.get(), SO_BROADCAST, 1)) {
    const int savedErrno = errno;
    xPL_Error("Unable to set SO_BROADCAST on socket %s (%d)", std::strerror(savedErrno), savedErrno);
    return FALSE;
  }
  if (interfaceNameRefused) {
    xPL_Error("No interface chosen in place of the refused interface name");
    return FALSE;
  }
  // A name of the library's own choosing is chosen again at every start.
  if (!interfaceNamed) std::memset(xPLInterfaceName, 0, sizeof xPLInterfaceName);

  Attachment found{};
  AttachResult result = AttachResult::kNoAddress;
  bool noneFound = false;  // none named, and none up (but the loopback) with an address
  if (xPLInterfaceName[0] != '\0' || findDefaultInterface(sock.get())) {
    result = readAttachment(sock.get(), xPLInterfaceName, waitForNetwork, &found);
  } else if (waitForNetwork) {
    noneFound = true;
  } else {
    xPL_Error("Could not find a working, non-loopback network interface");
    char hint[kInterfaceHintBytes];
    loopbackHint(hint);
    if (hint[0] != '\0') notice("%s", hint);
    return FALSE;
  }
  if (result != AttachResult::kAttached && !waitForNetwork) {
    if (result == AttachResult::kNoNetmask) {
      xPL_Error("Unable to extract the interface net mask");
    } else {
      xPL_Error("Unable to get IP addr for interface %s", xPLInterfaceName);
      notice("%s is missing or has no IPv4 address: --interface names another (lo: xPL on this host only)",
             xPLInterfaceName);
    }
    return FALSE;
  }

  if (result == AttachResult::kAttached) {
    applyAttachment(found);
    sendingPaused = false;
    xPL_Debug("Auto-assigning IP address of %s", inet_ntoa(xPLInterfaceAddr));
  } else {
    detachAddresses();
    sendingPaused = true;
    // Only when no interface could be chosen: one that is up waits for its
    // address (a boot before DHCP), a named one is the caller's choice.
    char hint[kInterfaceHintBytes] = "";
    if (noneFound) loopbackHint(hint);
    notice("waiting for an IPv4 address on %s%s%s", describedInterface(), hint[0] != '\0' ? "; " : "", hint);
  }

  xPLBroadcastFD = sock.release();
  markNonblocking(xPLBroadcastFD);
  xPL_Debug("Assigned xPL Broadcast address of %s, port %d", inet_ntoa(xPLBroadcastAddr.sin_addr),
            kXplPort);
  return TRUE;
}

}  // namespace xpl

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

using namespace xpl;

void xpl::takeAddressAnnouncements() {
  if (netlinkFD >= 0 && anyAddressWanted()) takeAnnouncements(netlinkFD);
}

void xPL_addAddressChangeListener(xPL_AddressChangeListener theListener, xPL_ObjectPtr userValue) {
  if (theListener == nullptr) return;
  if (!ensureRoom(addressChangeList, addressChangeCount, addressChangeAllocCount, kListenerGrowBy)) {
    xPL_Error("Unable to add %s listener -- out of memory", "address change");
    return;
  }
  addressChangeList[addressChangeCount++] = AddressChangeRegistration{theListener, userValue};
}

Bool xPL_removeAddressChangeListener(xPL_AddressChangeListener theListener) {
  for (int i = 0; i < addressChangeCount; ++i) {
    if (addressChangeList[i].listener != theListener) continue;
    for (int j = i + 1; j < addressChangeCount; ++j) addressChangeList[j - 1] = addressChangeList[j];
    --addressChangeCount;
    return TRUE;
  }
  return FALSE;
}

Bool xPL_isLocalAddress(unsigned int theAddress) {
  static_assert(sizeof(unsigned int) == sizeof(in_addr_t), "an IPv4 address fits the public type");
  if (!localAddressesWanted) {
    localAddressesWanted = true;
    readLocalAddresses();
  }
  if (isKnownLocal(theAddress)) return TRUE;
  // A miss: an address added just before a datagram from it may still be
  // announced behind that datagram.
  if (netlinkFD >= 0) {
    takeAnnouncements(netlinkFD);
  } else if (monotonicMs() - localAddressesAtMs >= kLocalAddressRefreshGapMs && readLocalAddresses()) {
    // Without the kernel's announcements a change is learnt here.
    tellAddressChangeListeners();
  }
  return isKnownLocal(theAddress) ? TRUE : FALSE;
}

String xPL_getBroadcastIPAddr(void) { return inet_ntoa(xPLBroadcastAddr.sin_addr); }
String xPL_getListenerIPAddr(void) { return inet_ntoa(xPLInterfaceAddr); }
String xPL_getBroadcastInterface(void) { return xPLInterfaceName; }
void xPL_setWaitForNetwork(Bool waitForIt) { waitForNetwork = waitForIt != FALSE; }
Bool xPL_isNetworkAttached(void) { return runtimeRunning() && !sendingPaused ? TRUE : FALSE; }

// A name longer than the system allows could never be found and would not
// fit an interface request: it is refused, the held name stays, and start-up
// fails until a usable name is given, as it does for a name that does not
// exist (never a silent fall-back to an interface of the library's choosing).
void xPL_setBroadcastInterface(const char* newInterfaceName) {
  if (runtimeRunning() || newInterfaceName == nullptr) return;
  const std::size_t length = strnlen(newInterfaceName, kInterfaceNameStorage);
  if (length > static_cast<std::size_t>(kMaxInterfaceNameLength)) {
    xPL_Error("Interface name %.*s... is longer than %d characters - refused",
              kMaxInterfaceNameLength, newInterfaceName, kMaxInterfaceNameLength);
    interfaceNameRefused = true;
    return;
  }
  interfaceNameRefused = false;
  interfaceNamed = length > 0;
  std::memset(xPLInterfaceName, 0, sizeof xPLInterfaceName);
  std::memcpy(xPLInterfaceName, newInterfaceName, length);
}
