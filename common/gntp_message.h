// gntp_message.h -- GNTP/1.0 requests and answers: the writer the daemon
// sends with, the key hash, and the reader growl-listen and the tests use.
//
// Header-only so that tools/growl-listen (which links only libxpl and
// Nettle) and the daemon share one description of the text form.
//
// A message is UTF-8 text: a request line, "Name: value" headers, each line
// ending in CRLF, and a blank line ending each block.  A REGISTER has one
// more block per notification type.  Texts are copied as bytes; CR and LF
// inside a value become blanks so a value can never end its line early.
#ifndef TARNWICK_GNTP_MESSAGE_H
#define TARNWICK_GNTP_MESSAGE_H

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ascii_case.h"
#include "growl_packet.h"

namespace tarnwick::gntp {

inline constexpr std::uint16_t kPort = 23053;
inline constexpr std::size_t kSaltSize = 16;  // bytes of random salt per request
// Largest request the daemon writes: its names and the title are cut to fit.
inline constexpr std::size_t kRequestMax = 4096;
inline constexpr std::string_view kVersion = "GNTP/1.0";
inline constexpr std::string_view kLineEnd = "\r\n";
inline constexpr std::string_view kBlockEnd = "\r\n\r\n";

using Salt = std::array<std::uint8_t, kSaltSize>;

namespace detail {

constexpr char kHexDigits[] = "0123456789abcdef";

inline char* putHex(char* at, std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t byte : bytes) {
    *at++ = kHexDigits[byte >> 4];
    *at++ = kHexDigits[byte & 0x0f];
  }
  return at;
}

inline int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex text into `out`; answers the byte count, or nothing when the
// text is not whole hex pairs or does not fit.
inline std::optional<std::size_t> fromHex(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() % 2 != 0 || text.size() / 2 > out.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return text.size() / 2;
}

inline std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Key hash: key = H(password bytes + salt bytes), keyhash = H(key), both in
// hex on the wire as "<ALGORITHM>:<keyhash>.<salt>".
// ---------------------------------------------------------------------------

enum class HashAlgorithm { kMd5, kSha1, kSha256, kSha512 };

inline constexpr std::size_t kMaxDigestSize = SHA512_DIGEST_SIZE;

inline std::optional<HashAlgorithm> hashAlgorithmNamed(std::string_view name) noexcept {
  if (support::equalsIgnoringCase(name, "MD5")) return HashAlgorithm::kMd5;
  if (support::equalsIgnoringCase(name, "SHA1")) return HashAlgorithm::kSha1;
  if (support::equalsIgnoringCase(name, "SHA256")) return HashAlgorithm::kSha256;
  if (support::equalsIgnoringCase(name, "SHA512")) return HashAlgorithm::kSha512;
  return std::nullopt;
}

namespace detail {
// H(first + second) with one of Nettle's hash functions; the context lives
// on the stack.
template <typename Context, std::size_t kSize, void (*init)(Context*),
          void (*update)(Context*, std::size_t, const std::uint8_t*),
          void (*digest)(Context*, std::size_t, std::uint8_t*)>
std::size_t digestWith(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                       std::uint8_t* out) noexcept {
  Context context;
  init(&context);
  update(&context, first.size(), first.data());
  update(&context, second.size(), second.data());
  digest(&context, kSize, out);
  return kSize;
}
}  // namespace detail

// H(first + second) into `out`; answers the digest size.
inline std::size_t digestOf(HashAlgorithm algorithm, std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second, std::uint8_t* out) noexcept {
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      return detail::digestWith<md5_ctx, MD5_DIGEST_SIZE, md5_init, md5_update, md5_digest>(first, second, out);
    case HashAlgorithm::kSha1:
      return detail::digestWith<sha1_ctx, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_digest>(first, second,
                                                                                                out);
    case HashAlgorithm::kSha256:
      return detail::digestWith<sha256_ctx, SHA256_DIGEST_SIZE, sha256_init, sha256_update, sha256_digest>(
          first, second, out);
    case HashAlgorithm::kSha512:
      return detail::digestWith<sha512_ctx, SHA512_DIGEST_SIZE, sha512_init, sha512_update, sha512_digest>(
          first, second, out);
  }
  return 0;
}

// H(H(password + salt)) into `out`; answers the digest size.
inline std::size_t keyHash(HashAlgorithm algorithm, std::string_view password,
                           std::span<const std::uint8_t> salt, std::uint8_t* out) noexcept {
  std::array<std::uint8_t, kMaxDigestSize> key{};
  const std::span<const std::uint8_t> passwordBytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                    password.size());
  const std::size_t keySize = digestOf(algorithm, passwordBytes, salt, key.data());
  return digestOf(algorithm, {key.data(), keySize}, {}, out);
}

// "SHA256:" + 64 hex digits + "." + 32 hex digits: what the daemon sends.
inline constexpr std::string_view kSentHashName = "SHA256";
inline constexpr std::size_t kKeyHashFieldSize =
    kSentHashName.size() + 1 + 2 * SHA256_DIGEST_SIZE + 1 + 2 * kSaltSize;

// Writes the request line's key hash field for `password` and `salt` at
// `out` (kKeyHashFieldSize bytes, no terminator).
inline void writeKeyHashField(std::string_view password, const Salt& salt, char* out) noexcept {
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> hash{};
  keyHash(HashAlgorithm::kSha256, password, salt, hash.data());
  std::memcpy(out, kSentHashName.data(), kSentHashName.size());
  char* at = out + kSentHashName.size();
  *at++ = ':';
  at = detail::putHex(at, hash);
  *at++ = '.';
  detail::putHex(at, salt);
}

// The key hash field of a request as read: each part a view into it.
struct KeyHashField {
  std::string_view algorithm;
  std::string_view hash;  // hex
  std::string_view salt;  // hex
};

enum class HashCheck { kNone, kOk, kBad };

inline const char* hashCheckWord(HashCheck check) noexcept {
  switch (check) {
    case HashCheck::kOk: return "ok";
    case HashCheck::kBad: return "BAD";
    case HashCheck::kNone: return "none";
  }
  return "none";
}

// kNone without a field; kOk when the field's hash is that of `password`
// with its salt; kBad for anything else (unknown algorithm, bad hex, wrong
// password).  Hex digits may be in either case.
inline HashCheck checkKeyHash(const std::optional<KeyHashField>& field, std::string_view password) noexcept {
  if (!field) return HashCheck::kNone;
  const auto algorithm = hashAlgorithmNamed(field->algorithm);
  if (!algorithm) return HashCheck::kBad;
  std::array<std::uint8_t, 256> salt{};
  std::array<std::uint8_t, kMaxDigestSize> claimed{};
  const auto saltSize = detail::fromHex(field->salt, salt);
  const auto claimedSize = detail::fromHex(field->hash, claimed);
  if (!saltSize || !claimedSize || *saltSize == 0) return HashCheck::kBad;
  std::array<std::uint8_t, kMaxDigestSize> expected{};
  const std::size_t size = keyHash(*algorithm, password, {salt.data(), *saltSize}, expected.data());
  return size == *claimedSize && std::memcmp(expected.data(), claimed.data(), size) == 0 ? HashCheck::kOk
                                                                                        : HashCheck::kBad;
}

// ---------------------------------------------------------------------------
// Writing requests
// ---------------------------------------------------------------------------

// Appends to a fixed buffer; `full` once anything did not fit (the content
// is then not to be sent).
class RequestWriter {
 public:
  explicit RequestWriter(std::span<char> buffer) noexcept : buffer_(buffer) {}

  void text(std::string_view bytes) noexcept {
    if (bytes.size() > room()) {
      full_ = true;
      return;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // A header line; CR and LF in the value become blanks.
  void header(std::string_view name, std::string_view value) noexcept {
    text(name);
    text(": ");
    const std::size_t start = used_;
    text(value);
    if (full_) return;
    for (std::size_t i = start; i < used_; ++i)
      if (buffer_[i] == '\r' || buffer_[i] == '\n') buffer_[i] = ' ';
    text(kLineEnd);
  }
  // The request line: "GNTP/1.0 TYPE NONE[ <key hash field>]".
  void requestLine(std::string_view type, std::string_view password, const Salt& salt) noexcept {
    text(kVersion);
    text(" ");
    text(type);
    text(" NONE");
    if (!password.empty()) {
      text(" ");
      if (room() < kKeyHashFieldSize) {
        full_ = true;
        return;
      }
      writeKeyHashField(password, salt, buffer_.data() + used_);
      used_ += kKeyHashFieldSize;
    }
    text(kLineEnd);
  }
  [[nodiscard]] std::size_t room() const noexcept { return buffer_.size() - used_; }
  [[nodiscard]] std::size_t size() const noexcept { return full_ ? 0 : used_; }
  [[nodiscard]] bool full() const noexcept { return full_; }

 private:
  std::span<char> buffer_;
  std::size_t used_ = 0;
  bool full_ = false;
};

// A REGISTER announcing `appname` with the one notification type
// `notename`, enabled.  Receivers show the display name in their settings
// and some refuse a type without one.  Answers its length, 0 when it does
// not fit.
inline std::size_t buildRegister(std::span<char> out, std::string_view appname, std::string_view notename,
                                 std::string_view password, const Salt& salt) noexcept {
  RequestWriter writer(out);
  writer.requestLine("REGISTER", password, salt);
  writer.header("Application-Name", appname);
  writer.header("Notifications-Count", "1");
  writer.text(kLineEnd);
  writer.header("Notification-Name", notename);
  writer.header("Notification-Display-Name", notename);
  writer.header("Notification-Enabled", "True");
  writer.text(kLineEnd);
  return writer.size();
}

struct NotifyResult {
  std::size_t length = 0;      // 0: the names alone do not fit
  std::size_t textLength = 0;  // text bytes carried (less than asked: cut to fit)
};

// A NOTIFY of `appname`/`notename` titled `appname`, with `text` as the
// text shown (cut at a UTF-8 boundary when the whole does not fit `out`).
// Receivers refuse a NOTIFY without Notification-Text, so it is always
// there, empty when the text is.
inline NotifyResult buildNotify(std::span<char> out, std::string_view appname, std::string_view notename,
                                std::string_view password, const Salt& salt, std::string_view text) noexcept {
  NotifyResult result;
  RequestWriter writer(out);
  writer.requestLine("NOTIFY", password, salt);
  writer.header("Application-Name", appname);
  writer.header("Notification-Name", notename);
  writer.header("Notification-Title", appname);
  // What the text header costs besides the text: name, ": ", CRLF, then
  // the blank line.
  constexpr std::size_t kTextOverhead = std::string_view("Notification-Text: \r\n\r\n").size();
  if (writer.full() || writer.room() < kTextOverhead) return result;
  const std::size_t kept = support::utf8Prefix(text, writer.room() - kTextOverhead);
  writer.header("Notification-Text", text.substr(0, kept));
  writer.text(kLineEnd);
  result.length = writer.size();
  result.textLength = result.length == 0 ? 0 : kept;
  return result;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct Header {
  std::string_view name;
  std::string_view value;
};

// Reads "Name: value" lines up to the blank line ending a block, starting at
// `at` in `bytes`.  Answers the offset after the blank line, 0 when the
// block is not complete yet, or nothing when a line is not a header.
inline std::optional<std::size_t> readBlock(std::string_view bytes, std::size_t at, std::vector<Header>& out) {
  for (;;) {
    const std::size_t end = bytes.find(kLineEnd, at);
    if (end == std::string_view::npos) return 0;
    if (end == at) return end + kLineEnd.size();
    const std::string_view line = bytes.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    out.push_back({detail::trim(line.substr(0, colon)), detail::trim(line.substr(colon + 1))});
    at = end + kLineEnd.size();
  }
}

inline std::string_view headerValue(const std::vector<Header>& headers, std::string_view name) noexcept {
  for (const Header& header : headers)
    if (support::equalsIgnoringCase(header.name, name)) return header.value;
  return {};
}

// A request as read; the views point into the bytes given to parseRequest.
struct Request {
  std::string_view type;        // REGISTER, NOTIFY, SUBSCRIBE, ...
  std::string_view encryption;  // NONE, or an algorithm with ":iv"
  std::optional<KeyHashField> keyHash;
  std::vector<Header> headers;                    // the first block
  std::vector<std::vector<Header>> notifications; // REGISTER: one block per type
  std::size_t length = 0;                         // bytes of the whole request
};

enum class ParseStatus { kIncomplete, kComplete, kMalformed };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  std::string_view reason;  // kMalformed: why, for the -ERROR answer
};

// The number of "x-growl-resource://" references in `blocks`: each is sent
// as one more block (Identifier, Length, then that many bytes and a blank
// line) after the request's own blocks.
inline std::size_t resourceReferences(const Request& request) noexcept {
  constexpr std::string_view kScheme = "x-growl-resource://";
  std::size_t count = 0;
  auto scan = [&](const std::vector<Header>& block) {
    for (const Header& header : block)
      if (header.value.size() >= kScheme.size() && support::equalsIgnoringCase(header.value.substr(0, kScheme.size()), kScheme))
        ++count;
  };
  scan(request.headers);
  for (const auto& block : request.notifications) scan(block);
  return count;
}

// Reads a whole request from the bytes received so far.  kIncomplete while
// more is needed; kMalformed (with a reason) when no more bytes could make
// it one.
inline ParseResult parseRequest(std::string_view bytes, Request& request) {
  request = Request{};
  const std::size_t lineEnd = bytes.find(kLineEnd);
  if (lineEnd == std::string_view::npos) {
    // A request line is short; a long run without CRLF is not one.
    if (bytes.size() > 512) return {ParseStatus::kMalformed, "no request line"};
    return {};
  }
  std::string_view line = bytes.substr(0, lineEnd);
  std::array<std::string_view, 4> words{};
  std::size_t count = 0;
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    if (!word.empty()) {
      if (count == words.size()) return {ParseStatus::kMalformed, "too many words on the request line"};
      words[count++] = word;
    }
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  if (count < 3 || words[0] != kVersion) return {ParseStatus::kMalformed, "not a GNTP/1.0 request line"};
  request.type = words[1];
  request.encryption = words[2];
  if (count == 4) {
    const std::string_view field = words[3];
    const std::size_t colon = field.find(':');
    const std::size_t dot = field.find('.', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || dot == std::string_view::npos)
      return {ParseStatus::kMalformed, "key hash is not ALGORITHM:HASH.SALT"};
    request.keyHash = KeyHashField{field.substr(0, colon), field.substr(colon + 1, dot - colon - 1),
                                   field.substr(dot + 1)};
  }

  auto block = [&](std::size_t at, std::vector<Header>& out) -> std::optional<std::size_t> {
    return readBlock(bytes, at, out);
  };
  std::optional<std::size_t> at = block(lineEnd + kLineEnd.size(), request.headers);
  if (!at) return {ParseStatus::kMalformed, "a header line without a colon"};
  if (*at == 0) return {};

  if (support::equalsIgnoringCase(request.type, "REGISTER")) {
    const std::string_view countText = headerValue(request.headers, "Notifications-Count");
    std::size_t types = 0;
    if (countText.empty() || countText.size() > 3) return {ParseStatus::kMalformed, "bad Notifications-Count"};
    for (const char c : countText) {
      if (c < '0' || c > '9') return {ParseStatus::kMalformed, "bad Notifications-Count"};
      types = types * 10 + static_cast<std::size_t>(c - '0');
    }
    for (std::size_t i = 0; i < types; ++i) {
      request.notifications.emplace_back();
      at = block(*at, request.notifications.back());
      if (!at) return {ParseStatus::kMalformed, "a header line without a colon"};
      if (*at == 0) return {};
    }
  }

  // Binary resources: an identifier block, then Length bytes and a blank line.
  for (std::size_t resources = resourceReferences(request); resources > 0; --resources) {
    std::vector<Header> resource;
    at = block(*at, resource);
    if (!at) return {ParseStatus::kMalformed, "a header line without a colon"};
    if (*at == 0) return {};
    const std::string_view lengthText = headerValue(resource, "Length");
    std::size_t length = 0;
    if (lengthText.empty() || lengthText.size() > 9) return {ParseStatus::kMalformed, "bad resource Length"};
    for (const char c : lengthText) {
      if (c < '0' || c > '9') return {ParseStatus::kMalformed, "bad resource Length"};
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (bytes.size() - *at < length + kLineEnd.size()) return {};
    *at += length;
    // The data is followed by a line end, and by a second one in some senders.
    if (bytes.substr(*at, kLineEnd.size()) != kLineEnd)
      return {ParseStatus::kMalformed, "resource data longer than its Length"};
    *at += kLineEnd.size();
    if (bytes.substr(*at, kLineEnd.size()) == kLineEnd) *at += kLineEnd.size();
  }
  request.length = *at;
  return {ParseStatus::kComplete, {}};
}

// A receiver's answer to one request.
struct Answer {
  enum class Kind { kOk, kError, kMalformed } kind = Kind::kMalformed;
  std::string_view code;         // Error-Code (kError)
  std::string_view description;  // Error-Description (kError)
};

// Reads an answer: "GNTP/1.0 -OK NONE" or "GNTP/1.0 -ERROR NONE" and its
// headers, up to the blank line or the end of what was received.
inline Answer parseAnswer(std::string_view bytes) {
  Answer answer;
  const std::size_t lineEnd = bytes.find(kLineEnd);
  const std::string_view line = bytes.substr(0, lineEnd);
  if (line.substr(0, kVersion.size() + 1) != "GNTP/1.0 ") return answer;
  const std::string_view rest = line.substr(kVersion.size() + 1);
  const std::string_view word = rest.substr(0, rest.find(' '));
  if (support::equalsIgnoringCase(word, "-OK")) {
    answer.kind = Answer::Kind::kOk;
    return answer;
  }
  if (!support::equalsIgnoringCase(word, "-ERROR")) return answer;
  answer.kind = Answer::Kind::kError;
  if (lineEnd == std::string_view::npos) return answer;
  // An answer cut short still yields the headers read so far.
  std::string_view body = bytes.substr(lineEnd + kLineEnd.size());
  while (!body.empty()) {
    const std::size_t end = body.find(kLineEnd);
    const std::string_view headerLine = body.substr(0, end);
    if (headerLine.empty()) break;
    const std::size_t colon = headerLine.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = detail::trim(headerLine.substr(0, colon));
      const std::string_view value = detail::trim(headerLine.substr(colon + 1));
      if (support::equalsIgnoringCase(name, "Error-Code")) answer.code = value;
      if (support::equalsIgnoringCase(name, "Error-Description")) answer.description = value;
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + kLineEnd.size());
  }
  return answer;
}

}  // namespace tarnwick::gntp

#endif  // TARNWICK_GNTP_MESSAGE_H
