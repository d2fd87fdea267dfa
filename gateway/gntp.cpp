// gntp.cpp -- the GNTP sender.
#include "gntp.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "gntp_message.h"
#include "growl_packet.h"
#include "receivers.h"
#include "xPL.h"
#include "clock.h"
#include "unique_fd.h"

namespace tarnwick {
namespace {

constexpr std::size_t kAnswerMax = 1024;  // bytes of an answer kept; the rest is read and ignored

// The library's monotonic clock, so that the loop's ticks and these
// deadlines read the same time (and tests can move it).
using support::nowMs;

// The records below have no member initializers on purpose: the sender
// table is then zero-initialized static storage (.bss), and its pages (about
// 100 KiB a host) become resident only as far as hosts use them.  Zero is
// every field's starting value.

struct QueuedText {
  std::size_t length;
  std::array<char, kGntpTextMax> bytes;
};

enum class Phase { kIdle = 0, kConnecting, kWriting, kReading };

// One host's sender.  Invariants: fd is open exactly when phase != kIdle,
// and then registered with the event loop (write-ready while connecting or
// writing, read-ready while reading); queue[head, head + count) (mod depth)
// are the waiting texts, oldest first.  The request in flight, or one kept
// for another attempt after its connection failed, is in `request` while
// requestReady; it has left the queue.
struct HostSender {
  bool registerDue;
  std::array<QueuedText, kGntpQueueDepth> queue;
  std::size_t head;
  std::size_t count;
  std::size_t dropped;  // oldest notifications dropped since the last report

  Phase phase;
  int fd;  // meaningful only while phase != kIdle; an int, not an Fd: the record stays zero-initialized
  bool requestReady;
  bool sendingRegister;
  std::array<char, gntp::kRequestMax> request;
  std::size_t requestLength;
  std::size_t written;
  std::array<char, kAnswerMax> answer;
  std::size_t answerLength;
  long long deadlineMs;
  long long quietUntilMs;  // no new connection before this (after a failure)
  ReportGate gate;
};
static_assert(std::is_trivially_default_constructible_v<HostSender>, "zero-initialized, no start-up writes");

std::array<HostSender, kMaxHosts> senders;
// The names and password of every request, and the hosts, from the last
// setup.
NotifySettings settings;
Hosts* hosts = nullptr;

std::size_t hostCount() { return hosts != nullptr ? hosts->size() : 0; }
// The line a display request itself causes (a shortened text): once per gap
// however many requests a LAN host sends; kept across setups, which a LAN
// host may cause as often as requests.
ReportGate requestGate{};

void onHostEvent(int fd, int events, int index);

const char* shown(std::size_t index) { return (*hosts)[index].shown.c_str(); }

// One report line per host and matter per minute.  `key` names the matter;
// the line itself may carry details that vary.
// Every line, written or held back, is the host's last error (SIGUSR1).
[[gnu::format(printf, 3, 4)]] void report(std::size_t index, std::string_view key, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reportReceiver(index < hostCount() ? &(*hosts)[index].stats : nullptr, senders[index].gate, key,
                 kGntpReportGapSeconds, false, format, args);
  va_end(args);
}

void closeConnection(HostSender& sender) {
  if (sender.phase == Phase::kIdle) return;
  xPL_removeIODevice(sender.fd);
  support::closeKeepingErrno(sender.fd);
  sender.fd = -1;
  sender.phase = Phase::kIdle;
}

bool watch(HostSender& sender, std::size_t index, bool forWrite) {
  xPL_removeIODevice(sender.fd);
  return xPL_addIODevice(onHostEvent, static_cast<int>(index), sender.fd, forWrite ? FALSE : TRUE,
                         forWrite ? TRUE : FALSE, FALSE) != FALSE;
}

bool freshSalt(gntp::Salt& salt) {
  std::size_t got = 0;
  while (got < salt.size()) {
    const ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the next request of host `index` ready in its buffer: one kept
// from a failed connection, else the REGISTER when one is due, else the
// oldest NOTIFY (which leaves the queue).  False when there is nothing to send.
bool buildNext(HostSender& sender, std::size_t index) {
  if (sender.requestReady) return true;
  gntp::Salt salt{};
  if ((sender.registerDue || sender.count > 0) && !settings.password.empty() && !freshSalt(salt)) {
    report(index, "salt", "no random salt for GNTP (%s); nothing sent to %s", std::strerror(errno),
           shown(index));
    return false;
  }
  if (sender.registerDue) {
    sender.registerDue = false;
    sender.sendingRegister = true;
    sender.requestLength =
        gntp::buildRegister(sender.request, settings.appname, settings.notename, settings.password, salt);
    if (sender.requestLength != 0) {
      sender.requestReady = true;
      return true;
    }
    report(index, "register-size", "GNTP registration refused: names of %zu bytes do not fit %zu",
           settings.appname.size() + settings.notename.size(), gntp::kRequestMax);
  }
  while (sender.count > 0) {
    const QueuedText& text = sender.queue[sender.head];
    const gntp::NotifyResult built = gntp::buildNotify(sender.request, settings.appname, settings.notename,
                                                       settings.password, salt, {text.bytes.data(), text.length});
    sender.head = (sender.head + 1) % kGntpQueueDepth;
    --sender.count;
    if (built.length != 0) {
      sender.sendingRegister = false;
      sender.requestLength = built.length;
      sender.requestReady = true;
      return true;
    }
    report(index, "notify-size", "GNTP notification refused: names of %zu bytes leave no room in %zu",
           settings.appname.size() + settings.notename.size(), gntp::kRequestMax);
  }
  return false;
}

// Starts the next request of host `index` when it is idle, resolved, not
// resting after a failure and has something to send.
void startNext(std::size_t index) {
  HostSender& sender = senders[index];
  if (index >= hostCount() || sender.phase != Phase::kIdle || !(*hosts)[index].resolved) return;
  const long long now = nowMs();
  if (now < sender.quietUntilMs) return;
  if (!buildNext(sender, index)) return;

  // Owned here until the loop watches it; every early return closes it.
  support::Fd connection(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!connection.valid()) {
    report(index, "socket", "GNTP socket for %s: %s", shown(index), std::strerror(errno));
    sender.quietUntilMs = now + kGntpRetrySeconds * 1000LL;
    return;
  }
  const sockaddr_in& address = (*hosts)[index].address;
  const int connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  if (connected != 0 && error != EINPROGRESS) {
    report(index, std::strerror(error), "cannot connect to GNTP receiver %s: %s", shown(index),
           std::strerror(error));
    sender.quietUntilMs = now + kGntpRetrySeconds * 1000LL;
    hosts->resolveAgain(index);  // the host may have moved
    return;
  }
  if (!xPL_addIODevice(onHostEvent, static_cast<int>(index), connection.get(), FALSE, TRUE, FALSE)) {
    report(index, "watch", "cannot watch the GNTP connection to %s", shown(index));
    sender.quietUntilMs = now + kGntpRetrySeconds * 1000LL;
    return;
  }
  sender.fd = connection.release();
  sender.phase = connected == 0 ? Phase::kWriting : Phase::kConnecting;
  sender.written = 0;
  sender.answerLength = 0;
  sender.deadlineMs = now + kGntpAnswerSeconds * 1000LL;
}

// The connection failed.  Before the request was taken, it is kept for the
// next attempt; once written it counts as delivered (a second copy could
// show twice).  Either way the host rests kGntpRetrySeconds.
void failConnection(std::size_t index, const char* what, int error) {
  HostSender& sender = senders[index];
  // No connection: the host may have a new address (its name is looked up
  // again; this one is used until the answer comes).
  if (sender.phase == Phase::kConnecting) hosts->resolveAgain(index);
  if (sender.phase == Phase::kReading) {
    sender.requestReady = false;
    if (!sender.sendingRegister) ++(*hosts)[index].stats.failed;
  }
  closeConnection(sender);
  sender.quietUntilMs = nowMs() + kGntpRetrySeconds * 1000LL;
  report(index, error != 0 ? std::strerror(error) : what, "GNTP receiver %s: %s%s%s", shown(index),
         what, error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
}

void answered(std::size_t index) {
  HostSender& sender = senders[index];
  const gntp::Answer answer = gntp::parseAnswer({sender.answer.data(), sender.answerLength});
  const char* kind = sender.sendingRegister ? "REGISTER" : "NOTIFY";
  switch (answer.kind) {
    case gntp::Answer::Kind::kOk:
      if (!sender.sendingRegister) ++(*hosts)[index].stats.sent;
      break;
    case gntp::Answer::Kind::kError: {
      // The code and description are the receiver's words: escaped, cut,
      // and not part of the key, so that varying them opens no new line.
      ShownText code;
      ShownText description;
      report(index, sender.sendingRegister ? "refused REGISTER" : "refused NOTIFY",
             "GNTP receiver %s refused %s: error %s: %s", shown(index), kind,
             receiverText(answer.code, code), receiverText(answer.description, description));
      if (!sender.sendingRegister) ++(*hosts)[index].stats.failed;
      // 401 unknown application, 402 unknown notification: register again.
      if (!sender.sendingRegister && (answer.code == "401" || answer.code == "402")) sender.registerDue = true;
      break;
    }
    case gntp::Answer::Kind::kMalformed:
      if (!sender.sendingRegister) ++(*hosts)[index].stats.failed;
      report(index, "malformed", "GNTP receiver %s gave no GNTP/1.0 answer to %s", shown(index), kind);
      break;
  }
  closeConnection(sender);
  sender.requestReady = false;
  startNext(index);
}

void onWritable(std::size_t index) {
  HostSender& sender = senders[index];
  if (sender.phase == Phase::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sender.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return failConnection(index, "cannot connect", error);
    sender.phase = Phase::kWriting;
  }
  while (sender.written < sender.requestLength) {
    const ssize_t n = ::send(sender.fd, sender.request.data() + sender.written,
                             sender.requestLength - sender.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;  // the rest when writable again
      return failConnection(index, "cannot send", error);
    }
    sender.written += static_cast<std::size_t>(n);
  }
  sender.phase = Phase::kReading;
  if (!watch(sender, index, false)) failConnection(index, "cannot watch the connection", 0);
}

void onReadable(std::size_t index) {
  HostSender& sender = senders[index];
  for (;;) {
    std::array<char, 512> chunk;
    const ssize_t n = ::recv(sender.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      return failConnection(index, "cannot read the answer", error);
    }
    if (n == 0) return answered(index);  // closed by the receiver: the answer is what came
    const std::size_t keep = std::min(static_cast<std::size_t>(n), kAnswerMax - sender.answerLength);
    std::memcpy(sender.answer.data() + sender.answerLength, chunk.data(), keep);
    sender.answerLength += keep;
    const std::string_view so_far(sender.answer.data(), sender.answerLength);
    if (so_far.find(gntp::kBlockEnd) != std::string_view::npos || sender.answerLength == kAnswerMax)
      return answered(index);
  }
}

void onHostEvent(int fd, int, int userValue) {
  const auto index = static_cast<std::size_t>(userValue);
  // A stale event of a connection closed earlier in the same pass.
  if (index >= kMaxHosts || senders[index].phase == Phase::kIdle || senders[index].fd != fd) return;
  if (senders[index].phase == Phase::kReading)
    onReadable(index);
  else
    onWritable(index);
}

void reportDropped(std::size_t index) {
  HostSender& sender = senders[index];
  if (sender.dropped == 0) return;
  if (!sender.gate.allows("dropped", nowMs(), kGntpReportGapSeconds)) return;
  kLog.warning("GNTP queue for %s full: dropped the %zu oldest notification(s)", shown(index), sender.dropped);
  sender.dropped = 0;
}

void resetAll() {
  for (std::size_t i = 0; i < kMaxHosts; ++i) {
    HostSender& sender = senders[i];
    closeConnection(sender);
    sender.registerDue = false;
    sender.requestReady = false;
    sender.head = 0;
    sender.count = 0;
    sender.dropped = 0;
    sender.quietUntilMs = 0;
    sender.gate = ReportGate{};
  }
}

// Resolved, or resolved to a new address: the host hears the REGISTER (a
// kept one goes first anyway), and the rest after a failure was the old
// address's.
void gntpResolved(std::size_t index) {
  HostSender& sender = senders[index];
  if (!(sender.requestReady && sender.sendingRegister)) sender.registerDue = true;
  sender.quietUntilMs = 0;
  startNext(index);
}

void gntpTick(long long now) {
  for (std::size_t i = 0; i < hostCount(); ++i) {
    HostSender& sender = senders[i];
    if (sender.phase != Phase::kIdle && now >= sender.deadlineMs) {
      static_assert(kGntpAnswerSeconds == 5, "the report lines below name the limit");
      failConnection(i, sender.phase == Phase::kReading ? "no answer within 5 s" : "no connection within 5 s", 0);
    }
    reportDropped(i);
    startNext(i);
  }
}

void gntpSetup(const KindSetup& setup) {
  resetAll();
  settings = setup.notify;
  hosts = &setup.hosts;
  if (hostCount() == 0) {
    kLog.warning("protocol gntp needs at least one host; nothing will be sent");
    return;
  }
  for (std::size_t i = 0; i < hostCount(); ++i) {
    senders[i].registerDue = true;
    startNext(i);
  }
}

void gntpNotify(const char* text, xPL_MessagePtr) {
  std::string_view shownText(text);
  const std::size_t kept = support::utf8Prefix(shownText, kGntpTextMax);
  if (kept < shownText.size() && hostCount() > 0) {
    support::LogText matter;
    support::logGated(kLog, requestGate, "shortened", nowMs(), kGntpReportGapSeconds, false,
                      support::formatLine(matter, "notification text shortened from %zu to %zu bytes for GNTP",
                                          shownText.size(), kept));
  }
  shownText = shownText.substr(0, kept);
  for (std::size_t i = 0; i < hostCount(); ++i) {
    HostSender& sender = senders[i];
    if (sender.count == kGntpQueueDepth) {
      sender.head = (sender.head + 1) % kGntpQueueDepth;
      --sender.count;
      ++sender.dropped;
      ++(*hosts)[i].stats.dropped;
    }
    QueuedText& slot = sender.queue[(sender.head + sender.count) % kGntpQueueDepth];
    std::memcpy(slot.bytes.data(), shownText.data(), shownText.size());
    slot.length = shownText.size();
    ++sender.count;
    startNext(i);
  }
}

}  // namespace

const ReceiverKind kGntpReceivers = {
    .name = "gntp",
    .defaultPort = gntp::kPort,
    .setup = gntpSetup,
    .notify = gntpNotify,
    .resolved = gntpResolved,
    .tick = gntpTick,
    .stop = resetAll,
};

}  // namespace tarnwick
