// tls_stream.cpp -- TLS over a non-blocking socket, libssl opened at run time.
#include "tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "optional_library.h"

namespace tarnwick {

namespace {

constexpr const char* kLibrary = "libssl.so.3";

// libssl's functions, and libcrypto's it brings (dlsym on libssl's handle
// searches its dependencies too).
struct Ssl {
  decltype(&::TLS_client_method) clientMethod;
  decltype(&::SSL_CTX_new) ctxNew;
  decltype(&::SSL_CTX_free) ctxFree;
  decltype(&::SSL_CTX_ctrl) ctxCtrl;
  decltype(&::SSL_CTX_set_verify) setVerify;
  decltype(&::SSL_CTX_set_default_verify_paths) defaultPaths;
  decltype(&::SSL_new) sslNew;
  decltype(&::SSL_free) sslFree;
  decltype(&::SSL_set_fd) setFd;
  decltype(&::SSL_ctrl) sslCtrl;
  decltype(&::SSL_get0_param) param;
  decltype(&::SSL_connect) connect;
  decltype(&::SSL_read) read;
  decltype(&::SSL_write) write;
  decltype(&::SSL_get_error) getError;
  decltype(&::SSL_pending) pending;
  decltype(&::X509_VERIFY_PARAM_set1_host) setHost;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) setIp;
  decltype(&::X509_VERIFY_PARAM_set_hostflags) setHostFlags;
  decltype(&::X509_STORE_CTX_get_error) storeError;
  decltype(&::X509_verify_cert_error_string) errorString;
  decltype(&::ERR_get_error) errGet;
  decltype(&::ERR_clear_error) errClear;
  decltype(&::ERR_error_string_n) errText;
};

// Null, with loadError filled in, when the library or any symbol in the list cannot be found; the
// && chain stops at the first lookUp that answers false, so the table is never half filled.
const Ssl* sslApi(std::string& loadError) {
  return loadOptionalLibrary<Ssl>(
      kLibrary,
      [](void* library, Ssl& api, std::string&) {
        return lookUp(library, "TLS_client_method", api.clientMethod) && lookUp(library, "SSL_CTX_new", api.ctxNew) &&
               lookUp(library, "SSL_CTX_free", api.ctxFree) && lookUp(library, "SSL_CTX_ctrl", api.ctxCtrl) &&
               lookUp(library, "SSL_CTX_set_verify", api.setVerify) &&
               lookUp(library, "SSL_CTX_set_default_verify_paths", api.defaultPaths) &&
               lookUp(library, "SSL_new", api.sslNew) && lookUp(library, "SSL_free", api.sslFree) &&
               lookUp(library, "SSL_set_fd", api.setFd) && lookUp(library, "SSL_ctrl", api.sslCtrl) &&
               lookUp(library, "SSL_get0_param", api.param) && lookUp(library, "SSL_connect", api.connect) &&
               lookUp(library, "SSL_read", api.read) && lookUp(library, "SSL_write", api.write) &&
               lookUp(library, "SSL_get_error", api.getError) && lookUp(library, "SSL_pending", api.pending) &&
               lookUp(library, "X509_VERIFY_PARAM_set1_host", api.setHost) &&
               lookUp(library, "X509_VERIFY_PARAM_set1_ip_asc", api.setIp) &&
               lookUp(library, "X509_VERIFY_PARAM_set_hostflags", api.setHostFlags) &&
               lookUp(library, "X509_STORE_CTX_get_error", api.storeError) &&
               lookUp(library, "X509_verify_cert_error_string", api.errorString) &&
               lookUp(library, "ERR_get_error", api.errGet) && lookUp(library, "ERR_clear_error", api.errClear) &&
               lookUp(library, "ERR_error_string_n", api.errText);
      },
      loadError);
}

// The first complaint of the certificate check in progress.  One handshake
// runs at a time (the loop's thread only), so one place is enough.
std::string* certificateComplaint = nullptr;

// Runs inside SSL_connect for each certificate of the chain and hands back OpenSSL's own verdict
// unchanged; it only records, as text, the first failure of the handshake in progress.
int onVerify(int ok, X509_STORE_CTX* store) {
  std::string ignored;
  const Ssl* api = sslApi(ignored);
  // Only an empty complaint is filled, so a chain that fails at several certificates keeps the
  // first reason; outside a handshake certificateComplaint is null and nothing is recorded.
  if (ok == 0 && api != nullptr && certificateComplaint != nullptr && certificateComplaint->empty())
    *certificateComplaint = api->errorString(api->storeError(store));
  return ok;
}

}  // namespace

// Owns the context and connection; api is set before either is made, so the destructor can always
// reach the free functions.
struct TlsStream::Session {
  const Ssl* api = nullptr;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  std::string complaint;  // the certificate check's first complaint

  // The connection is freed before the context it was made from.
  ~Session() {
    if (ssl != nullptr) api->sslFree(ssl);
    if (context != nullptr) api->ctxFree(context);
  }
};

TlsStream::TlsStream(std::unique_ptr<Session> session) : session_(std::move(session)) {}
TlsStream::~TlsStream() = default;

std::unique_ptr<TlsStream> TlsStream::open(int fd, const std::string& name, std::string& error) {
  auto session = std::make_unique<Session>();
  session->api = sslApi(error);
  if (session->api == nullptr) {
    error = "TLS needs " + std::string(kLibrary) + " (" + error + ")";
    return nullptr;
  }
  const Ssl& api = *session->api;
  // Empties the error queue so a failure reported later comes from this connection's setup, not
  // from an earlier one.
  api.errClear();
  session->context = api.ctxNew(api.clientMethod());
  if (session->context == nullptr) {
    error = "cannot make a TLS context";
    return nullptr;
  }
  in_addr literal{};
  // Only a dotted IPv4 literal counts as an address; any other name goes through host name
  // checking and SNI below.
  const bool isAddress = ::inet_pton(AF_INET, name.c_str(), &literal) == 1;
  // Loads the system CA store and refuses anything older than TLS 1.2; either failing makes ok
  // false.
  bool ok = api.defaultPaths(session->context) == 1 &&
            api.ctxCtrl(session->context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
  // Writes may take part of a buffer, and the rest is offered again from
  // wherever the caller keeps it.
  api.ctxCtrl(session->context, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
              nullptr);
  // SSL_VERIFY_PEER makes the handshake itself fail when the chain does not verify; onVerify only
  // keeps the reason.
  api.setVerify(session->context, SSL_VERIFY_PEER, onVerify);
  // ok short-circuits, so once a step fails no further setup call is made.
  if (ok) session->ssl = api.sslNew(session->context);
  ok = ok && session->ssl != nullptr && api.setFd(session->ssl, fd) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = api.param(session->ssl);
    if (isAddress) {
      ok = api.setIp(param, name.c_str()) == 1;
    } else {
      // With this flag a wildcard must stand for a whole label of the name.
      api.setHostFlags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = api.setHost(param, name.c_str(), name.size()) == 1 &&
           api.sslCtrl(session->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(name.c_str())) == 1;
    }
  }
  // Returning here drops session, whose destructor frees whatever context and connection were
  // already made.
  if (!ok) {
    error = "cannot set up TLS";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(session)));
}

// Turns a libssl return value into an Io; on kFailed error_ holds the reason and the error queue
// is emptied for the next call.
TlsStream::Io TlsStream::settle(int result, const char* during) {
  const Ssl& api = *session_->api;
  if (result > 0) return Io::kDone;
  const int code = api.getError(session_->ssl, result);
  switch (code) {
    case SSL_ERROR_WANT_READ: return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE: return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return Io::kClosed;
    // A broken or reset pipe, or no errno at all, is reported as the peer closing rather than as a
    // failure.
    case SSL_ERROR_SYSCALL:
      if (errno == 0 || errno == EPIPE || errno == ECONNRESET) {
        api.errClear();
        return Io::kClosed;
      }
      error_ = std::strerror(errno);
      break;
    default: {
      // A certificate rejection is stated from the recorded complaint, which says more than the
      // error queue's text.
      if (!session_->complaint.empty()) {
        error_ = "the broker's certificate is not accepted: " + session_->complaint;
      } else {
        char text[256];
        // errText writes at most sizeof text bytes, cutting a longer message short.
        api.errText(api.errGet(), text, sizeof text);
        error_ = std::string("TLS failed during ") + during + ": " + text;
      }
    }
  }
  api.errClear();
  return Io::kFailed;
}

TlsStream::Io TlsStream::handshake() {
  // onVerify has no way to reach this session, so the complaint's address is published only for
  // the duration of SSL_connect.
  certificateComplaint = &session_->complaint;
  const int result = session_->api->connect(session_->ssl);
  certificateComplaint = nullptr;
  return settle(result, "the handshake");
}

TlsStream::Io TlsStream::read(char* buffer, std::size_t size, std::size_t& bytes) {
  bytes = 0;
  // libssl takes an int length; a larger request is cut to INT_MAX bytes, and bytes then reports
  // the smaller count.
  const int result = session_->api->read(session_->ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (result > 0) bytes = static_cast<std::size_t>(result);
  return settle(result, "a read");
}

TlsStream::Io TlsStream::write(const char* data, std::size_t size, std::size_t& bytes) {
  bytes = 0;
  const int result =
      session_->api->write(session_->ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (result > 0) bytes = static_cast<std::size_t>(result);
  return settle(result, "a write");
}

// Decrypted data already buffered gives no readiness on the socket, so the caller must drain it
// before waiting.
bool TlsStream::hasPending() const { return session_->api->pending(session_->ssl) > 0; }

}  // namespace tarnwick
