// xPL-io -- the event loop (device table, timeout table, the tick), the
// xPL sockets (the sending socket, the receiving socket in hub or standalone
// mode), the socket read (a batch of datagrams per recvmmsg call, each handed
// to the reader and the listeners), the fairly unique identifier and the
// start-up and shutdown of the runtime.  Which interface the sending socket
// sends from, and following its changes, is xPL-network's.
//
// Everything here runs on the one thread that owns the runtime.  The runtime
// counts as up exactly while xPLFD is not -1; the event loop tests that after
// every poll and every handler call, which is how a shutdown ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "xPL_priv.h"

// Public globals (C linkage through xPL.h).
int xPLFD = -1;
int xPLPID = 0;

namespace xpl {

int xPLBroadcastFD = -1;
int xPLPort = kXplPort;
xPL_ConnectType xPLconnectType = xcViaHub;

// The protocol number of UDP: the system's protocol table where it names it,
// else the number the socket API fixes.  Minimal roots and container images
// often lack /etc/protocols; a missing table must not stop start-up.
int udpProtocol() {
  const protoent* udp = ::getprotobyname("udp");
  return udp != nullptr ? udp->p_proto : IPPROTO_UDP;
}

bool setIntOption(int fd, int option, int value) noexcept {
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

namespace {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr int kPollSliceMs = 1000;           // longest single poll
inline constexpr int kTickPeriodMs = 1000;          // a busy loop still ticks this often
inline constexpr int kHeartbeatCheckGapSeconds = 4; // once confirmed: check when more has passed
inline constexpr int kReceiveBufferGoal = 1024000;  // bytes
inline constexpr int kReceiveBufferStep = 64000;    // bytes
inline constexpr int kIdentPrefixLength = 8;
inline constexpr int kIdentLength = 16;
inline constexpr int kBase36DigitsWritten = 8;
inline constexpr char kBase36Table[] = "0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr unsigned kBase36 = 36;

// ---------------------------------------------------------------------------
// Event loop state
// ---------------------------------------------------------------------------

struct PollUserInfo {
  xPL_IOHandler ioHandler;
  int userValue;
};

struct TimeoutHandler {
  int timeoutInterval;       // seconds between runs
  long long lastTimedoutAt;  // monotonic second of registration or of the last run
  xPL_TimeoutHandler timeoutHandler;
  xPL_ObjectPtr userValue;
  unsigned passMark;       // the check pass that last looked at this entry (0: none)
};

// The I/O device table.  Invariants: pollInfo and pollUserInfo are indexed
// alike and both hold at least pollInfoSize entries; positions 0 to
// pollInfoCount - 1 are in use.  pollInfo is handed to poll() as it is.
pollfd* pollInfo = nullptr;
PollUserInfo* pollUserInfo = nullptr;
int pollInfoCount = 0;
int pollInfoSize = 0;

// The timeout handler table: positions 0 to timeoutCount - 1 are in use.
TimeoutHandler* timeoutList = nullptr;
int timeoutCount = 0;
int timeoutAllocCount = 0;
unsigned timeoutPass = 0;

// Rate gates of the tick (monotonic seconds; -1 = never).  Elapsed time is
// always measured on the monotonic clock: a wall clock set back would
// otherwise hold the timers and heartbeats for as long as it was set back.
long long timeoutChecksLastDoneAt = -1;
long long heartbeatCheckLastDoneAt = -1;
// Monotonic milliseconds of the last tick; -1 = never.
long long lastTickAtMs = -1;

// Tests only: replacements for the system's clocks (null: the system's).
MonotonicClock monotonicOverride = nullptr;
WallClock wallOverride = nullptr;

// Tests only: growth beyond this many slots is refused (-1: no limit).
int tableSlotLimit = -1;

// ---------------------------------------------------------------------------
// Start-up state
// ---------------------------------------------------------------------------

Bool xPL_IODeviceInstalled = FALSE;
// The router is registered once per process: shutdown does not remove it,
// and a second registration would route every message twice.
bool routerRegistered = false;

// Fixed at the first identifier request and kept for the process's life.
char uniqueIDPrefix[kIdentPrefixLength + 1] = "";

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

long long monotonicSeconds() noexcept { return monotonicMs() / 1000; }

// ensureRoom with the test limit applied first.
template <typename T>
[[nodiscard]] bool growTable(T*& storage, int used, int& allocated, int step) noexcept {
  if (used == allocated && tableSlotLimit >= 0 && allocated + step > tableSlotLimit) return false;
  return ensureRoom(storage, used, allocated, step);
}

// Both device arrays grow together; pollInfoSize changes only once both hold
// the new size.  If only pollInfo grew, it is merely larger than recorded.
bool makeRoomForDevice() noexcept {
  if (pollInfoCount < pollInfoSize) return true;
  int infoAlloc = pollInfoSize;
  int userAlloc = pollInfoSize;
  if (!growTable(pollInfo, pollInfoCount, infoAlloc, kIODeviceGrowBy)) return false;
  if (!growTable(pollUserInfo, pollInfoCount, userAlloc, kIODeviceGrowBy)) return false;
  pollInfoSize = infoAlloc;
  return true;
}

// The next position of a downward scan after a handler ran at `index`: the
// handler may have shrunk the table below it.
int nextDownward(int index, int count) noexcept { return std::min(index - 1, count - 1); }

int chooseSlice(int theTimeout, int timeoutsSoFar) noexcept {
  if (theTimeout == -1) return kPollSliceMs;
  if (theTimeout <= 0) return 0;
  return std::min(kPollSliceMs, theTimeout - timeoutsSoFar);
}

// Polls every device for at most `slice` ms; interrupted polls are repeated
// while the runtime runs.  Answers the ready count, or -1 with *pollErrno.
int pollDevices(int slice, int* pollErrno) noexcept {
  for (;;) {
    const int ready = ::poll(pollInfo, static_cast<nfds_t>(pollInfoCount), slice);
    if (ready >= 0) return ready;
    const int savedErrno = errno;
    if (savedErrno != EINTR) {
      *pollErrno = savedErrno;
      return -1;
    }
    if (!runtimeRunning()) return 0;  // a signal handler shut the runtime down
  }
}

// Calls the handlers of the ready devices, newest first, until the poll's
// count is used up, the table is passed or the runtime goes down.  An entry's
// returned events are cleared before its handler runs, so an entry that a
// removal shifts down is not served twice in one pass; entries added during
// the pass have no returned events and wait for the next poll.
void serveReadyDevices(int activeDevices) {
  for (int i = pollInfoCount - 1; i >= 0 && activeDevices > 0; i = nextDownward(i, pollInfoCount)) {
    const short returned = pollInfo[i].revents;
    if (returned == 0) continue;
    pollInfo[i].revents = 0;
    const int fd = pollInfo[i].fd;
    const PollUserInfo user = pollUserInfo[i];
    user.ioHandler(fd, returned, user.userValue);
    if (!runtimeRunning()) return;
    --activeDevices;
  }
}

bool tickIsOverdue() noexcept {
  return lastTickAtMs < 0 || monotonicMs() - lastTickAtMs >= kTickPeriodMs;
}

// The poll slice, cut short so that the loop wakes when the next pending
// discovery answer falls due.
int shortenForDeadline(int slice) noexcept {
  const long long dueAtMs = nextDiscoveryAnswerAtMs();
  if (dueAtMs < 0 || slice == 0) return slice;
  const long long untilDue = std::max(0LL, dueAtMs - monotonicMs());
  return untilDue < slice ? static_cast<int>(untilDue) : slice;
}

void runEventLoop(int theTimeout) {
  int timeoutsSoFar = 0;  // ms of idle waiting; counted only for a positive limit
  bool timeoutDone = false;

  while (runtimeRunning()) {
    const int limitSlice = chooseSlice(theTimeout, timeoutsSoFar);
    const int slice = shortenForDeadline(limitSlice);
    int pollErrno = 0;
    const int activeDevices = pollDevices(slice, &pollErrno);
    if (!runtimeRunning()) break;
    if (activeDevices < 0) {
      xPL_Debug("Error while polling devices - %s (%d) - terminating", std::strerror(pollErrno),
                pollErrno);
      return;
    }

    if (activeDevices > 0) {
      timeoutsSoFar = 0;  // activity starts the idle count again
      serveReadyDevices(activeDevices);
    } else if (slice < limitSlice) {
      // Woken early for a deadline: the idle time still counts toward the
      // caller's limit, and the slice is not over.
      if (theTimeout > 0) timeoutsSoFar += slice;
    } else {  // an idle slice
      if (slice < kPollSliceMs) break;
      doTimeouts();
      timeoutDone = true;
      if (theTimeout > 0) timeoutsSoFar += slice;
      continue;
    }
    if (!runtimeRunning()) break;
    sendDueDiscoveryAnswers(monotonicMs());
    // A device that is ready at least once a second must not hold the
    // heartbeats and timers back: tick at least once per second regardless.
    if (tickIsOverdue()) {
      doTimeouts();
      timeoutDone = true;
    }
  }

  if (!timeoutDone) doTimeouts();
}

// Reads SO_RCVBUF; on failure answers false with the error number.
bool readReceiveBufferSize(int fd, int* size, int* error) noexcept {
  socklen_t length = sizeof *size;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, size, &length) == 0) return true;
  *error = errno;
  return false;
}

// Opens the receiving socket bound to the wildcard address and `port`
// (0: the system chooses).  Answers -1 after logging on failure.
int openListenerSocket(int port, bool reuseAddress) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, udpProtocol()));
  if (!sock.valid()) {
    const int savedErrno = errno;
    xPL_Debug("Unable to create listener socket %s (%d)", std::strerror(savedErrno), savedErrno);
    return -1;
  }
  if (reuseAddress && !setIntOption(sock.get(), SO_REUSEADDR, 1)) {
    const int savedErrno = errno;
    xPL_Debug("Unable to set SO_REUSEADDR on socket %s (%d)", std::strerror(savedErrno), savedErrno);
    return -1;
  }
  if (!setIntOption(sock.get(), SO_BROADCAST, 1)) {
    const int savedErrno = errno;
    xPL_Debug("Unable to set SO_BROADCAST on socket %s (%d)", std::strerror(savedErrno), savedErrno);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    const int savedErrno = errno;
    xPL_Debug("Unable to bind listener socket to port %d, %s (%d)", xPLPort,
              std::strerror(savedErrno), savedErrno);
    return -1;
  }
  return sock.release();
}

Bool attemptStandaloneConnection() {
  const int fd = openListenerSocket(xPLPort, true);
  if (fd < 0) return FALSE;
  xPLFD = fd;
  markNonblocking(xPLFD);
  maximizeReceiveBufferSize(xPLFD);
  xPL_Debug("xPL Started in standalone mode");
  return TRUE;
}

Bool attempHubConnection() {
  UniqueFd sock(openListenerSocket(0, false));
  if (!sock.valid()) return FALSE;
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) < 0) {
    const int savedErrno = errno;
    xPL_Debug("Unable to fetch socket info for bound listener, %s (%d)", std::strerror(savedErrno),
              savedErrno);
    return FALSE;
  }
  xPLFD = sock.release();
  xPLPort = ntohs(bound.sin_port);
  markNonblocking(xPLFD);
  maximizeReceiveBufferSize(xPLFD);
  xPL_Debug("xPL Starting in Hub mode on port %d", xPLPort);
  return TRUE;
}

void closeSendingSocket() noexcept {
  UniqueFd(xPLBroadcastFD).reset();
  xPLBroadcastFD = -1;
  sendingPaused = false;
}

void fixIdentifierPrefix() {
  const std::uint32_t address = ntohl(xPLInterfaceAddr.s_addr);
  char prefix[kIdentPrefixLength + 1] = "";
  for (int octet = 0; octet < 4; ++octet) {
    const int value = static_cast<int>((address >> (24 - 8 * octet)) & 0xFFu);
    std::memcpy(prefix + 2 * octet, xPL_intToHex(value), 2);
  }
  prefix[kIdentPrefixLength] = '\0';
  std::memcpy(uniqueIDPrefix, prefix, sizeof prefix);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

// The receiver's buffers: one batch of datagrams read by one recvmmsg call,
// each slot holding at most kMessageBuffSize - 1 bytes and a NUL.  Apart from
// the writer's buffer, so a listener that formats a message while a datagram
// is handled leaves that datagram (and the rest of the batch) intact.
struct ReceiveSlots {
  char data[kMaxDatagramsPerReceive][kMessageBuffSize];
  iovec vectors[kMaxDatagramsPerReceive];
  mmsghdr headers[kMaxDatagramsPerReceive];
  sockaddr_in senders[kMaxDatagramsPerReceive];
};
ReceiveSlots receiveSlots;

// The sender of the datagram whose listeners are running, or null outside
// that: what xPL_getReceivedFrom answers.
const sockaddr_in* currentSender = nullptr;

// Reads up to kMaxDatagramsPerReceive datagrams from `socketFd` without
// waiting; answers how many, or -1 with errno set.
int receiveBatch(int socketFd) {
  for (int i = 0; i < kMaxDatagramsPerReceive; ++i) {
    receiveSlots.vectors[i] = iovec{receiveSlots.data[i], kMessageBuffSize - 1};
    receiveSlots.headers[i] = mmsghdr{};
    receiveSlots.headers[i].msg_hdr.msg_iov = &receiveSlots.vectors[i];
    receiveSlots.headers[i].msg_hdr.msg_iovlen = 1;
    receiveSlots.headers[i].msg_hdr.msg_name = &receiveSlots.senders[i];
    receiveSlots.headers[i].msg_hdr.msg_namelen = sizeof receiveSlots.senders[i];
  }
  return ::recvmmsg(socketFd, receiveSlots.headers, kMaxDatagramsPerReceive, MSG_DONTWAIT, nullptr);
}

// Raw listeners, parse, hub echo, dispatch, release: all of one datagram.
void handleDatagram(int slot) {
  char* const text = receiveSlots.data[slot];
  const int dataLength = static_cast<int>(receiveSlots.headers[slot].msg_len);
  text[dataLength] = '\0';
  const msghdr& header = receiveSlots.headers[slot].msg_hdr;
  const sockaddr_in& sender = receiveSlots.senders[slot];
  currentSender = header.msg_namelen >= sizeof sender && sender.sin_family == AF_INET ? &sender : nullptr;
  struct SenderScope {
    ~SenderScope() { currentSender = nullptr; }
  } senderScope;
  if (debugging()) xPL_Debug("Just read %d bytes as packet [%s]", dataLength, text);
  xPL_dispatchRawEvent(text, dataLength);

  xPL_MessagePtr theMessage = parseDatagram(text, static_cast<std::size_t>(dataLength));
  if (theMessage == nullptr) {
    if (debugging()) xPL_Debug("Error parsing network message - ignored");
    return;
  }
  if (watchingForEcho) noteHubEcho(theMessage);
  if (debugging()) xPL_Debug("Now dispatching valid message");
  xPL_dispatchMessageEvent(theMessage);
  xPL_releaseMessage(theMessage);
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal operations shared with other units and tests
// ---------------------------------------------------------------------------

void checkAllTimeoutHandlers() {
  const long long rightNow = monotonicSeconds();
  if (++timeoutPass == 0) ++timeoutPass;  // 0 marks entries no pass has seen
  const unsigned pass = timeoutPass;

  // Newest first.  A handler may add or remove timeout handlers: added ones
  // are appended above the scan and wait for the next check, and the pass
  // mark keeps an entry that a removal shifts down from running twice.
  for (int i = timeoutCount - 1; i >= 0; i = nextDownward(i, timeoutCount)) {
    TimeoutHandler& entry = timeoutList[i];
    if (entry.passMark == pass) continue;
    entry.passMark = pass;
    const long long elapsedTime = rightNow - entry.lastTimedoutAt;
    if (elapsedTime < entry.timeoutInterval) continue;
    // Stamped before the call: afterwards this position may hold another
    // entry, or none.
    entry.lastTimedoutAt = rightNow;
    const xPL_TimeoutHandler handler = entry.timeoutHandler;
    handler(static_cast<int>(std::min<long long>(elapsedTime, std::numeric_limits<int>::max())),
            entry.userValue);
  }
}

void doTimeouts() {
  lastTickAtMs = monotonicMs();
  const long long rightNow = lastTickAtMs / 1000;

  sendDueDiscoveryAnswers(lastTickAtMs);
  retryFailedConfigSaves(lastTickAtMs);
  if (sendingPaused && !isFollowingNetwork()) recheckNetwork();

  // A lost hub turns the check below back to every tick at once, so the
  // first start-up-rhythm heartbeat goes out in this tick.
  checkHubEcho(lastTickAtMs);
  // Every tick until a hub has echoed us, then at most once in 5 seconds.
  if (heartbeatCheckLastDoneAt == -1 || rightNow - heartbeatCheckLastDoneAt > kHeartbeatCheckGapSeconds ||
      !xPL_isHubConfirmed()) {
    xPL_sendTimelyHeartbeats();
    heartbeatCheckLastDoneAt = rightNow;
  }

  // Timeout handlers at most once per second.
  if (timeoutChecksLastDoneAt == -1 || rightNow - timeoutChecksLastDoneAt > 0) {
    checkAllTimeoutHandlers();
    timeoutChecksLastDoneAt = rightNow;
  }
}

long long monotonicMs() noexcept {
  if (monotonicOverride != nullptr) return monotonicOverride();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

time_t wallSeconds() noexcept { return wallOverride != nullptr ? wallOverride() : std::time(nullptr); }

void setClocksForTest(MonotonicClock monotonic, WallClock wall) noexcept {
  monotonicOverride = monotonic;
  wallOverride = wall;
}

Bool markNonblocking(int thefd) {
  const int flags = ::fcntl(thefd, F_GETFL);
  if (flags < 0) return FALSE;
  return ::fcntl(thefd, F_SETFL, flags | O_NONBLOCK) < 0 ? FALSE : TRUE;
}

// When the current size cannot be read, the start size is 0: every goal from
// the top down is tried and the largest the system accepts is kept.  When the
// final size cannot be read back the increase is unconfirmed and the answer is
// FALSE.
Bool maximizeReceiveBufferSize(int thefd) {
  int startSize = 0;
  int error = 0;
  if (readReceiveBufferSize(thefd, &startSize, &error)) {
    xPL_Debug("Initial receive socket buffer size is %d bytes", startSize);
  } else {
    startSize = 0;
    xPL_Debug("Unable to read receive socket buffer size - %s (%d)", std::strerror(error), error);
  }

  for (int goal = kReceiveBufferGoal; goal > startSize; goal -= kReceiveBufferStep) {
    if (!setIntOption(thefd, SO_RCVBUF, goal)) {
      xPL_Debug("Not able to set receive buffer to %d bytes - retrying", goal);
      continue;
    }
    int finalSize = 0;
    if (!readReceiveBufferSize(thefd, &finalSize, &error)) {
      xPL_Debug("Unable to read receive socket buffer size - %s (%d)", std::strerror(error), error);
      return FALSE;
    }
    xPL_Debug("Actual receive socket buffer size is %d bytes", finalSize);
    return finalSize > startSize ? TRUE : FALSE;
  }
  xPL_Debug("Unable to increase receive buffer size - dang!");
  return FALSE;
}

Bool makeConnection(xPL_ConnectType theConnectType) {
  if (theConnectType == xcStandAlone || theConnectType == xcAuto) {
    xPL_Debug("Attemping standalone xPL");
    if (attemptStandaloneConnection()) {
      xPLconnectType = xcStandAlone;
      return TRUE;
    }
    xPL_Debug("Standalong connect failed - %d %d", static_cast<int>(theConnectType), 0);
    if (theConnectType == xcStandAlone) return FALSE;
  }
  xPL_Debug("Attempting hub based xPL");
  if (!attempHubConnection()) return FALSE;
  xPLconnectType = xcViaHub;
  return TRUE;
}

void longToBase32(unsigned int theValue, String theBuffer) {
  const std::size_t buffLen = std::strlen(theBuffer) + kBase36DigitsWritten;
  std::memset(theBuffer + buffLen - kBase36DigitsWritten, '0', kBase36DigitsWritten);
  theBuffer[buffLen] = '\0';
  // 8 base-36 digits hold any 32-bit value (7 are enough), so the loop ends
  // on its own test before running out of positions.
  for (std::size_t charPtr = buffLen - 1; theValue != 0; --charPtr) {
    theBuffer[charPtr] = kBase36Table[theValue % kBase36];
    theValue /= kBase36;
  }
}

int ioDeviceCount() { return pollInfoCount; }
int ioDeviceAlloc() { return pollInfoSize; }
int timeoutHandlerCount() { return timeoutCount; }

void limitTableSlotsForTest(int maxSlots) { tableSlotLimit = maxSlots; }

void resetTickGates() {
  timeoutChecksLastDoneAt = -1;
  heartbeatCheckLastDoneAt = -1;
  lastTickAtMs = -1;
}

}  // namespace xpl

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

using namespace xpl;

Bool xPL_addIODevice(xPL_IOHandler theIOHandler, int userValue, int theFD, Bool watchRead,
                     Bool watchWrite, Bool watchError) {
  if (!watchRead && !watchWrite && !watchError) return FALSE;
  if (theIOHandler == nullptr) return FALSE;  // would be called on the first readiness
  if (!makeRoomForDevice()) {
    xPL_Error("Unable to add managed IO device fd=%d - the device table cannot grow", theFD);
    return FALSE;
  }
  pollfd& entry = pollInfo[pollInfoCount];
  entry.fd = theFD;
  entry.events = 0;
  entry.revents = 0;
  if (watchRead) entry.events |= POLLIN;
  if (watchWrite) entry.events |= POLLOUT;
  if (watchError) entry.events |= POLLERR;
  pollUserInfo[pollInfoCount] = PollUserInfo{theIOHandler, userValue};
  ++pollInfoCount;
  xPL_Debug("Added managed IO device, now %d devices", pollInfoCount);
  return TRUE;
}

Bool xPL_removeIODevice(int theFD) {
  for (int i = 0; i < pollInfoCount; ++i) {
    if (pollInfo[i].fd != theFD) continue;
    int userCount = pollInfoCount;
    removeAt(pollUserInfo, userCount, i);
    removeAt(pollInfo, pollInfoCount, i);
    xPL_Debug("Removed managed IO device, now %d devices", pollInfoCount);
    return TRUE;
  }
  xPL_Debug("Unable to remove managed IO device, fd=%d not found", theFD);
  return FALSE;
}

void xPL_addTimeoutHandler(xPL_TimeoutHandler timeoutHandler, int timeoutInSeconds,
                           xPL_ObjectPtr userValue) {
  if (timeoutHandler == nullptr) return;  // would be called at the first check
  if (!growTable(timeoutList, timeoutCount, timeoutAllocCount, kTimeoutGrowBy)) {
    xPL_Error("Unable to add timeout handler - the timeout table cannot grow");
    return;
  }
  TimeoutHandler& entry = timeoutList[timeoutCount];
  entry = TimeoutHandler{};
  entry.timeoutInterval = timeoutInSeconds;
  entry.timeoutHandler = timeoutHandler;
  entry.userValue = userValue;
  entry.lastTimedoutAt = monotonicSeconds();
  ++timeoutCount;
}

Bool xPL_removeTimeoutHandler(xPL_TimeoutHandler timeoutHandler) {
  for (int i = 0; i < timeoutCount; ++i) {
    if (timeoutList[i].timeoutHandler != timeoutHandler) continue;
    removeAt(timeoutList, timeoutCount, i);
    return TRUE;
  }
  return FALSE;
}

Bool xPL_processMessages(int theTimeout) {
  runEventLoop(theTimeout);
  return FALSE;
}

Bool xPL_sendRawMessage(const char* theData, int dataLen) {
  if (theData == nullptr || dataLen < 0) {
    xPL_Debug("Unable to broadcast message, %s (%d)", std::strerror(EINVAL), EINVAL);
    return FALSE;
  }
  if (sendingPaused) {
    xPL_Debug("Not sent: no IPv4 address on %s", describedInterface());
    return FALSE;
  }
  const ssize_t sent =
      ::sendto(xPLBroadcastFD, theData, static_cast<std::size_t>(dataLen), 0,
               reinterpret_cast<const sockaddr*>(&xPLBroadcastAddr), sizeof xPLBroadcastAddr);
  // A short count leaves errno untouched: it is reported as 0.
  const int savedErrno = sent < 0 ? errno : 0;
  if (sent != dataLen) {
    xPL_Debug("Unable to broadcast message, %s (%d)", std::strerror(savedErrno), savedErrno);
    return FALSE;
  }
  xPL_Debug("Broadcasted %d bytes (of %d attempted)", static_cast<int>(sent), dataLen);
  return TRUE;
}

int xPL_getFD(void) { return xPLFD; }
xPL_ConnectType xPL_getConnectType(void) { return xPLconnectType; }
int xPL_getPort(void) { return xPLPort; }


String xPL_getFairlyUniqueIdent(void) {
  if (uniqueIDPrefix[0] == '\0') fixIdentifierPrefix();
  timeval now{};
  gettimeofday(&now, nullptr);
  // Wraps every 2^32 ms (about 49.7 days), on purpose.
  const std::uint32_t timeInMillis = static_cast<std::uint32_t>(now.tv_sec) * 1000u +
                                     static_cast<std::uint32_t>(now.tv_usec / 1000);
  char ident[32];
  std::memcpy(ident, uniqueIDPrefix, sizeof uniqueIDPrefix);
  longToBase32(timeInMillis, ident);
  ident[kIdentLength] = '\0';
  return xPL_StrDup(ident);
}

Bool xPL_initialize(xPL_ConnectType theConnectType) {
  if (runtimeRunning()) return FALSE;
  if (!setupBroadcastAddr()) return FALSE;
  if (!makeConnection(theConnectType)) {
    closeSendingSocket();  // the next start-up opens a new one
    return FALSE;
  }
  xPLPID = static_cast<int>(getpid());

  if (!xPL_IODeviceInstalled) {
    if (!xPL_addIODevice(xPL_receiveMessage, -1, xPLFD, TRUE, FALSE, FALSE)) {
      // Up but deaf would be a failure reported as success.
      UniqueFd(xPLFD).reset();
      xPLFD = -1;
      closeSendingSocket();
      xPLPort = kXplPort;
      return FALSE;
    }
    xPL_IODeviceInstalled = TRUE;
  }
  // After the xPL socket, so the device table's failure above stays the
  // only fatal one; served before it, so an address change is taken before
  // the datagrams of the same wake-up.
  openNetlinkWatch();
  if (!routerRegistered) {
    xPL_addMessageListener(xPL_handleServiceMessage, nullptr);
    routerRegistered = true;
  }
  return TRUE;
}

Bool xPL_shutdown(void) {
  if (!runtimeRunning()) return FALSE;
  xPL_disableAllServices();  // goodbyes go out while the sending socket is open
  dropAllDiscoveryAnswers();  // disabled services' too: nothing fires after shutdown
  xPL_removeIODevice(xPLFD);
  // Whether or not an entry was found, none is left for the socket closed below.
  xPL_IODeviceInstalled = FALSE;
  closeNetlinkWatch();
  closeSendingSocket();
  UniqueFd(xPLFD).reset();
  xPLFD = -1;
  // A later standalone start-up binds the xPL port, not the last hub port.
  xPLPort = kXplPort;
  return TRUE;
}

namespace {

xPL_ReceiveBatchHook batchBeginsHook = nullptr;
xPL_ReceiveBatchHook batchEndsHook = nullptr;
xPL_ObjectPtr batchHookValue = nullptr;

// One receive batch of the xPL socket, between the program's hooks.
void receiveBatchOfDatagrams() {
  const int socketFd = xPLFD;
  // One call, at most kMaxDatagramsPerReceive datagrams: a flood cannot keep
  // the loop from its other devices (the stop pipe) and its tick; what is
  // left is read on the next pass.
  const int count = receiveBatch(socketFd);
  if (count < 0) {
    const int readError = errno;
    if (readError == EAGAIN || readError == EWOULDBLOCK) return;
    xPL_Debug("Error reading xPL message from network - %s (%d)", std::strerror(readError), readError);
    return;
  }
  // Each datagram is handled completely, in order, before the next; a
  // listener that shut the runtime down ends the batch.
  for (int i = 0; i < count && xPLFD == socketFd; ++i) handleDatagram(i);
}

}  // namespace

long long xPL_getMonotonicMs(void) { return xpl::monotonicMs(); }

void xPL_setReceiveBatchHooks(xPL_ReceiveBatchHook batchBegins, xPL_ReceiveBatchHook batchEnds,
                              xPL_ObjectPtr userValue) {
  batchBeginsHook = batchBegins;
  batchEndsHook = batchEnds;
  batchHookValue = userValue;
}

void xPL_receiveMessage(int theFD, int thePollInfo, int userValue) {
  // Always the xPL socket: the handler is registered for it alone.
  (void)theFD;
  (void)thePollInfo;
  (void)userValue;
  takeAddressAnnouncements();
  if (batchBeginsHook != nullptr) batchBeginsHook(batchHookValue);
  receiveBatchOfDatagrams();
  takeAddressAnnouncements();
  if (batchEndsHook != nullptr) batchEndsHook(batchHookValue);
}

Bool xPL_getReceivedFrom(unsigned int* theAddress, int* thePort) {
  static_assert(sizeof(unsigned int) == sizeof(in_addr_t), "an IPv4 address fits the public type");
  if (currentSender == nullptr) return FALSE;
  if (theAddress != nullptr) *theAddress = currentSender->sin_addr.s_addr;
  if (thePort != nullptr) *thePort = ntohs(currentSender->sin_port);
  return TRUE;
}
