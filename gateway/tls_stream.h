// tls_stream.h -- a TLS client over a connected non-blocking socket, for
// the receiver kinds that speak TCP (MQTT).  OpenSSL's libssl is opened at
// run time the first time a connection asks for TLS, so that a daemon that
// never uses TLS never maps it.
//
// The certificate is checked against the name the user configured (a host
// name or a dotted IPv4 address), never against the address the socket is
// connected to, and that name is sent as the server name (SNI) when it is a
// host name: SNI-routing fronts and cloud brokers refuse an address there.
// Single-threaded: loop thread only.
#ifndef TARNWICK_TLS_STREAM_H
#define TARNWICK_TLS_STREAM_H

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwick {

class TlsStream {
 public:
  // What a call did: finished (or moved bytes), or must be called again
  // once the socket is readable / writable, or the peer closed, or it failed
  // (`error()` says why).
  enum class Io { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  // A client on `fd` (not owned: the caller closes it after this is gone)
  // checking the peer against `name`, using the system's CA store
  // (SSL_CERT_FILE and SSL_CERT_DIR are honoured), TLS 1.2 or later.  Null
  // with the reason in `error` when libssl is missing or refuses.
  static std::unique_ptr<TlsStream> open(int fd, const std::string& name, std::string& error);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Drives the handshake; kDone once it is complete.
  Io handshake();
  // Reads at most `size` bytes; `bytes` is set to how many (kDone only).
  Io read(char* buffer, std::size_t size, std::size_t& bytes);
  // Writes at most `size` bytes; `bytes` is set to how many were taken.
  Io write(const char* data, std::size_t size, std::size_t& bytes);
  // Bytes already decrypted, waiting to be read without the socket.
  bool hasPending() const;
  // Why the last call failed.
  const std::string& error() const { return error_; }

 private:
  struct Session;
  explicit TlsStream(std::unique_ptr<Session> session);
  Io settle(int result, const char* during);

  std::unique_ptr<Session> session_;
  std::string error_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TLS_STREAM_H
