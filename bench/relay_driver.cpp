// relay_driver -- one measured pass of bench/relay-bench.sh: starts a relay
// (tarnwick -d, xpl-hub or bench/bare_relay) as its child, brings it to the
// point where it relays, and then sends it a bounded stream of osd.basic
// write commands and counts what comes out.
//
//   relay_driver --mode daemon [options] -- PROGRAM [ARGS...]
//       Plays the hub: binds UDP 3865 before the child starts (so the child
//       cannot bind it and runs as a hub client), waits for the child's
//       heartbeat (hbeat.app or config.app), reads its port from "port=",
//       echoes the heartbeat to 127.0.0.1:<port> (so a library client
//       counts the hub as confirmed), then sends the commands straight to
//       127.0.0.1:<port>.  A socket on the Growl port 9887 counts the
//       notification packets (type 1; the text is the description).
//   relay_driver --mode hub --clients N [options] -- PROGRAM [ARGS...]
//       N sink sockets join the child (which holds 3865) with heartbeats,
//       like library clients; the commands go to 127.0.0.1:3865 and every
//       sink counts the relayed commands (the text after "\ntext=").
//
// Every counted text is "<tag>-<seq>" (tag unique to the pass), so stray
// traffic is never counted and each sequence number counts once per sink.
// The child's CPU time (utime + stime, /proc/PID/stat), its heap calls
// (--heap-file: the counters file of bench/heap_count.c, preloaded into the
// child by the caller) and its VmRSS are read right before the first counted
// send and again after the stream has settled, so start-up is excluded.  CPU
// and heap calls are given per datagram the child relayed (delivered / sinks).
// Where datagrams were lost: the receive-queue drops of the relay's socket
// (and of any other socket but the sinks'), of the sinks' sockets, and the
// kernel's input backlog drops, over the same span.
//
// Bounded: --count messages, and --deadline seconds for the whole program.
// The child gets SIGTERM at the end (and from the kernel if this program
// dies first).  One line of key=value results on standard output.  Exit
// status: 0 pass done (whatever the loss), 1 bad usage or a socket error,
// 2 the child never became ready or died.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kXplPort = 3865;
constexpr std::uint16_t kGrowlPort = 9887;
constexpr std::size_t kBatch = 64;           // datagrams per sendmmsg/recvmmsg
constexpr std::size_t kDatagramMax = 2048;   // bytes; every datagram here is smaller
constexpr std::size_t kTextRoom = 64;        // bytes of a formatted sequence text, at most
constexpr int kSinkBufferBytes = 8 << 20;    // the sinks must not be the bottleneck
constexpr int kProbeGapMs = 100;
constexpr int kStopWaitMs = 2000;            // SIGTERM, then SIGKILL after this long
constexpr std::size_t kGrowlHeader = 12;
constexpr std::uint8_t kGrowlNotification = 1;
constexpr int kMaxClients = 64;
constexpr std::size_t kHeapCounters = 8;     // the layout of bench/heap_count.c's file
constexpr long kWarmupBase = 1000000000;     // warm-up texts are probes numbered above this

enum class Mode { daemon, hub };

struct Options {
  Mode mode = Mode::daemon;
  int clients = 1;
  long count = 100000;
  double rate = 0;  // messages per second; 0: as fast as possible
  int settleMs = 1000;
  int startupMs = 1000;  // after the first probe came through, before the first reading
  long warmup = 0;       // uncounted messages sent flat out before the first reading
  int deadlineS = 300;
  int readyTimeoutS = 20;
  std::string heapFile;
  std::string childErr;  // the child's standard error goes here (default: inherited)
  std::vector<char*> command;
};

[[noreturn]] void usage(const char* reason) {
  std::fprintf(stderr,
               "relay_driver: %s\n"
               "usage: relay_driver --mode daemon|hub [--clients N] [--count N] [--rate PER_S]\n"
               "                    [--settle-ms MS] [--startup-ms MS] [--deadline S] [--ready-timeout S]\n"
               "                    [--heap-file PATH] [--child-stderr PATH] [--warmup N] -- PROGRAM [ARGS...]\n",
               reason);
  std::exit(1);
}

long numberArg(const char* text, long low, long high, const char* what) {
  return benchutil::numberArg(text, low, high, what, usage);
}

Options parseOptions(int argc, char** argv) {
  static const option kOptions[] = {
      {"mode", required_argument, nullptr, 'M'},         {"clients", required_argument, nullptr, 'c'},
      {"count", required_argument, nullptr, 'n'},        {"rate", required_argument, nullptr, 'r'},
      {"settle-ms", required_argument, nullptr, 'S'},    {"startup-ms", required_argument, nullptr, 'U'},
      {"deadline", required_argument, nullptr, 'd'},     {"ready-timeout", required_argument, nullptr, 'R'},
      {"heap-file", required_argument, nullptr, 'H'},    {"child-stderr", required_argument, nullptr, 'E'},
      {"warmup", required_argument, nullptr, 'W'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  for (;;) {
    const int option = getopt_long(argc, argv, "+", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'M':
        if (std::strcmp(optarg, "daemon") == 0) {
          options.mode = Mode::daemon;
        } else if (std::strcmp(optarg, "hub") == 0) {
          options.mode = Mode::hub;
        } else {
          usage("--mode wants daemon or hub");
        }
        break;
      case 'c': options.clients = static_cast<int>(numberArg(optarg, 1, kMaxClients, "--clients wants 1 to 64")); break;
      case 'n': options.count = numberArg(optarg, 1, 100000000, "--count wants 1 to 10^8"); break;
      case 'r': options.rate = static_cast<double>(numberArg(optarg, 0, 10000000, "--rate wants 0 to 10^7")); break;
      case 'S': options.settleMs = static_cast<int>(numberArg(optarg, 0, 600000, "bad --settle-ms")); break;
      case 'U': options.startupMs = static_cast<int>(numberArg(optarg, 0, 600000, "bad --startup-ms")); break;
      case 'd': options.deadlineS = static_cast<int>(numberArg(optarg, 1, 86400, "bad --deadline")); break;
      case 'R': options.readyTimeoutS = static_cast<int>(numberArg(optarg, 1, 3600, "bad --ready-timeout")); break;
      case 'H': options.heapFile = optarg; break;
      case 'E': options.childErr = optarg; break;
      case 'W': options.warmup = numberArg(optarg, 0, 100000000, "--warmup wants 0 to 10^8"); break;
      default: usage("unknown option");
    }
  }
  for (int i = optind; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.command.empty()) usage("no program to run");
  options.command.push_back(nullptr);
  return options;
}

// A UDP socket bound to `port` on every address (0: any free port), without
// address reuse: while it is open no other socket can take the port.
int openBound(std::uint16_t port, bool bigBuffer) {
  return benchutil::boundUdpSocket(port, bigBuffer ? kSinkBufferBytes : 0, false);
}

unsigned boundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// ---------------------------------------------------------------------------
// The child and what is read from /proc about it
// ---------------------------------------------------------------------------

pid_t startChild(const Options& options) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Stop with this driver, whatever happens to it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) std::_Exit(127);
  if (!options.childErr.empty()) {
    const int fd = open(options.childErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
  }
  execvp(options.command[0], options.command.data());
  std::fprintf(stderr, "relay_driver: cannot run %s: %s\n", options.command[0], std::strerror(errno));
  std::_Exit(127);
}

bool childAlive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// SIGTERM, then SIGKILL when it has not gone within kStopWaitMs.
void stopChild(pid_t pid) {
  kill(pid, SIGTERM);
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (Clock::now() < until) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string readFile(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// utime + stime of the process in clock ticks, -1 when unreadable.  The
// fields after the command name (which may hold spaces) are counted from its
// closing parenthesis: the first one after it is field 3 (state), utime is
// field 14 and stime field 15.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  constexpr int kUtimeField = 14;
  constexpr int kStimeField = 15;
  long total = 0;
  int field = 3;
  std::size_t at = close + 2;
  while (at < stat.size() && field <= kStimeField) {
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (field >= kUtimeField) total += std::strtol(stat.c_str() + at, nullptr, 10);
    at = end + 1;
    ++field;
  }
  return field > kStimeField ? total : -1;
}

long rssKib(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Total heap calls so far (bench/heap_count.c's counters), -1 without a file.
long long heapCalls(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::array<std::uint64_t, kHeapCounters> counts{};
  const ssize_t got = pread(fd, counts.data(), sizeof counts, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof counts)) return -1;
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  return static_cast<long long>(total);
}

// Receive-queue drops of the UDP sockets in this (private) namespace, the
// last column of /proc/net/udp: {on the sink ports, on all other ports}.
// Only sockets open at both readings compare.
std::pair<long long, long long> socketDrops(const std::vector<unsigned>& sinkPorts) {
  const std::string table = readFile("/proc/net/udp");
  std::pair<long long, long long> drops{0, 0};
  std::size_t line = table.find('\n');  // past the heading
  while (line != std::string::npos && line + 1 < table.size()) {
    const std::size_t end = std::min(table.find('\n', line + 1), table.size());
    const std::size_t colon = table.find(':', table.find(':', line + 1) + 1);  // "sl:" then "address:port"
    const std::size_t last = table.find_last_not_of(' ', end - 1);
    const std::size_t start = table.rfind(' ', last);
    if (colon < end && last != std::string::npos && start != std::string::npos && start > line) {
      const auto port = static_cast<unsigned>(std::strtoul(table.c_str() + colon + 1, nullptr, 16));
      const long long count = std::strtoll(table.c_str() + start + 1, nullptr, 10);
      const bool sink = std::find(sinkPorts.begin(), sinkPorts.end(), port) != sinkPorts.end();
      (sink ? drops.first : drops.second) += count;
    }
    line = end < table.size() ? end : std::string::npos;
  }
  return drops;
}

// Datagrams the kernel dropped from its per-CPU input backlog (loopback and
// looped-back broadcasts pass through it; its length is net.core.
// netdev_max_backlog): the second column of /proc/net/softnet_stat, in hex,
// summed over the CPUs.  Machine-wide: other work on the machine adds to it.
long long backlogDrops() {
  const std::string table = readFile("/proc/net/softnet_stat");
  long long total = 0;
  std::size_t line = 0;
  while (line < table.size()) {
    const std::size_t end = std::min(table.find('\n', line), table.size());
    const std::size_t second = table.find(' ', line);
    if (second != std::string::npos && second < end) total += std::strtoll(table.c_str() + second + 1, nullptr, 16);
    line = end + 1;
  }
  return total;
}

struct Reading {
  long ticks = -1;
  long long heap = -1;
  long rss = -1;
  std::pair<long long, long long> socketDropCount{0, 0};  // sinks, the rest
  long long backlogDropCount = 0;
};

Reading readChild(pid_t pid, const std::string& heapFile, const std::vector<unsigned>& sinkPorts) {
  return {cpuTicks(pid), heapCalls(heapFile), rssKib(pid), socketDrops(sinkPorts), backlogDrops()};
}

// ---------------------------------------------------------------------------
// Message texts
// ---------------------------------------------------------------------------

std::string header(const char* type, const std::string& source) { return benchutil::xplHeader(type, source); }

std::string heartbeat(const std::string& source, unsigned port) {
  return header("xpl-stat", source) + "hbeat.app\n{\ninterval=5\nport=" + std::to_string(port) +
         "\nremote-ip=127.0.0.1\n}\n";
}

// "<prefix><text>\n}\n": a write command whose text is appended in place.
struct CommandFormat {
  std::string prefix;
  static constexpr std::string_view kSuffix = "\n}\n";
  explicit CommandFormat(const std::string& source)
      : prefix(header("xpl-cmnd", source) + "osd.basic\n{\ncommand=write\ntext=") {}
};

// Writes the command carrying "<tag>-<seq>" (seq < 0: a probe "<tag>-p<n>")
// into `out`, which holds at least prefix + kTextRoom + suffix bytes;
// answers the length.
std::size_t formatCommand(const CommandFormat& format, std::string_view tag, long seq, char* out) {
  char* at = std::copy(format.prefix.begin(), format.prefix.end(), out);
  at = std::copy(tag.begin(), tag.end(), at);
  *at++ = '-';
  if (seq < 0) {
    *at++ = 'p';
    seq = -seq;
  }
  at = std::to_chars(at, at + kTextRoom, seq).ptr;
  at = std::copy(CommandFormat::kSuffix.begin(), CommandFormat::kSuffix.end(), at);
  return static_cast<std::size_t>(at - out);
}

// ---------------------------------------------------------------------------
// Sinks: count tagged texts, each sequence number once per sink
// ---------------------------------------------------------------------------

struct Sink {
  int fd = -1;
  std::vector<std::uint8_t> seen;
  std::atomic<long> delivered{0};
  std::atomic<long> duplicates{0};
  std::atomic<long> probes{0};
};

struct Sinks {
  bool growl = true;  // Growl packets (daemon mode) or relayed xPL datagrams (hub mode)
  std::string tag;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::atomic<long> delivered{0};  // over all sinks
  std::atomic<std::int64_t> lastDeliveryNs{0};
  std::atomic<bool> stop{false};
};

void countText(std::string_view text, Sinks* all, Sink* sink) {
  const std::string_view tag = all->tag;
  if (text.size() < tag.size() + 2 || !text.starts_with(tag) || text[tag.size()] != '-') return;
  text.remove_prefix(tag.size() + 1);
  if (text.front() == 'p') {
    sink->probes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  long seq = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seq);
  (void)end;
  if (error != std::errc() || seq < 0 || static_cast<std::size_t>(seq) >= sink->seen.size()) return;
  if (sink->seen[static_cast<std::size_t>(seq)] != 0) {
    sink->duplicates.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sink->seen[static_cast<std::size_t>(seq)] = 1;
  sink->delivered.fetch_add(1, std::memory_order_relaxed);
  all->delivered.fetch_add(1, std::memory_order_relaxed);
  all->lastDeliveryNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void countDatagram(const std::uint8_t* data, std::size_t length, Sinks* all, Sink* sink) {
  if (all->growl) {
    if (length < kGrowlHeader || data[1] != kGrowlNotification) return;
    const std::size_t nameLength = (std::size_t{data[4]} << 8) | data[5];
    const std::size_t titleLength = (std::size_t{data[6]} << 8) | data[7];
    const std::size_t descriptionLength = (std::size_t{data[8]} << 8) | data[9];
    const std::size_t descriptionAt = kGrowlHeader + nameLength + titleLength;
    if (descriptionAt + descriptionLength > length) return;
    countText(std::string_view(reinterpret_cast<const char*>(data) + descriptionAt, descriptionLength), all, sink);
    return;
  }
  const std::string_view datagram(reinterpret_cast<const char*>(data), length);
  const std::size_t at = datagram.find("\ntext=");
  if (at == std::string_view::npos) return;
  const std::string_view text = datagram.substr(at + 6);
  countText(text.substr(0, text.find('\n')), all, sink);
}

void receiveLoop(Sinks* all) {
  std::vector<std::uint8_t> storage(kBatch * kDatagramMax);
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::vector<pollfd> waiting;
  for (const auto& sink : all->sinks) waiting.push_back({sink->fd, POLLIN, 0});
  while (!all->stop.load(std::memory_order_relaxed)) {
    if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    for (std::size_t s = 0; s < waiting.size(); ++s) {
      if ((waiting[s].revents & POLLIN) == 0) continue;
      for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {storage.data() + i * kDatagramMax, kDatagramMax};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(waiting[s].fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; ++i) {
        countDatagram(static_cast<const std::uint8_t*>(vectors[static_cast<std::size_t>(i)].iov_base),
                      messages[static_cast<std::size_t>(i)].msg_len, all, all->sinks[s].get());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sender: batches of up to kBatch commands per sendmmsg
// ---------------------------------------------------------------------------

class Sender {
 public:
  Sender(int fd, sockaddr_in to, const std::string& source, std::string tag)
      : fd_(fd), to_(to), format_(source), tag_(std::move(tag)),
        slotSize_(format_.prefix.size() + tag_.size() + kTextRoom + CommandFormat::kSuffix.size()),
        storage_(kBatch * slotSize_) {}

  // Queues the command for `seq` (negative: probe number -seq).
  void add(long seq) {
    char* slot = storage_.data() + pending_ * slotSize_;
    vectors_[pending_] = {slot, formatCommand(format_, tag_, seq, slot)};
    if (++pending_ == kBatch) flush();
  }

  void sendRaw(const std::string& datagram, const sockaddr_in& to) {
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Hands everything queued to the kernel; a full buffer is waited out.
  void flush() {
    std::size_t done = 0;
    while (done < pending_) {
      std::array<mmsghdr, kBatch> messages{};
      for (std::size_t i = done; i < pending_; ++i) {
        messages[i - done].msg_hdr.msg_name = &to_;
        messages[i - done].msg_hdr.msg_namelen = sizeof to_;
        messages[i - done].msg_hdr.msg_iov = &vectors_[i];
        messages[i - done].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(fd_, messages.data(), static_cast<unsigned>(pending_ - done), 0);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        ++failures_;
        ++done;
        continue;
      }
      done += static_cast<std::size_t>(sent);
    }
    pending_ = 0;
  }

  void retarget(sockaddr_in to) { to_ = to; }
  long failures() const { return failures_; }

 private:
  int fd_;
  sockaddr_in to_;
  CommandFormat format_;
  std::string tag_;
  std::size_t slotSize_;
  std::vector<char> storage_;
  std::array<iovec, kBatch> vectors_{};
  std::size_t pending_ = 0;
  long failures_ = 0;
};

// ---------------------------------------------------------------------------
// Getting the child to relay
// ---------------------------------------------------------------------------

// Daemon mode: the port announced in the child's first heartbeat on the
// hub socket, echoed back to it; 0 when none came before `until`.
unsigned learnClientPort(int hubFd, pid_t child, Clock::time_point until) {
  std::array<char, kDatagramMax> datagram{};
  while (Clock::now() < until && childAlive(child)) {
    pollfd waiting{hubFd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t got = recv(hubFd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (got <= 0) continue;
    const std::string_view text(datagram.data(), static_cast<std::size_t>(got));
    if (text.find("\nhbeat.app\n") == std::string_view::npos && text.find("\nconfig.app\n") == std::string_view::npos) {
      continue;
    }
    const std::size_t at = text.find("\nport=");
    if (at == std::string_view::npos) continue;
    unsigned port = 0;
    std::from_chars(text.data() + at + 6, text.data() + text.size(), port);
    if (port == 0 || port > 65535) continue;
    const sockaddr_in client = benchutil::loopback(static_cast<std::uint16_t>(port));
    sendto(hubFd, datagram.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
    return port;
  }
  return 0;
}

bool allProbed(const Sinks& all) {
  return std::all_of(all.sinks.begin(), all.sinks.end(),
                     [](const auto& sink) { return sink->probes.load(std::memory_order_relaxed) > 0; });
}

// Probes until one came through to every sink; in hub mode every sink that
// has not seen one yet (re)announces itself first.
bool probeUntilReady(Sender* sender, Sinks* all, Mode mode, const std::string& sourceBase, pid_t child,
                     Clock::time_point until) {
  const sockaddr_in hub = benchutil::loopback(kXplPort);
  for (long probe = 1; Clock::now() < until && childAlive(child); ++probe) {
    if (mode == Mode::hub) {
      for (std::size_t s = 0; s < all->sinks.size(); ++s) {
        if (all->sinks[s]->probes.load() > 0) continue;
        sender->sendRaw(heartbeat(sourceBase + "s" + std::to_string(s), boundPort(all->sinks[s]->fd)), hub);
      }
    }
    sender->add(-probe);
    sender->flush();
    const Clock::time_point next = std::min(until, Clock::now() + std::chrono::milliseconds(kProbeGapMs));
    while (Clock::now() < next && !allProbed(*all)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (allProbed(*all)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::seconds(options.deadlineS);
  std::signal(SIGPIPE, SIG_IGN);

  char tagBuffer[32];
  std::snprintf(tagBuffer, sizeof tagBuffer, "rb%x", static_cast<unsigned>(getpid()));
  Sinks all;
  all.tag = tagBuffer;
  all.growl = options.mode == Mode::daemon;
  const std::string source = "quorvex-relaybench." + all.tag;

  // Daemon mode: the hub's port, held before the child starts.
  int hubFd = -1;
  const int sinkCount = options.mode == Mode::daemon ? 1 : options.clients;
  if (options.mode == Mode::daemon) {
    hubFd = openBound(kXplPort, false);
    if (hubFd < 0) {
      std::fprintf(stderr, "relay_driver: cannot bind UDP %u: %s\n", kXplPort, std::strerror(errno));
      return 1;
    }
  }
  for (int s = 0; s < sinkCount; ++s) {
    auto sink = std::make_unique<Sink>();
    sink->fd = openBound(options.mode == Mode::daemon ? kGrowlPort : 0, true);
    if (sink->fd < 0) {
      std::fprintf(stderr, "relay_driver: cannot open a sink socket: %s\n", std::strerror(errno));
      return 1;
    }
    sink->seen.assign(static_cast<std::size_t>(options.count), 0);
    all.sinks.push_back(std::move(sink));
  }
  const int sendFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sendFd < 0) {
    std::fprintf(stderr, "relay_driver: cannot open the sending socket: %s\n", std::strerror(errno));
    return 1;
  }

  std::vector<unsigned> sinkPorts;
  for (const auto& sink : all.sinks) sinkPorts.push_back(boundPort(sink->fd));
  const pid_t child = startChild(options);
  if (child < 0) {
    std::fprintf(stderr, "relay_driver: fork: %s\n", std::strerror(errno));
    return 1;
  }
  std::thread receiver(receiveLoop, &all);
  auto finish = [&](int status) {
    if (childAlive(child)) stopChild(child);
    all.stop.store(true);
    receiver.join();
    return status;
  };

  const Clock::time_point readyBy = std::min(deadline, started + std::chrono::seconds(options.readyTimeoutS));
  sockaddr_in target = benchutil::loopback(kXplPort);
  if (options.mode == Mode::daemon) {
    const unsigned port = learnClientPort(hubFd, child, readyBy);
    if (port == 0) {
      std::fprintf(stderr, "relay_driver: no heartbeat from the child within %d s\n", options.readyTimeoutS);
      return finish(2);
    }
    target = benchutil::loopback(static_cast<std::uint16_t>(port));
  }
  Sender sender(sendFd, target, source, all.tag);
  if (!probeUntilReady(&sender, &all, options.mode, source, child, readyBy)) {
    std::fprintf(stderr, "relay_driver: no probe came through within %d s\n", options.readyTimeoutS);
    return finish(2);
  }
  // --warmup: a flat-out stream of uncounted messages (probe texts, which the
  // sinks do not count as the run's) first, so that the readings show the
  // program warm: batches filled once, pools grown to what a load needs.
  for (long i = 1; i <= options.warmup; ++i) sender.add(-(kWarmupBase + i));
  sender.flush();
  // Start-up done: let late probes and start-up work pass, then read.
  std::this_thread::sleep_for(std::chrono::milliseconds(options.startupMs));
  const Reading before = readChild(child, options.heapFile, sinkPorts);

  const Clock::time_point sendStart = Clock::now();
  long sentCount = 0;
  bool cutShort = false;
  for (long seq = 0; seq < options.count; ++seq) {
    if (options.rate > 0) {
      const auto due = sendStart + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(seq) / options.rate));
      if (Clock::now() < due) {
        sender.flush();
        std::this_thread::sleep_until(due);
      }
    }
    if ((seq & 1023) == 0 && Clock::now() >= deadline) {
      cutShort = true;
      break;
    }
    sender.add(seq);
    ++sentCount;
  }
  sender.flush();
  const Clock::time_point sendEnd = Clock::now();

  // Stragglers: until everything arrived, nothing new came for --settle-ms,
  // or the deadline.
  const long wanted = sentCount * sinkCount;
  long lastSeen = -1;
  Clock::time_point lastChange = Clock::now();
  while (Clock::now() < deadline) {
    const long now = all.delivered.load();
    if (now >= wanted) break;
    if (now != lastSeen) {
      lastSeen = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange >= std::chrono::milliseconds(options.settleMs)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool alive = childAlive(child);
  const Reading after = alive ? readChild(child, options.heapFile, sinkPorts) : Reading{};
  const int status = finish(alive ? 0 : 2);

  const long delivered = all.delivered.load();
  long duplicates = 0;
  for (const auto& sink : all.sinks) duplicates += sink->duplicates.load();
  const Clock::time_point lastDelivery{Clock::duration(all.lastDeliveryNs.load())};
  const double sendSeconds = std::chrono::duration<double>(sendEnd - sendStart).count();
  const double pathSeconds = delivered > 0 ? std::chrono::duration<double>(lastDelivery - sendStart).count() : 0;
  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Per datagram the child relayed: each delivered input datagram reached
  // every sink once, so that is delivered / sinks (what the kernel dropped
  // before the child read it cost the child nothing).
  const double relayed = static_cast<double>(delivered) / static_cast<double>(sinkCount);
  const bool cpuKnown = before.ticks >= 0 && after.ticks >= 0 && delivered > 0;
  const double cpuUs = cpuKnown ? static_cast<double>(after.ticks - before.ticks) * 1e6 / ticksPerSecond : -1;
  const bool heapKnown = before.heap >= 0 && after.heap >= 0 && delivered > 0;
  const long long heap = heapKnown ? after.heap - before.heap : -1;
  std::printf(
      "mode=%s clients=%d sent=%ld delivered=%ld lost=%ld loss_pct=%.3f duplicates=%ld send_failures=%ld "
      "send_s=%.3f path_s=%.3f sent_per_s=%.0f delivered_per_s=%.0f cpu_s=%.2f cpu_us_per_dgram=%.2f "
      "heap_calls=%lld heap_per_dgram=%.4f vmrss_start_kib=%ld vmrss_end_kib=%ld relay_socket_drops=%lld "
      "sink_socket_drops=%lld backlog_drops=%lld "
      "cut_short=%d child_alive=%d\n",
      options.mode == Mode::daemon ? "daemon" : "hub", sinkCount, sentCount, delivered, wanted - delivered,
      wanted > 0 ? 100.0 * static_cast<double>(wanted - delivered) / static_cast<double>(wanted) : 0.0, duplicates,
      sender.failures(), sendSeconds, pathSeconds, sendSeconds > 0 ? static_cast<double>(sentCount) / sendSeconds : 0,
      pathSeconds > 0 ? static_cast<double>(delivered) / pathSeconds : 0, cpuKnown ? cpuUs / 1e6 : -1.0,
      cpuKnown ? cpuUs / relayed : -1.0, heap, heapKnown ? static_cast<double>(heap) / relayed : -1.0, before.rss,
      after.rss, alive ? after.socketDropCount.second - before.socketDropCount.second : -1,
      alive ? after.socketDropCount.first - before.socketDropCount.first : -1,
      alive ? after.backlogDropCount - before.backlogDropCount : -1, cutShort ? 1 : 0, alive ? 1 : 0);
  return status;
}
