// mqtt.cpp -- the MQTT publisher.
#include "mqtt.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "clock.h"
#include "dbus.h"
#include "gateway.h"
#include "optional_library.h"
#include "receivers.h"

namespace tarnwick {

namespace {

constexpr const char* kLibrary = "libmosquitto.so.1";
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
constexpr int kQos = 1;
// The largest number of seconds jsonDelay writes (9 digits).
constexpr std::size_t kDelayDigitsMax = 9;

// ---------------------------------------------------------------------------
// libmosquitto, looked up the first time the kind is set up (only its
// declarations are compiled in).  Linked, it and libssl/libcrypto would be
// mapped by every daemon, MQTT or not.
// ---------------------------------------------------------------------------
struct Mosquitto {
  decltype(&::mosquitto_lib_init) libInit;
  decltype(&::mosquitto_new) create;
  decltype(&::mosquitto_destroy) destroy;
  decltype(&::mosquitto_will_set) willSet;
  decltype(&::mosquitto_username_pw_set) userSet;
  decltype(&::mosquitto_int_option) intOption;
  decltype(&::mosquitto_connect_async) connectAsync;
  decltype(&::mosquitto_socket) socket;
  decltype(&::mosquitto_loop_read) loopRead;
  decltype(&::mosquitto_loop_write) loopWrite;
  decltype(&::mosquitto_loop_misc) loopMisc;
  decltype(&::mosquitto_want_write) wantWrite;
  decltype(&::mosquitto_publish) publish;
  decltype(&::mosquitto_disconnect) disconnect;
  decltype(&::mosquitto_connect_callback_set) onConnect;
  decltype(&::mosquitto_disconnect_callback_set) onDisconnect;
  decltype(&::mosquitto_publish_callback_set) onPublish;
  decltype(&::mosquitto_strerror) strerror;
  decltype(&::mosquitto_connack_string) connackString;
};

// The TLS functions of the library libmosquitto itself uses (looked up
// through libmosquitto's handle, which searches its dependencies): the
// daemon makes the TLS context so that the certificate is checked against
// the broker's name while libmosquitto connects to the address we resolved.
struct Tls {
  decltype(&::TLS_client_method) clientMethod;
  decltype(&::SSL_CTX_new) ctxNew;
  decltype(&::SSL_CTX_free) ctxFree;
  decltype(&::SSL_CTX_ctrl) ctxCtrl;
  decltype(&::SSL_CTX_set_verify) setVerify;
  decltype(&::SSL_CTX_set_default_verify_paths) defaultPaths;
  decltype(&::SSL_CTX_get0_param) param;
  decltype(&::X509_VERIFY_PARAM_set1_host) setHost;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) setIp;
  decltype(&::X509_VERIFY_PARAM_set_hostflags) setHostFlags;
  decltype(&::X509_STORE_CTX_get_error) storeError;
  decltype(&::X509_verify_cert_error_string) errorString;
  decltype(&::mosquitto_void_option) voidOption;
};

void* mosquittoLibrary = nullptr;  // set once loaded; never unloaded

// The TLS functions, or null when one is missing.  Looked up the first time
// a connection asks for TLS.
const Tls* tlsApi() {
  static Tls api{};
  static bool tried = false;
  static bool loaded = false;
  if (!tried && mosquittoLibrary != nullptr) {
    tried = true;
    void* library = mosquittoLibrary;
    loaded = lookUp(library, "TLS_client_method", api.clientMethod) && lookUp(library, "SSL_CTX_new", api.ctxNew) &&
             lookUp(library, "SSL_CTX_free", api.ctxFree) && lookUp(library, "SSL_CTX_ctrl", api.ctxCtrl) &&
             lookUp(library, "SSL_CTX_set_verify", api.setVerify) &&
             lookUp(library, "SSL_CTX_set_default_verify_paths", api.defaultPaths) &&
             lookUp(library, "SSL_CTX_get0_param", api.param) &&
             lookUp(library, "X509_VERIFY_PARAM_set1_host", api.setHost) &&
             lookUp(library, "X509_VERIFY_PARAM_set1_ip_asc", api.setIp) &&
             lookUp(library, "X509_VERIFY_PARAM_set_hostflags", api.setHostFlags) &&
             lookUp(library, "X509_STORE_CTX_get_error", api.storeError) &&
             lookUp(library, "X509_verify_cert_error_string", api.errorString) &&
             lookUp(library, "mosquitto_void_option", api.voidOption);
  }
  return loaded ? &api : nullptr;
}

// The functions, or null when the library or one of them is missing (the
// reason is then in `loadError`).
const Mosquitto* mosquittoApi(std::string& loadError) {
  return loadOptionalLibrary<Mosquitto>(
      kLibrary,
      [](void* library, Mosquitto& api, std::string& error) {
        if (!(lookUp(library, "mosquitto_lib_init", api.libInit) && lookUp(library, "mosquitto_new", api.create) &&
              lookUp(library, "mosquitto_destroy", api.destroy) &&
              lookUp(library, "mosquitto_will_set", api.willSet) &&
              lookUp(library, "mosquitto_username_pw_set", api.userSet) &&
              lookUp(library, "mosquitto_int_option", api.intOption) &&
              lookUp(library, "mosquitto_connect_async", api.connectAsync) &&
              lookUp(library, "mosquitto_socket", api.socket) &&
              lookUp(library, "mosquitto_loop_read", api.loopRead) &&
              lookUp(library, "mosquitto_loop_write", api.loopWrite) &&
              lookUp(library, "mosquitto_loop_misc", api.loopMisc) &&
              lookUp(library, "mosquitto_want_write", api.wantWrite) &&
              lookUp(library, "mosquitto_publish", api.publish) &&
              lookUp(library, "mosquitto_disconnect", api.disconnect) &&
              lookUp(library, "mosquitto_connect_callback_set", api.onConnect) &&
              lookUp(library, "mosquitto_disconnect_callback_set", api.onDisconnect) &&
              lookUp(library, "mosquitto_publish_callback_set", api.onPublish) &&
              lookUp(library, "mosquitto_strerror", api.strerror) &&
              lookUp(library, "mosquitto_connack_string", api.connackString)))
          return false;
        if (api.libInit() != MOSQ_ERR_SUCCESS) {
          error = "mosquitto_lib_init failed";
          return false;
        }
        mosquittoLibrary = library;
        return true;
      },
      loadError);
}

// ---------------------------------------------------------------------------
// The connection.  Invariants: `handle` is null or holds one connection
// attempt (a new handle for each, so that nothing of a lost connection is
// sent again behind our back); while it is not null its socket `fd` is
// registered with the loop, for writing too when libmosquitto has bytes to
// write.  `queue` holds the display requests not yet acknowledged, oldest
// first; an entry with a message id was handed to this connection.
// ---------------------------------------------------------------------------
struct Waiting {
  int mid;  // 0: not handed to the current connection
  std::string payload;
};

struct Client {
  const Mosquitto* api = nullptr;
  bool active = false;
  mosquitto* handle = nullptr;
  int fd = -1;
  bool watchedWrite = false;
  bool accepted = false;  // the broker accepted the connection (CONNACK 0)
  std::size_t host = 0;   // the receiver this connection (or the next attempt) is for
  long long startedMs = 0;
  int pauseSeconds = kMqttRetryFirstSeconds;
  long long nextAttemptMs = 0;
  bool everAccepted = false;  // some connection of these settings was accepted

  // Set by libmosquitto's callbacks, which run inside its loop calls; acted
  // upon once the call returned (a handle is never destroyed in a callback).
  bool justAccepted = false;
  int refusedCode = -1;  // the broker's CONNACK code when not 0
  bool closed = false;
  // Why the broker's certificate was not accepted (the first complaint of
  // the handshake's check); empty when it was, or no TLS.
  std::string certificateError;

  std::deque<Waiting> queue;
  std::size_t dropped = 0;  // since the last report
  ReceiverStats stats{};
  ReportGate gate{};

  // The settings of the last setup; the names apply to the next payload.
  ReceiverSettings settings;
  // What the connection was made with: another value means a new one.
  std::string settingsKey;
  std::string displayTopic;
  std::string statusTopic;
};

Client client;

const char* shownHost() { return client.host < receiverCount ? receivers[client.host].shown.c_str() : "?"; }

// One report line per matter per kMqttReportGapSeconds.  Every line, written
// or held back, is the last error (SIGUSR1).
[[gnu::format(printf, 2, 3)]] void report(const char* matter, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  reportReceiver(&client.stats, client.gate, matter, kMqttReportGapSeconds, false, format, args);
  va_end(args);
}

void onSocketEvent(int fd, int events, int userValue);

void unwatch() {
  if (client.fd >= 0) xPL_removeIODevice(client.fd);
  client.fd = -1;
  client.watchedWrite = false;
}

// Registers the socket for what libmosquitto waits for now.  False when it
// could not be.
bool rewatch() {
  const int fd = client.api->socket(client.handle);
  const bool write = client.api->wantWrite(client.handle);
  if (fd == client.fd && write == client.watchedWrite) return true;
  unwatch();
  if (fd < 0) return false;
  if (!xPL_addIODevice(onSocketEvent, 0, fd, TRUE, write ? TRUE : FALSE, FALSE)) return false;
  client.fd = fd;
  client.watchedWrite = write;
  return true;
}

void destroyHandle() {
  unwatch();
  if (client.handle != nullptr) client.api->destroy(client.handle);
  client.handle = nullptr;
  client.accepted = false;
  client.justAccepted = false;
  client.closed = false;
  client.refusedCode = -1;
  client.certificateError.clear();
  for (Waiting& waiting : client.queue) waiting.mid = 0;
}

// The connection ended or never came about: the next host in turn after a
// pause that grows with each failure in a row.
void fail(const char* reason) {
  const bool wasAccepted = client.accepted;
  const int pause = client.pauseSeconds;
  if (wasAccepted)
    report("lost", "lost the connection to MQTT broker %s: %s; trying again in %d s", shownHost(),
           reason, pause);
  else
    report(reason, "cannot connect to MQTT broker %s: %s; trying again in %d s", shownHost(), reason,
           pause);
  destroyHandle();
  if (receiverCount > 0) client.host = (client.host + 1) % receiverCount;
  client.nextAttemptMs = support::nowMs() + pause * 1000LL;
  client.pauseSeconds = std::min(pause * 2, kMqttRetryLastSeconds);
}

void onConnect(mosquitto*, void*, int code) {
  if (code == 0)
    client.justAccepted = true;
  else
    client.refusedCode = code;
}

void onDisconnect(mosquitto*, void*, int) { client.closed = true; }

void onPublish(mosquitto*, void*, int mid) {
  const auto acknowledged =
      std::find_if(client.queue.begin(), client.queue.end(), [mid](const Waiting& w) { return w.mid == mid; });
  if (acknowledged == client.queue.end()) return;  // availability, discovery, or dropped meanwhile
  client.queue.erase(acknowledged);
  ++client.stats.sent;
}

// Hands `payload` to the connection; answers the message id, 0 when it
// could not be handed over (the connection is then failing).
int publish(const std::string& topic, std::string_view payload, bool retain) {
  int mid = 0;
  const int status = client.api->publish(client.handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), kQos, retain);
  if (status == MOSQ_ERR_SUCCESS) return mid;
  if (status != MOSQ_ERR_NO_CONN && status != MOSQ_ERR_CONN_LOST && status != MOSQ_ERR_ERRNO)
    report("publish", "cannot publish to MQTT broker %s: %s", shownHost(), client.api->strerror(status));
  return 0;
}

// Hands the waiting requests not yet handed over to the connection, oldest first.
void publishWaiting() {
  for (Waiting& waiting : client.queue) {
    if (waiting.mid != 0) continue;
    waiting.mid = publish(client.displayTopic, waiting.payload, false);
    if (waiting.mid == 0) return;
  }
}

void accepted() {
  client.justAccepted = false;
  client.accepted = true;
  client.pauseSeconds = kMqttRetryFirstSeconds;
  kLog.line("connected to MQTT broker %s%s", shownHost(), client.settings.mqtt.tls ? " (TLS)" : "");
  client.everAccepted = true;
  client.gate = ReportGate{};  // a new failure is worth a line at once
  publish(client.statusTopic, kOnline, true);
  if (client.settings.mqtt.discovery)
    publish(discoveryTopic(client.settings.mqtt.device), discoveryPayload(client.settings.mqtt, kVersion), true);
  publishWaiting();
}

// After every call into libmosquitto: what its callbacks noted, then the
// socket's registration.
void settle(int status) {
  if (client.handle == nullptr) return;
  if (client.refusedCode >= 0) {
    char reason[200];
    std::snprintf(reason, sizeof reason, "refused: %s%s", client.api->connackString(client.refusedCode),
                  client.refusedCode == 4 || client.refusedCode == 5 ? " (check the user and password items)" : "");
    return fail(reason);
  }
  if (client.justAccepted) accepted();
  if (status == MOSQ_ERR_TLS && !client.certificateError.empty()) {
    const std::string reason = "the broker's certificate is not accepted: " + client.certificateError;
    return fail(reason.c_str());
  }
  if (client.closed || (status != MOSQ_ERR_SUCCESS)) {
    const char* reason = client.closed && status == MOSQ_ERR_SUCCESS ? "the broker closed the connection"
                         : status == MOSQ_ERR_ERRNO                  ? std::strerror(errno)
                                                                     : client.api->strerror(status);
    return fail(reason);
  }
  if (!rewatch()) fail("cannot watch the connection");
}

void onSocketEvent(int fd, int events, int) {
  if (client.handle == nullptr || fd != client.fd) return;  // a stale event of a handle gone
  int status = MOSQ_ERR_SUCCESS;
  if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) status = client.api->loopRead(client.handle, 1);
  if (status == MOSQ_ERR_SUCCESS && client.refusedCode < 0 && !client.closed && (events & POLLOUT) != 0)
    status = client.api->loopWrite(client.handle, 1);
  settle(status);
}

// Notes the first complaint of the certificate check; answers its verdict.
int onVerify(int ok, X509_STORE_CTX* store) {
  const Tls* tls = tlsApi();
  if (ok == 0 && tls != nullptr && client.certificateError.empty())
    client.certificateError = tls->errorString(tls->storeError(store));
  return ok;
}

// Makes the connection use TLS with a context of ours: the system's CA store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured), TLS 1.2 or later, and the
// certificate checked against `name` (the host item's name or IPv4
// address), never against the address we connect to.
int useTls(mosquitto* handle, const std::string& name) {
  const Tls* tls = tlsApi();
  if (tls == nullptr) return MOSQ_ERR_TLS;
  SSL_CTX* context = tls->ctxNew(tls->clientMethod());
  if (context == nullptr) return MOSQ_ERR_NOMEM;
  in_addr literal{};
  const bool isAddress = ::inet_pton(AF_INET, name.c_str(), &literal) == 1;
  X509_VERIFY_PARAM* param = tls->param(context);
  bool ok = tls->defaultPaths(context) == 1 &&
            tls->ctxCtrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
  if (ok && isAddress) {
    ok = tls->setIp(param, name.c_str()) == 1;
  } else if (ok) {
    tls->setHostFlags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = tls->setHost(param, name.c_str(), name.size()) == 1;
  }
  tls->setVerify(context, SSL_VERIFY_PEER, onVerify);
  // libmosquitto takes its own reference and applies none of its defaults
  // (which would check the name against the dotted address).
  int status = ok ? client.api->intOption(handle, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) : MOSQ_ERR_TLS;
  if (status == MOSQ_ERR_SUCCESS) status = tls->voidOption(handle, MOSQ_OPT_SSL_CTX, context);
  tls->ctxFree(context);
  return status;
}

// A new connection to the next resolved host, from client.host on.
void connectNext() {
  std::size_t tried = 0;
  while (tried < receiverCount && !receivers[client.host].resolved) {
    client.host = (client.host + 1) % receiverCount;
    ++tried;
  }
  if (tried == receiverCount) return;  // none resolved yet: resolved() calls again
  const Receiver& receiver = receivers[client.host];
  const Mosquitto& api = *client.api;
  client.handle = api.create(client.settings.mqtt.device.c_str(), true, nullptr);
  if (client.handle == nullptr) return fail("cannot make a client");
  api.onConnect(client.handle, onConnect);
  api.onDisconnect(client.handle, onDisconnect);
  api.onPublish(client.handle, onPublish);
  int status = api.willSet(client.handle, client.statusTopic.c_str(), static_cast<int>(kOffline.size()),
                           kOffline.data(), kQos, true);
  if (status == MOSQ_ERR_SUCCESS && !client.settings.mqtt.user.empty())
    status = api.userSet(client.handle, client.settings.mqtt.user.c_str(),
                         client.settings.notify.password.empty() ? nullptr : client.settings.notify.password.c_str());
  if (status == MOSQ_ERR_SUCCESS && client.settings.mqtt.tls) status = useTls(client.handle, receiver.host.name);
  if (status != MOSQ_ERR_SUCCESS) return fail(api.strerror(status));
  char address[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &receiver.address.sin_addr, address, sizeof address);
  client.startedMs = support::nowMs();
  // A dotted address: libmosquitto's own look-up of it never waits.
  status = api.connectAsync(client.handle, address, receiver.host.port, kMqttKeepAliveSeconds);
  if (status != MOSQ_ERR_SUCCESS && status != MOSQ_ERR_CONN_PENDING)
    return fail(status == MOSQ_ERR_ERRNO ? std::strerror(errno) : api.strerror(status));
  settle(MOSQ_ERR_SUCCESS);
}

void reportDropped() {
  if (client.dropped == 0 || !client.gate.allows("dropped", support::nowMs(), kMqttReportGapSeconds)) return;
  kLog.line("%zu publishes wait for MQTT broker %s: dropped the %zu oldest", kMqttQueueMax,
               shownHost(), client.dropped);
  client.dropped = 0;
}

// The retained "offline" and a DISCONNECT, when the socket takes them now;
// otherwise the connection just closes and the broker publishes the will,
// which says the same.  Never waits.
void closeCleanly() {
  if (client.handle == nullptr) return;
  if (client.accepted && publish(client.statusTopic, kOffline, true) != 0) {
    client.api->loopWrite(client.handle, 1);
    if (!client.api->wantWrite(client.handle)) {
      client.api->disconnect(client.handle);
      client.api->loopWrite(client.handle, 1);
    }
  }
  destroyHandle();
}

void mqttResolved(std::size_t) {
  if (client.active && client.api != nullptr && client.handle == nullptr && support::nowMs() >= client.nextAttemptMs)
    connectNext();
}

void mqttTick(long long now) {
  if (!client.active || client.api == nullptr) return;
  if (client.handle == nullptr) {
    if (receiverCount > 0 && now >= client.nextAttemptMs) connectNext();
  } else if (!client.accepted && now - client.startedMs >= kMqttConnectSeconds * 1000LL) {
    static_assert(kMqttConnectSeconds == 10, "the line below names the limit");
    fail("no answer within 10 s");
  } else {
    settle(client.api->loopMisc(client.handle));
  }
  reportDropped();
}

void noBatch() {}

void mqttStatus() {
  const std::string where = receiverCount == 0 ? std::string("(no broker configured)")
                            : std::string("broker ") + shownHost() + (client.accepted ? "" : " (not connected)");
  writeStatusLine(where.c_str(), client.stats);
}

std::string settingsKey() {
  std::string key = client.settings.mqtt.topic + '\n' + client.settings.mqtt.user + '\n' +
                    client.settings.notify.password + '\n' + (client.settings.mqtt.tls ? "tls" : "plain") + '\n' +
                    (client.settings.mqtt.discovery ? "ha" : "") + '\n' + client.settings.mqtt.device;
  for (std::size_t i = 0; i < receiverCount; ++i) key += '\n' + receivers[i].shown;
  return key;
}

}  // namespace

bool isTopicRoot(std::string_view topic) {
  if (topic.empty() || topic.size() > kMqttTopicMax) return false;
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) return false;
  return validUtf8(topic) == topic;
}

std::string jsonString(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = validUtf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string jsonDelay(const char* delay) {
  if (delay == nullptr || *delay == '\0') return "null";
  std::string_view digits(delay);
  for (const char c : digits)
    if (c < '0' || c > '9') return "null";
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return "0";
  if (digits.size() > kDelayDigitsMax) return "null";
  return std::string(digits);
}

std::string displayPayload(std::string_view text, std::string_view source, std::string_view application,
                           std::string_view notification, const char* delay) {
  return R"({"event_type":"write","text":)" + jsonString(text) + R"(,"source":)" + jsonString(source) +
         R"(,"appname":)" + jsonString(application) + R"(,"notename":)" + jsonString(notification) + R"(,"delay":)" +
         jsonDelay(delay) + "}";
}

std::string discoveryNodeId(std::string_view device) {
  std::string id(device);
  for (char& c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) c = '_';
  return id;
}

std::string discoveryTopic(std::string_view device) {
  return std::string(kDiscoveryPrefix) + "/event/" + discoveryNodeId(device) + "/display/config";
}

std::string discoveryPayload(const MqttSettings& settings, std::string_view version) {
  const std::string node = discoveryNodeId(settings.device);
  return R"({"name":"Display","unique_id":)" + jsonString(node + "_display") + R"(,"state_topic":)" +
         jsonString(settings.topic + "/display") + R"(,"event_types":["write"],"availability_topic":)" +
         jsonString(settings.topic + "/status") +
         R"(,"payload_available":"online","payload_not_available":"offline","device":{"identifiers":[)" +
         jsonString(node) + R"(],"name":)" + jsonString(settings.device) +
         R"(,"manufacturer":"quorvex","model":"tarnwick","sw_version":)" + jsonString(version) + "}}";
}

void mqttSetup(const ReceiverSettings& settings) {
  client.settings = settings;
  std::string loadError;
  client.api = mosquittoApi(loadError);
  client.active = true;
  if (client.api == nullptr) {
    kLog.line("protocol mqtt needs %s (%s); nothing will be published", kLibrary,
                 loadError.c_str());
    return;
  }
  if (receiverCount == 0) {
    closeCleanly();
    client.settingsKey.clear();
    kLog.line("protocol mqtt needs a host (the broker); nothing will be published");
    return;
  }
  const std::string key = settingsKey();
  if (key == client.settingsKey && (client.handle != nullptr || support::nowMs() < client.nextAttemptMs)) return;
  // New settings: a new connection at once (the old one says offline).
  closeCleanly();
  client.settingsKey = key;
  client.displayTopic = client.settings.mqtt.topic + "/display";
  client.statusTopic = client.settings.mqtt.topic + "/status";
  client.host = 0;
  client.pauseSeconds = kMqttRetryFirstSeconds;
  client.nextAttemptMs = 0;
  client.everAccepted = false;
  client.gate = ReportGate{};
  connectNext();
}

void mqttNotify(const char* text, xPL_MessagePtr request) {
  if (!client.active) return;
  const auto part = [](const char* value) { return std::string_view(value != nullptr ? value : ""); };
  const std::string source = std::string(part(xPL_getSourceVendor(request))) + "-" +
                             std::string(part(xPL_getSourceDeviceID(request))) + "." +
                             std::string(part(xPL_getSourceInstanceID(request)));
  if (client.queue.size() >= kMqttQueueMax) {
    client.queue.pop_front();
    ++client.dropped;
    ++client.stats.dropped;
  }
  client.queue.push_back(
      {0, displayPayload(text, source, client.settings.notify.appname, client.settings.notify.notename,
                                  xPL_getMessageNamedValue(request, "delay"))});
  if (client.handle != nullptr && client.accepted) {
    client.queue.back().mid = publish(client.displayTopic, client.queue.back().payload, false);
    settle(MOSQ_ERR_SUCCESS);
  }
  reportDropped();
}

void mqttStop() {
  if (client.api != nullptr) closeCleanly();
  client.active = false;
  client.queue.clear();
  client.dropped = 0;
  client.settingsKey.clear();
  client.nextAttemptMs = 0;
  client.gate = ReportGate{};
}

const ReceiverKind kMqttReceivers = {"mqtt",   kMqttPort, mqttSetup,    mqttNotify, noBatch,
                                     noBatch,  mqttStop,  mqttResolved, mqttTick,   mqttStatus};

}  // namespace tarnwick
