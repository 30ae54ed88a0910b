// A request body read as its headers frame it (a declared length, chunks, or none)
// and decoded as they name it (gzip, deflate, Brotli, or as it is), within one limit
// on what arrives and on what it decodes to. Every way a body can fail is answered
// with a status and a text that names it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace praxalo::headless {

// Where a body's bytes come from: a connection.
class ByteSource {
 public:
  // Why a read gave nothing: the other side closed, sent nothing for the idle limit,
  // or the request's deadline passed.
  enum class Failure { None, Closed, Stalled, Deadline };

  virtual ~ByteSource() = default;
  // Up to `size` bytes: how many were read, or 0 or less when none came.
  virtual ssize_t read_bytes(char* out, size_t size) = 0;
  virtual Failure failure() const = 0;
};

struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  uint64_t length = 0;   // for Kind::Length
  std::string encoding;  // "" (as it is), "gzip", "deflate" or "br"
};

struct BodyLimits {
  size_t max_bytes = 0;  // of what arrives, and of what it decodes to
  int idle_seconds = 0;  // named in the text of a stalled body
  int deadline_seconds = 0;
};

struct Body {
  std::string text;
  int status = 200;  // else the refusal's status, with its text in `error`
  std::string error;
};

// Whether a body can be decoded from this Content-Encoding ("" when none is given).
bool known_encoding(const std::string& encoding);

std::string body_too_large_text(size_t max_bytes);

Body read_body(ByteSource& source, const BodyFraming& framing, const BodyLimits& limits);

}  // namespace praxalo::headless
