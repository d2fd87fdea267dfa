// xPL_priv.h -- declarations shared by the library's units only.
//
// Nothing here is part of the C interface: it is C++, it is not installed,
// and none of it is exported from the shared library.  Tests, fuzzers and
// benchmarks include it to reach internal steps directly.
#ifndef XPL_PRIV_H
#define XPL_PRIV_H

#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "xPL.h"

namespace xpl {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

inline constexpr int kXplPort = 3865;
// A formatted message holds at most kMaxMessageSize - 1 bytes.
inline constexpr int kMaxMessageSize = XPL_MAX_MESSAGE_BYTES + 1;
// Shared format/receive buffer; a datagram is read as at most kMessageBuffSize - 1 bytes.
inline constexpr int kMessageBuffSize = 2048;
// Datagrams one call of the receiver reads (one recvmmsg) before it returns
// to the loop.  Each needs a whole 2 KiB slot, all touched under load: 16
// keeps the batch's memory at 32 KiB while cutting the system calls per
// datagram sixteenfold.
inline constexpr int kMaxDatagramsPerReceive = 16;
// Longest text kept in a per-length string pool; longer ones are LARGE.
inline constexpr int kMaxCachedStringLength = 256;
// Interface names of the system: 15 characters and a NUL (IFNAMSIZ).
inline constexpr int kMaxInterfaceNameLength = 15;
inline constexpr int kMaxHeartbeatInterval = XPL_MAX_INTERVAL_MINUTES * 60;  // seconds
inline constexpr int kDefaultHeartbeatInterval = 300;  // seconds

// Growth steps of the library's growable arrays (slots per step).
inline constexpr int kPoolGrowBy = 16;
inline constexpr int kListenerGrowBy = 16;
inline constexpr int kIODeviceGrowBy = 32;
inline constexpr int kServiceGrowBy = 8;
inline constexpr int kNameValueGrowBy = 8;
inline constexpr int kTimeoutGrowBy = 4;
inline constexpr int kGroupGrowBy = 4;
inline constexpr int kFilterGrowBy = 4;
inline constexpr int kConfigurableGrowBy = 4;
inline constexpr int kItemCheckGrowBy = 4;

// ---------------------------------------------------------------------------
// Growable arrays: a used count, an allocated count and the storage.
// ---------------------------------------------------------------------------

// Makes room for one more entry: when `used` equals `allocated`, grows the
// storage by `step` entries (new entries zero-filled).  Answers false, with
// storage and counts unchanged, when the new size would overflow or the heap
// refuses; the array then stays usable at its old size.
// REQUIRES: 0 <= used <= allocated, step > 0, storage holds `allocated` entries.
template <typename T>
[[nodiscard]] bool ensureRoom(T*& storage, int used, int& allocated, int step) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "storage is moved with realloc");
  if (used < allocated) return true;
  if (allocated > std::numeric_limits<int>::max() - step) return false;
  const int newCount = allocated + step;
  if (static_cast<std::size_t>(newCount) > std::numeric_limits<std::size_t>::max() / sizeof(T))
    return false;
  void* grown = std::realloc(static_cast<void*>(storage), static_cast<std::size_t>(newCount) * sizeof(T));
  if (grown == nullptr) return false;
  storage = static_cast<T*>(grown);
  for (int i = allocated; i < newCount; ++i) storage[i] = T{};
  allocated = newCount;
  return true;
}

// Removes entry `index` of a used-count array, moving later entries down one
// place (order kept).  REQUIRES: 0 <= index < used.
template <typename T>
void removeAt(T* storage, int& used, int index) noexcept {
  for (int i = index; i + 1 < used; ++i) storage[i] = storage[i + 1];
  --used;
  storage[used] = T{};
}

// ---------------------------------------------------------------------------
// C enums
// ---------------------------------------------------------------------------

// The number held in an enum field or argument.  A C caller may store any
// int there; loading it as the C++ enum type would be undefined for values
// outside the enumerators, so it is read as its underlying integer.
template <typename E>
int enumNumber(const E& value) noexcept {
  std::underlying_type_t<E> raw;
  std::memcpy(&raw, &value, sizeof raw);
  return static_cast<int>(raw);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// Owns one descriptor; closes it on destruction, keeping errno, so that a
// failure path may close what it opened and still report why it failed.
// close() is not retried on EINTR (the descriptor is gone either way on
// Linux).  The library's own: it includes nothing of the programs' common/
// (whose support::Fd is the same type for the daemon and the tools).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int savedErrno = errno;
      ::close(fd_);
      errno = savedErrno;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// xPL-utils
// ---------------------------------------------------------------------------

char nibbleToHex(int theValue);
int hexToNibble(char theValue);

// The switch behind xPL_isDebugging.  Hot paths test it before calling
// xPL_Debug, so that a line nobody will see costs neither the call nor the
// variadic argument set-up; xPL_Debug still tests it itself.
extern Bool debugMode;
inline bool debugging() noexcept { return debugMode != FALSE; }

// A notice: how things stand, not a failure (see the log hook in xPL.h).
[[gnu::format(printf, 1, 2)]] void notice(const char* theFormat, ...);
// A notice only worth telling while debugging: without a handler it is the
// "xPL_DEBUG: " line it always was.
[[gnu::format(printf, 1, 2)]] void debugNotice(const char* theFormat, ...);

// ---------------------------------------------------------------------------
// Comparing ignoring case: one family.  Letters are ASCII only; every other
// byte matches only itself.  xPL_strcmpIgnoreCase (xPL-utils) orders texts
// with the same folding; samePaddedTextIgnoringCase (xPL-scan.h) is
// sameTextIgnoringCase a 16-byte step at a time for padded texts.
// ---------------------------------------------------------------------------

constexpr char foldUpper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Two pieces of text equal ignoring case: same length, same folded bytes.
constexpr bool sameIgnoringCase(std::string_view textA, std::string_view textB) noexcept {
  if (textA.size() != textB.size()) return false;
  for (std::size_t i = 0; i < textA.size(); ++i)
    if (foldUpper(textA[i]) != foldUpper(textB[i])) return false;
  return true;
}

// Whether `text` begins with `prefix`, ignoring case.  A byte of `text` is
// read only while the bytes before it matched, so a shorter text is not
// read past its NUL.  REQUIRES: text != nullptr, prefix holds no NUL.
constexpr bool startsWithIgnoringCase(const char* text, std::string_view prefix) noexcept {
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (foldUpper(text[i]) != foldUpper(prefix[i])) return false;
  return true;
}

// Where two texts stop being identical: the index of their first differing
// byte, with `same` false, or the index of the terminator they share, with
// `same` true.  Four bytes per turn: a byte is read only when the bytes
// before it are identical and not terminators, so neither text is read past
// its end.  Routing compares short names (a vendor, a schema class, a body
// name) and most of their bytes are identical.
// REQUIRES: textA != nullptr, textB != nullptr.
struct CommonPrefix {
  std::size_t at;
  bool same;
};
[[gnu::always_inline]] inline CommonPrefix commonPrefix(const char* textA, const char* textB,
                                                        std::size_t from = 0) noexcept {
  for (std::size_t i = from;; i += 4) {
    if (textA[i] != textB[i]) return {i, false};
    if (textA[i] == '\0') return {i, true};
    if (textA[i + 1] != textB[i + 1]) return {i + 1, false};
    if (textA[i + 1] == '\0') return {i + 1, true};
    if (textA[i + 2] != textB[i + 2]) return {i + 2, false};
    if (textA[i + 2] == '\0') return {i + 2, true};
    if (textA[i + 3] != textB[i + 3]) return {i + 3, false};
    if (textA[i + 3] == '\0') return {i + 3, true};
  }
}

// xPL_strcmpIgnoreCase(textA, textB) == 0 in one walk: equal lengths and
// equal folded bytes are the same as equal folded bytes up to and including
// both terminators.  Identical bytes, the common case, cost one comparison.
// REQUIRES: textA != nullptr, textB != nullptr.
inline bool sameTextIgnoringCase(const char* textA, const char* textB) noexcept {
  for (std::size_t i = 0;; ++i) {
    const CommonPrefix prefix = commonPrefix(textA, textB, i);
    if (prefix.same) return true;
    i = prefix.at;
    // Not both terminators: only a NUL folds to a NUL.
    if (foldUpper(textA[i]) != foldUpper(textB[i])) return false;
  }
}

// sameTextIgnoringCase where either text may be missing: a missing text
// equals nothing (not even another missing one).
[[gnu::always_inline]] inline bool sameNameIgnoringCase(const char* textA, const char* textB) noexcept {
  return textA != nullptr && textB != nullptr && sameTextIgnoringCase(textA, textB);
}

// A literal as a template argument, so that what is derived from it is a
// constant.
template <std::size_t N>
struct Literal {
  char text[N];
  // Implicit: call sites name the literal itself, sameIgnoringCase<"HOP">(text).
  consteval Literal(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  static constexpr std::size_t size() { return N - 1; }
  constexpr operator std::string_view() const { return {text, N - 1}; }
};

// A word of up to eight bytes compared ignoring case as one 64-bit number:
// a letter of the word matches either case (the two differ only in the 0x20
// bit, which no other byte pairs with a letter), any other byte only
// itself.  `letters` has the 0x20 bit of every letter's byte; `wanted` is
// the word's bytes with those bits set.
struct CaseFreeWord {
  std::uint64_t letters;
  std::uint64_t wanted;
};
consteval CaseFreeWord caseFreeWord(std::string_view word) {
  static_assert(std::endian::native == std::endian::little, "byte i is bits 8i..8i+7");
  if (word.size() > sizeof(std::uint64_t)) std::abort();  // not a constant: a word has at most eight bytes
  CaseFreeWord result{0, 0};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const std::uint64_t bit = foldUpper(c) >= 'A' && foldUpper(c) <= 'Z' ? 0x20 : 0;
    result.letters |= bit << (CHAR_BIT * i);
    result.wanted |= (static_cast<unsigned char>(c) | bit) << (CHAR_BIT * i);
  }
  return result;
}
// Whether `bytes`, read as a little-endian number of the word's length, is
// the word ignoring case.
constexpr bool isCaseFreeWord(std::uint64_t bytes, const CaseFreeWord& word) noexcept {
  return (bytes | word.letters) == word.wanted;
}

// sameIgnoringCase with a literal (ASCII, no NUL): up to eight bytes as one
// word, longer ones a byte at a time.
template <Literal kWanted>
constexpr bool sameIgnoringCase(std::string_view text) noexcept {
  constexpr std::size_t kLength = kWanted.size();
  if (text.size() != kLength) return false;
  if constexpr (kLength <= sizeof(std::uint64_t)) {
    if (!std::is_constant_evaluated()) {
      constexpr CaseFreeWord kWord = caseFreeWord(kWanted);
      std::uint64_t bytes = 0;
      std::memcpy(&bytes, text.data(), kLength);
      return isCaseFreeWord(bytes, kWord);
    }
  }
  return sameIgnoringCase(text, std::string_view(kWanted));
}
static_assert(sameIgnoringCase<"XPL-CMND">("xPl-Cmnd") && !sameIgnoringCase<"XPL-CMND">("XPL\rCMND") &&
              !sameIgnoringCase<"XPL-CMND">("XPL-CMN") && !sameIgnoringCase<"XPL">("X@L"));

// An xPL instance ID as readers and hubs accept it: 1 to 16 ASCII letters,
// digits or '-'.
inline constexpr std::size_t kMaxInstanceIDLength = 16;
constexpr bool isValidInstanceID(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxInstanceIDLength) return false;
  for (const char c : text) {
    const bool valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!valid) return false;
  }
  return true;
}

// Index of the first pair named theName (ignoring case) in theList; -1 when
// none.  Inline: display handlers look values up on every message.
// REQUIRES: theList != nullptr, theName != nullptr.
inline int findNamedValue(const xPL_NameValueList& theList, const char* theName) noexcept {
  for (int i = 0; i < theList.namedValueCount; ++i)
    if (const char* itemName = theList.namedValues[i]->itemName;
        itemName != nullptr && sameTextIgnoringCase(itemName, theName))
      return i;
  return -1;
}

// appendNamedValuePair when the list has no spare in its next slot.
xPL_NameValuePairPtr appendFreshNamedValuePair(xPL_NameValueListPtr nameValueList);

// Appends a new pair with neither name nor value to the list (its spare
// record when it keeps one in the next slot); null, the list unchanged, when
// its array cannot grow or the store has no record.
inline xPL_NameValuePairPtr appendNamedValuePair(xPL_NameValueListPtr nameValueList) {
  const int count = nameValueList->namedValueCount;
  if (count < nameValueList->namedValueAlloc) {
    if (xPL_NameValuePairPtr spare = nameValueList->namedValues[count]; spare != nullptr) {
      nameValueList->namedValueCount = count + 1;
      return spare;
    }
  }
  return appendFreshNamedValuePair(nameValueList);
}

// ---------------------------------------------------------------------------
// xPL-store
// ---------------------------------------------------------------------------

struct StoreCounters {
  int totalNameValueAlloc;
  int totalNameValueListAlloc;
  int totalMessageAlloc;
  int totalServiceAlloc;
  int largeStringsOutstanding;  // LARGE texts handed out and not yet freed
};
StoreCounters storeCounters();
// Blocks held by the string pool for `length`; -1 when that pool does not exist.
int stringPoolCount(int length);
// Slots allocated in the string pool for `length`; -1 when that pool does not exist.
int stringPoolAlloc(int length);
// Received messages keep their texts (names, values, address and schema
// parts) in one buffer of their message record, filled by the reader: one
// copy of the datagram per message rather than one store text per field.
// The buffer is grow-only and reused with the record; xPL_FreeStr ignores
// any text inside such a buffer, so the setters may replace those fields.
//
// The record's buffer with room for at least `size` bytes (its old content
// is not kept when it grows); null, with an error line, when the heap
// refuses.  The reader pads its copy (xPL-scan.h).  REQUIRES: theMessage came from xPL_AllocMessage.
char* messageTextBuffer(xPL_MessagePtr theMessage, std::size_t size);
// The record's buffer: `size` bytes from `begin` (0 and null: none yet).
struct TextRange {
  const char* begin;
  std::size_t size;
  [[nodiscard]] bool holds(const char* text) const noexcept {
    // Addresses as numbers: one unsigned comparison (below begin wraps above).
    return reinterpret_cast<std::uintptr_t>(text) - reinterpret_cast<std::uintptr_t>(begin) < size;
  }
};
TextRange messageTextRange(xPL_MessagePtr theMessage);
// Blocks held by the record pools.
int messagePoolCount();
int nameValuePoolCount();
int nameValueListPoolCount();
int servicePoolCount();

// ---------------------------------------------------------------------------
// xPL-io
// ---------------------------------------------------------------------------

extern int xPLBroadcastFD;
extern int xPLPort;
extern xPL_ConnectType xPLconnectType;

// The runtime is up exactly while the xPL socket is open.
inline bool runtimeRunning() noexcept { return xPLFD != -1; }

// Clocks.  Every elapsed-time decision (tick, timers, heartbeat schedule,
// discovery answers) uses the monotonic clock, in milliseconds; wall-clock
// time is only for what is shown (log stamps, lastHeartbeatAt).
long long monotonicMs() noexcept;
time_t wallSeconds() noexcept;
// Tests only: replace the clocks; null puts the system's clock back.
using MonotonicClock = long long (*)();
using WallClock = time_t (*)();
void setClocksForTest(MonotonicClock monotonic, WallClock wall) noexcept;

void doTimeouts();
void checkAllTimeoutHandlers();
// The protocol number of UDP, with or without the system's protocol table.
int udpProtocol();
bool setIntOption(int fd, int option, int value) noexcept;
Bool makeConnection(xPL_ConnectType theConnectType);
Bool markNonblocking(int thefd);
Bool maximizeReceiveBufferSize(int thefd);
void longToBase32(unsigned int theValue, String theBuffer);
// Entries in the I/O device table and its allocated size (tests).
int ioDeviceCount();
int ioDeviceAlloc();
int timeoutHandlerCount();
// Tests only: growing the device or timeout table beyond `maxSlots` entries is
// refused as if the heap had refused it; -1 lifts the limit.
void limitTableSlotsForTest(int maxSlots);
// Tests only: the tick's rate gates (timeout handlers, heartbeat check) back
// to "never", so the next doTimeouts runs both checks.
void resetTickGates();

// ---------------------------------------------------------------------------
// xPL-network
// ---------------------------------------------------------------------------

extern in_addr xPLInterfaceAddr;  // network byte order
// Where xPL_sendRawMessage sends (0.0.0.0 while no address is usable).
extern sockaddr_in xPLBroadcastAddr;
// No usable address: xPL_sendRawMessage sends nothing until one comes.
extern bool sendingPaused;

// Opens the sending socket and attaches it to the interface (named, or
// chosen here).  Without a usable address: FALSE after an error line, or,
// with xPL_setWaitForNetwork, TRUE with sending paused.
Bool setupBroadcastAddr();
Bool findDefaultInterface(int sockfd);
// The interface's name for log lines ("any interface" when none was named).
const char* describedInterface() noexcept;
// The netlink socket on the loop, from start-up to shutdown.
void openNetlinkWatch();
void closeNetlinkWatch() noexcept;

// Following the host's network.  The watched interface: its system index
// (0: none known) and whether it offers an address (sending not paused).
struct WatchedInterface {
  unsigned index;
  bool attached;
};
WatchedInterface watchedInterface() noexcept;
// Whether a batch of route-netlink messages (`length` bytes) may change
// what the watched interface offers: an IPv4 address, link or route change
// of that interface, any of them while nothing is attached, and anything
// lost, malformed or cut.  Other families and interfaces are not.
bool netlinkAsksRecheck(const void* data, std::size_t length, const WatchedInterface& watched) noexcept;
// Reads the interface's state again and follows it (the netlink handler's
// action; also the tick's while paused without a netlink socket).
void recheckNetwork();
// The kernel's announcements are watched (a netlink socket is on the loop).
bool isFollowingNetwork() noexcept;
// Takes at once the announcements waiting for the loop when anything asks
// about the host's addresses (a listener, xPL_isLocalAddress): before and
// after a receive batch, so that what the batch's listeners and hooks ask
// or send follows an address change announced behind its datagrams.
void takeAddressAnnouncements();

// ---------------------------------------------------------------------------
// xPL-message
// ---------------------------------------------------------------------------

// The wire word of each message type: what the writer writes as a
// message's header keyword and a filter's type field, and what readers
// accept in any case.  All are kMessageTypeWordLength bytes long.
struct MessageTypeWord {
  xPL_MessageType type;
  std::string_view word;
};
inline constexpr MessageTypeWord kMessageTypeWords[] = {
    {xPL_MESSAGE_COMMAND, "xpl-cmnd"},
    {xPL_MESSAGE_STATUS, "xpl-stat"},
    {xPL_MESSAGE_TRIGGER, "xpl-trig"},
};
inline constexpr std::size_t kMessageTypeWordLength = 8;
static_assert([] {
  for (const MessageTypeWord& entry : kMessageTypeWords)
    if (entry.word.size() != kMessageTypeWordLength) return false;
  return true;
}());

// The wire word of a message type held as a number (a C caller may store
// any int in the field); empty for a number outside the three types.  The
// word is a literal: data() is NUL-terminated.
constexpr std::string_view messageTypeWord(int messageType) noexcept {
  for (const MessageTypeWord& entry : kMessageTypeWords)
    if (static_cast<int>(entry.type) == messageType) return entry.word;
  return {};
}

// The type a wire word names, in any case; xPL_MESSAGE_ANY for none.  The
// reader asks this of every datagram's keyword: each word is compared as
// one 64-bit number (CaseFreeWord).
inline xPL_MessageType messageTypeOfWord(std::string_view word) noexcept {
  static constexpr CaseFreeWord kWords[] = {
      caseFreeWord(kMessageTypeWords[0].word),
      caseFreeWord(kMessageTypeWords[1].word),
      caseFreeWord(kMessageTypeWords[2].word),
  };
  static_assert(std::size(kWords) == std::size(kMessageTypeWords));
  if (word.size() != kMessageTypeWordLength) return xPL_MESSAGE_ANY;
  std::uint64_t bytes = 0;
  static_assert(kMessageTypeWordLength == sizeof bytes);
  std::memcpy(&bytes, word.data(), sizeof bytes);
  for (std::size_t i = 0; i < std::size(kWords); ++i)
    if (isCaseFreeWord(bytes, kWords[i])) return kMessageTypeWords[i].type;
  return xPL_MESSAGE_ANY;
}

// How a group target's address begins; a received group target is held
// with it, in capitals.
inline constexpr std::string_view kGroupPrefix = "XPL-GROUP.";

xPL_MessagePtr createSendableMessage(xPL_ServicePtr theService, xPL_MessageType messageType);
xPL_MessagePtr createReceivedMessage(xPL_MessageType messageType);
// Parses one datagram text (up to its first NUL); null when it is dropped.
xPL_MessagePtr parseMessage(const char* theText);
// parseMessage for a received datagram of `size` bytes (theText[size] is a
// NUL): the same answer, with no search for the first NUL unless the
// reading could not rule one out.
xPL_MessagePtr parseDatagram(const char* theText, std::size_t size);
int parseBlock(const char* theText, String* blockHeader, xPL_NameValueListPtr nameList,
               Bool forceUpperCase);
unsigned char* textToBinary(const char* theText, int* binaryLength);
Bool isHubEcho(xPL_MessagePtr theMessage);
// Length of the text last formatted by xPL_formatMessage.
int formattedLength();
// Tests only: puts the hub-confirmed flag in a known state, no echo awaited.
void setHubConfirmed(Bool confirmed);
// Whether received messages are tested as our heartbeats' echoes: while no
// hub is confirmed, and a few milliseconds after each heartbeat.
extern bool watchingForEcho;
// A received message, while watchingForEcho: when it is the echo of one of
// our heartbeats, the hub counts as confirmed and no echo is awaited.
void noteHubEcho(xPL_MessagePtr theMessage);
// A heartbeat of ours comes back through a local hub within milliseconds; a
// busy host still answers well within this (ms).  Past it the hub counts as
// lost and heartbeats go back to the start-up rhythm.  Checked at ticks
// (once a second), so a loss shows 3 to 4 s after the unanswered heartbeat.
inline constexpr long long kHubEchoTimeoutMs = 3000;
// A heartbeat was sent at monotonic `nowMs` (ms): its echo is awaited.
void expectHubEcho(long long nowMs);
// No echo is awaited any more (a goodbye: the hub drops the device).
void forgetHubEcho();
// Tick time: when attached and the oldest awaited echo is overdue, the hub
// counts as lost (xPL_isHubConfirmed answers FALSE); answers whether it just
// was.
bool checkHubEcho(long long nowMs);

// ---------------------------------------------------------------------------
// xPL-service
// ---------------------------------------------------------------------------

enum HeartbeatType { HBEAT_NORMAL = 0, HBEAT_CONFIG = 1, HBEAT_NORMAL_END = 2, HBEAT_CONFIG_END = 3 };

xPL_MessagePtr createHeartbeatMessage(xPL_ServicePtr theService, HeartbeatType heartbeatType);
Bool doesFilterMatch(const xPL_ServiceFilter* theFilter, xPL_MessagePtr theMessage);
// Drops the cached heartbeat (it refers to identity texts about to change).
void dropHeartbeatMessage(xPL_ServicePtr theService);
// Every service's heartbeat is rebuilt (its remote-ip changed) and every
// enabled one sends one at once.
void renewHeartbeats();
// Entries allocated in the service registry (tests).
int serviceRegistryAlloc();
// Discovery answers: a request schedules the service's heartbeat 0.5 to 2.5 s
// later instead of blocking the loop.  The loop wakes for the earliest one
// (monotonic ms; -1: none pending) and sends those due at `nowMs`.
long long nextDiscoveryAnswerAtMs() noexcept;
void sendDueDiscoveryAnswers(long long nowMs);
// Drops every pending answer (shutdown).
void dropAllDiscoveryAnswers() noexcept;
// Tests: when the service's pending answer falls due (monotonic ms), and when
// its last heartbeat went out (monotonic ms); -1: none.
long long discoveryAnswerDueAtMs(xPL_ServicePtr theService) noexcept;
long long heartbeatSentAtMs(xPL_ServicePtr theService) noexcept;

// ---------------------------------------------------------------------------
// xPL-listeners
// ---------------------------------------------------------------------------

int rawListenerCount();
int messageListenerCount();
// Allocated entries of the two process-wide registries (tests).
int rawListenerAlloc();
int messageListenerAlloc();

// A walk over a registry from its newest entry down to its first, which
// stays correct while the called code adds or removes entries.  A registry
// is identified by the address of its used count.
// Invariants: `position` is the index of the entry called last (the used
// count before the first call); the next entry visited is position - 1.
// Entries removed below `position` pull it down with them, so no entry is
// called twice and a removed entry is never called; entries appended during
// the walk lie above it and are not visited.
class RegistryWalk {
 public:
  // Inline, as are the steps: every routed message makes three walks.
  RegistryWalk(const int* registryCount, int startCount) noexcept
      : registry_(registryCount), position_(startCount), outer_(active) {
    active = this;
  }
  // Walks end in the reverse order of their start (they live on the stack).
  ~RegistryWalk() { active = outer_; }
  RegistryWalk(const RegistryWalk&) = delete;
  RegistryWalk& operator=(const RegistryWalk&) = delete;

  // Steps to the next entry; false when the walk is over.  The caller reads
  // the storage afresh at index() after every step.
  bool next() noexcept {
    // Entries may have gone since the last step (the registry's owner was
    // released, or entries above were removed): clamp to the current count.
    if (position_ > *registry_) position_ = *registry_;
    --position_;
    return position_ >= 0;
  }
  [[nodiscard]] int index() const noexcept { return position_; }

 private:
  friend void noteRegistryRemoval(const int* registryCount, int removedIndex) noexcept;
  friend void endRegistryWalks(const int* registryCount) noexcept;
  // Walks in progress, innermost first (a listener may dispatch again).
  static RegistryWalk* active;
  const int* registry_;
  int position_;
  RegistryWalk* outer_;
};
// Tells walks in progress over that registry that entry `removedIndex` left.
void noteRegistryRemoval(const int* registryCount, int removedIndex) noexcept;
// Ends every walk in progress over that registry (its owner is going away).
void endRegistryWalks(const int* registryCount) noexcept;

// ---------------------------------------------------------------------------
// xPL-config
// ---------------------------------------------------------------------------

// The four built-in items every configurable service announces and saves.
inline constexpr const char* kStandardDefinitions[][2] = {
    {"reconf", "newconf"},
    {"reconf", "interval"},
    {"option", "group[255]"},
    {"option", "filter[255]"},
};

// The type word of an item type; null for a number outside the three types.
const char* typeWord(int itemType) noexcept;
inline bool isEnabled(const xPL_Service* theService) noexcept { return theService->serviceEnabled != FALSE; }
inline std::string_view orEmpty(const char* text) noexcept { return text == nullptr ? std::string_view{} : text; }

String formatFilter(const xPL_ServiceFilter* theFilter);
Bool parseFilter(const char* theText, xPL_ServiceFilter* theFilter);
// xPL-config-file: the configuration file.
// Names the file the service's configuration is kept in (null: none);
// ignored while the service is enabled.
void setServiceConfigFile(xPL_ServicePtr theService, const char* localConfigFile);
// Writes the file; a failure is said in error lines, marks the service's
// save pending and schedules a retry a minute later; a success clears it.
Bool saveServiceConfig(xPL_ServicePtr theService);
// From the loop's tick: saves again, once the retry time has come, every
// service whose last save failed.
void retryFailedConfigSaves(long long nowMs);
// Reads the file named by setServiceConfigFile into the service.
Bool loadServiceConfig(xPL_ServicePtr theService);
void installNewConfig(xPL_ServicePtr theService, xPL_NameValueListPtr namedValues,
                      Bool allowDefinitions);
Bool parseConfigDefinition(xPL_ServicePtr theService, const char* parseValue, int configType);
void configHandler(xPL_ServicePtr theService, xPL_MessagePtr theMessage, xPL_ObjectPtr userValue);
// Tests only: refusal lines of newconf and interval from the network are
// written again at once (they are held back for a minute after one).
void resetRefusalLineGates();
// Tests only: the installation flag that lets value changes through on an
// enabled service.
Bool isConfigurationBeingInstalled();
void setConfigurationBeingInstalled(Bool installing);

}  // namespace xpl

#endif  // XPL_PRIV_H
