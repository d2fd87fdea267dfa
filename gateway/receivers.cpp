// receivers.cpp -- the configured hosts, their resolution and the status
// lines.
#include "receivers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "ascii_case.h"
#include "clock.h"
#include "utf8.h"

namespace tarnwick {

// One look-up: shared by the loop and the thread that runs it, so that the
// loop can forget a look-up (a new configuration) while its thread still
// waits on the resolver.  The thread writes `status` and `address`, then
// sets `done` (release); the loop reads them after seeing `done` (acquire).
struct HostLookup {
  std::string name;
  NameResolver resolver = nullptr;  // the hosts asking use this one
  int status = 0;
  in_addr address{};
  std::atomic<bool> done{false};
};

namespace {

// The library's monotonic clock, so that the loop's ticks and these
// deadlines read the same time (and tests can move it).
using support::nowMs;

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The look-ups in flight, at most one per name and resolver; null slots are
// free.
std::array<std::shared_ptr<HostLookup>, kMaxLookupsInFlight> inFlight;

// The live Hosts, linked through their next_: the look-ups report to those
// whose resolver asked.
Hosts* firstHosts = nullptr;

// Self-pipe of the look-up threads: [0] watched by the loop, [1] written
// once by each thread when its look-up finished.  Both ends stay open for
// the life of the process: a thread may still be waiting on the resolver
// when the daemon exits, and must never write to a reused descriptor.
int wakePipe[2] = {-1, -1};
bool wakeWatched = false;

void onWakeReadable(int, int, int) { takeLookupResults(); }

bool ensureWakePipe() {
  if (wakePipe[0] == -1 && ::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakePipe[0] = wakePipe[1] = -1;
    return false;
  }
  // Without an event loop (tests) the results are taken by hand.
  if (!wakeWatched) wakeWatched = xPL_addIODevice(onWakeReadable, 0, wakePipe[0], TRUE, FALSE, FALSE) != FALSE;
  return true;
}

bool lookupPending(const std::string& name, NameResolver resolver) {
  for (const auto& lookup : inFlight)
    if (lookup != nullptr && lookup->name == name && lookup->resolver == resolver) return true;
  return false;
}

// Starts a look-up of `name` on a thread of its own unless one is in
// flight already.  Answers false when there is no free slot (or no thread):
// the tick tries again.
bool startLookup(const std::string& name, NameResolver resolver) {
  if (lookupPending(name, resolver)) return true;
  auto slot = std::find(inFlight.begin(), inFlight.end(), nullptr);
  if (slot == inFlight.end() || !ensureWakePipe()) return false;
  auto lookup = std::make_shared<HostLookup>();
  lookup->name = name;
  lookup->resolver = resolver;
  try {
    // Detached: nothing ever waits for it, and exit() ends it if the
    // resolver still holds it then.  It touches only its Lookup and the
    // pipe's write end.
    std::thread([lookup, resolver, wakeFd = wakePipe[1]] {
      in_addr address{};
      lookup->status = resolver(lookup->name.c_str(), &address);
      lookup->address = address;
      lookup->done.store(true, std::memory_order_release);
      const char wake = 1;
      while (::write(wakeFd, &wake, 1) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& error) {
    kLog.warning("cannot start a look-up of host '%s': %s", name.c_str(), error.what());
    return false;
  }
  *slot = std::move(lookup);
  return true;
}

// Puts `address` into the receiver: resolved from now on.
void setAddress(Receiver& receiver, in_addr address) {
  receiver.address = sockaddr_in{};
  receiver.address.sin_family = AF_INET;
  receiver.address.sin_addr = address;
  receiver.address.sin_port = htons(receiver.host.port);
  receiver.resolved = true;
  receiver.resolving = false;
}

// Lines about names that resolved before and now do not: once per name per
// minute, however often a failing connection asks again.
ReportGate resolveAgainGate{};
constexpr int kResolveAgainReportGapSeconds = 60;

std::string dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

std::optional<HostValue> parseHostValue(std::string_view text) {
  HostValue host;
  std::string_view name = text;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    name = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    host.port = static_cast<std::uint16_t>(value);
  }
  if (name.empty() || name.size() > kMaxHostNameLength) return std::nullopt;
  for (const char c : name)
    if (!isNameCharacter(c)) return std::nullopt;
  if (name.front() == '.' || name.front() == '-' || name.find("..") != std::string_view::npos) return std::nullopt;
  host.name = name;
  return host;
}

const char* receiverText(std::string_view text, ShownText& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t at = 0;
  std::size_t taken = 0;
  const auto escape = [&](unsigned char c) {
    out[at++] = '\\';
    out[at++] = 'x';
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 0x0f];
  };
  while (taken < text.size()) {
    const auto c = static_cast<unsigned char>(text[taken]);
    // A terminal prints a valid character other than a C1 control as text.
    const std::size_t length = support::utf8SequenceLength(text.substr(taken), support::Utf8Accept::kPrintable);
    if (taken + std::max<std::size_t>(length, 1) > kReceiverTextShown) break;
    if (c == '\\') {
      out[at++] = '\\';
      out[at++] = '\\';
    } else if (c < 0x20 || c == 0x7F || length == 0) {
      escape(c);
    } else {
      std::memcpy(out.data() + at, text.data() + taken, length);
      at += length;
    }
    taken += std::max<std::size_t>(length, 1);
  }
  if (taken < text.size()) {
    std::memcpy(out.data() + at, "...", 3);
    at += 3;
  }
  out[at] = '\0';
  return out.data();
}

int systemResolveName(const char* name, in_addr* address) {
  // A dotted address needs no resolver (and no lookup that could wait).
  if (::inet_pton(AF_INET, name, address) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name, nullptr, &hints, &found);
  if (status != 0) return status;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

Hosts::Hosts(NameResolver resolver, Listener listener)
    : resolver_(resolver != nullptr ? resolver : systemResolveName), listener_(listener), next_(firstHosts) {
  firstHosts = this;
}

Hosts::~Hosts() {
  for (Hosts** link = &firstHosts; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      break;
    }
  }
}

// A new attempt at `receiver`'s name.
void Hosts::beginResolving(Receiver& receiver, long long now) {
  receiver.lastAttemptMs = now;
  receiver.resolving = true;
  startLookup(receiver.host.name, resolver_);
}

void Hosts::set(const HostValue* hosts, std::size_t count, std::uint16_t defaultPort) {
  const long long now = nowMs();
  const std::array<Receiver, kMaxHosts> before = entries_;
  const std::size_t countBefore = count_;
  // The receiver of the last configuration that resolved `name`, if any.
  const auto knownName = [&](const std::string& name) -> const Receiver* {
    for (std::size_t i = 0; i < countBefore; ++i)
      if (before[i].byName && before[i].resolved && before[i].host.name == name) return &before[i];
    return nullptr;
  };
  count_ = count < kMaxHosts ? count : kMaxHosts;
  for (std::size_t i = 0; i < kMaxHosts; ++i) {
    entries_[i] = Receiver{};
    if (i >= count_) continue;
    Receiver& receiver = entries_[i];
    receiver.host = hosts[i];
    if (receiver.host.port == 0) receiver.host.port = defaultPort;
    receiver.shown = receiver.host.name + ":" + std::to_string(receiver.host.port);
    // A dotted address needs no resolver (and no thread).
    in_addr address{};
    if (::inet_pton(AF_INET, receiver.host.name.c_str(), &address) == 1) {
      receiver.lastAttemptMs = now;
      setAddress(receiver, address);
      continue;
    }
    receiver.byName = true;
    if (const Receiver* known = knownName(receiver.host.name)) {
      setAddress(receiver, known->address.sin_addr);
      receiver.lastAttemptMs = known->lastAttemptMs;
      receiver.resolving = known->resolving;  // a look-up again under way still lands here
      continue;
    }
    beginResolving(receiver, now);
  }
}

void Hosts::resolveAgain(std::size_t index) {
  if (index >= count_) return;
  const Receiver& asked = entries_[index];
  if (!asked.byName || asked.resolving) return;
  const std::string name = asked.host.name;
  const long long now = nowMs();
  // Every host of that name waits for the one look-up.
  for (std::size_t i = 0; i < count_; ++i) {
    Receiver& receiver = entries_[i];
    if (receiver.byName && !receiver.resolving && receiver.host.name == name) {
      receiver.lastAttemptMs = now;
      receiver.resolving = true;
    }
  }
  startLookup(name, resolver_);
}

void Hosts::resolveAllAgain() {
  for (std::size_t i = 0; i < count_; ++i) resolveAgain(i);
}

void Hosts::tick() {
  const long long now = nowMs();
  for (std::size_t i = 0; i < count_; ++i) {
    Receiver& receiver = entries_[i];
    if (receiver.resolving) {
      // Waiting for a free slot: its look-up has not started yet.
      if (!lookupPending(receiver.host.name, resolver_)) startLookup(receiver.host.name, resolver_);
      continue;
    }
    if (!receiver.byName) continue;
    const long long waitMs = (receiver.resolved ? kResolveAgainSeconds : kResolveRetrySeconds) * 1000LL;
    if (now - receiver.lastAttemptMs >= waitMs) beginResolving(receiver, now);
  }
}

// Every host of that name waits for this one look-up; a name no longer
// configured finds nobody.
void Hosts::take(const HostLookup& lookup) {
  if (lookup.resolver != resolver_) return;
  bool announced = false;
  for (std::size_t i = 0; i < count_; ++i)
    if (entries_[i].resolving && entries_[i].host.name == lookup.name) takeResult(i, lookup, announced);
}

// A look-up of host `index`'s name answered `status` (and `address`).
// `announced`: whether the line about this look-up's new address was
// written already (several hosts may share the name).
void Hosts::takeResult(std::size_t index, const HostLookup& lookup, bool& announced) {
  Receiver& receiver = entries_[index];
  receiver.resolving = false;
  if (lookup.status == 0 && !receiver.resolved) {
    setAddress(receiver, lookup.address);
    kLog.line("host '%s' resolved", receiver.host.name.c_str());
    if (listener_ != nullptr) listener_(index);
    return;
  }
  if (lookup.status == 0) {
    const in_addr before = receiver.address.sin_addr;
    if (before.s_addr == lookup.address.s_addr) return;
    setAddress(receiver, lookup.address);
    if (!announced)
      kLog.line("%s now resolves to %s (was %s)", receiver.host.name.c_str(), dotted(lookup.address).c_str(),
                dotted(before).c_str());
    announced = true;
    if (listener_ != nullptr) listener_(index);
    return;
  }
  support::LogText matter;
  if (receiver.resolved) {
    // The address in use stays: the name may answer again.
    const std::string_view line =
        support::formatLine(matter, "cannot resolve host '%s' again: %s; still sending to %s",
                            receiver.host.name.c_str(), ::gai_strerror(lookup.status),
                            dotted(receiver.address.sin_addr).c_str());
    receiver.stats.noteError(line);
    support::logGated(kLog, resolveAgainGate, receiver.host.name, nowMs(), kResolveAgainReportGapSeconds, false,
                      line, support::LogLevel::warning);
    return;
  }
  const std::string_view line =
      support::formatLine(matter, "cannot resolve host '%s': %s; trying again in %d seconds",
                          receiver.host.name.c_str(), ::gai_strerror(lookup.status), kResolveRetrySeconds);
  receiver.stats.noteError(line);
  kLog.write(support::LogLevel::warning, line);
}

int lookupWakeFd() { return wakePipe[0]; }

std::size_t lookupsInFlight() {
  return static_cast<std::size_t>(std::count_if(inFlight.begin(), inFlight.end(),
                                                [](const auto& lookup) { return lookup != nullptr; }));
}

std::size_t takeLookupResults() {
  if (wakePipe[0] != -1) {
    char sink[64];
    while (::read(wakePipe[0], sink, sizeof sink) > 0) {
    }
  }
  std::size_t finished = 0;
  for (auto& slot : inFlight) {
    if (slot == nullptr || !slot->done.load(std::memory_order_acquire)) continue;
    const std::shared_ptr<HostLookup> lookup = std::move(slot);
    slot = nullptr;
    ++finished;
    for (Hosts* hosts = firstHosts; hosts != nullptr; hosts = hosts->next_) hosts->take(*lookup);
  }
  return finished;
}

std::optional<bool> parseYesNo(std::string_view text) {
  if (support::equalsIgnoringCase(text, "yes")) return true;
  if (support::equalsIgnoringCase(text, "no")) return false;
  return std::nullopt;
}

const char* itemOrDefault(xPL_ServicePtr service, const char* item, const char* fallback) {
  const char* value = xPL_getServiceConfigValue(service, item);
  return (value != nullptr && value[0] != '\0') ? value : fallback;
}

bool yesNoItem(xPL_ServicePtr service, const char* item, bool fallback) {
  const char* value = xPL_getServiceConfigValue(service, item);
  return value != nullptr ? parseYesNo(value).value_or(fallback) : fallback;
}

namespace {
void writeStatusLine(const ReceiverKind& kind, const char* where, const ReceiverStats& stats) {
  kLog.line("status: %s %s: sent %llu, failed %llu, dropped %llu, last error: %s", kind.name, where, stats.sent,
            stats.failed, stats.dropped, stats.lastError[0] != '\0' ? stats.lastError.data() : "none");
}
}  // namespace

void writeReceiverStatus(const ReceiverKind& kind, const Hosts& hosts) {
  std::string where;
  if (const ReceiverStats* stats = kind.statusLine != nullptr ? kind.statusLine(hosts, where) : nullptr)
    return writeStatusLine(kind, where.c_str(), *stats);
  if (hosts.empty()) {
    kLog.line("status: %s: no host configured", kind.name);
    return;
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Receiver& receiver = hosts[i];
    where = receiver.resolved    ? receiver.shown
            : receiver.resolving ? receiver.shown + " (resolving)"
                                 : receiver.shown + " (not resolved)";
    writeStatusLine(kind, where.c_str(), receiver.stats);
  }
}

bool reportReceiver(ReceiverStats* stats, ReportGate& gate, std::string_view key, int gapSeconds, bool always,
                    const char* format, std::va_list args) {
  support::LogText matter;
  const std::string_view line = support::formatMatter(matter, format, args);
  if (stats != nullptr) stats->noteError(line);
  return support::logGated(kLog, gate, key, nowMs(), gapSeconds, always, line, support::LogLevel::warning);
}

}  // namespace tarnwick
