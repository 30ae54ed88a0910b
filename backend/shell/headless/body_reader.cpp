#include "body_reader.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace praxalo::headless {

namespace {

// Takes the decoded bytes, up to the limit. The text grows with what it holds, never
// reserved ahead for a body that may not come; it doubles as it grows, but never past
// `room` (the limit, or the declared length of a body taken as it is), so that a body
// near the limit does not take twice the limit.
struct Sink {
  std::string& out;
  size_t max_bytes;
  size_t room;
  bool over = false;

  bool take(const char* data, size_t size) {
    if (size > max_bytes - out.size()) {
      over = true;
      return false;
    }
    if (size > out.capacity() - out.size())
      out.reserve(std::min(std::max(room, out.size() + size), std::max(out.size() + size, 2 * out.capacity())));
    out.append(data, size);
    return true;
  }
};

// Decodes a body as it arrives. A failure leaves its text in `error`, unless it is the
// sink's refusal (the limit).
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual bool feed(const char* data, size_t size, Sink& sink) = 0;
  // At the body's end: whether the encoded data was whole.
  virtual bool finish() = 0;
  std::string error;
};

class AsItIs : public Decoder {
 public:
  bool feed(const char* data, size_t size, Sink& sink) override { return sink.take(data, size); }
  bool finish() override { return true; }
};

constexpr size_t kPiece = 64 << 10;

// gzip, and deflate in its zlib wrapping: zlib tells them apart by their header. A
// gzip body may hold several members, one after another (as `cat a.gz b.gz` makes);
// it decodes to their contents in turn.
class Inflate : public Decoder {
 public:
  explicit Inflate(std::string name) : name_(std::move(name)) { ready_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Inflate() override {
    if (ready_) inflateEnd(&z_);
  }
  bool feed(const char* data, size_t size, Sink& sink) override {
    if (!ready_) return invalid("zlib could not start");
    if (size == 0) return true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    char out[kPiece];
    for (;;) {
      if (ended_) {
        // More after the end of a stream: the next member of a gzip body.
        if (name_ != "gzip") return invalid("data follows the end of the compressed stream");
        if (inflateReset(&z_) != Z_OK) return invalid("zlib could not start");
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      const uInt in_before = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return invalid(z_.msg ? z_.msg : "zlib error " + std::to_string(r));
      } else if (z_.avail_in == in_before && z_.avail_out == sizeof out) {
        return invalid("zlib error " + std::to_string(r));
      }
      if (!sink.take(out, sizeof out - z_.avail_out)) return false;
      if (z_.avail_in == 0 && (ended_ || z_.avail_out != 0)) return true;
    }
  }
  bool finish() override { return ended_ || invalid("it ends before its compressed stream does"); }

 private:
  bool invalid(const std::string& why) {
    error = "invalid request: the body is not valid " + name_ + " data: " + why;
    return false;
  }
  std::string name_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
};

class Unbrotli : public Decoder {
 public:
  Unbrotli() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Unbrotli() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  bool feed(const char* data, size_t size, Sink& sink) override {
    if (!state_) return invalid("the decoder could not start");
    if (size == 0) return true;
    if (ended_) return invalid("data follows the end of the compressed stream");
    size_t in_left = size;
    auto* in = reinterpret_cast<const uint8_t*>(data);
    uint8_t out[kPiece];
    for (;;) {
      size_t out_left = sizeof out;
      uint8_t* next = out;
      auto r = BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &next, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) return invalid(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      if (!sink.take(reinterpret_cast<const char*>(out), sizeof out - out_left)) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return in_left == 0 || invalid("data follows the end of the compressed stream");
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  bool finish() override { return ended_ || invalid("it ends before its compressed stream does"); }

 private:
  bool invalid(const std::string& why) {
    error = "invalid request: the body is not valid Brotli data: " + why;
    return false;
  }
  BrotliDecoderState* state_;
  bool ended_ = false;
};

std::unique_ptr<Decoder> decoder_for(const std::string& encoding) {
  if (encoding == "gzip" || encoding == "deflate") return std::make_unique<Inflate>(encoding);
  if (encoding == "br") return std::make_unique<Unbrotli>();
  return std::make_unique<AsItIs>();
}

// One reading of a body: what has arrived so far, and the first failure.
class Reading {
 public:
  Reading(ByteSource& source, const BodyFraming& framing, const BodyLimits& limits, Body& body)
      : source_(source),
        limits_(limits),
        body_(body),
        sink_{body.text, limits.max_bytes,
              framing.kind == BodyFraming::Kind::Length && framing.encoding.empty()
                  ? static_cast<size_t>(std::min<uint64_t>(framing.length, limits.max_bytes))
                  : limits.max_bytes},
        decoder_(decoder_for(framing.encoding)) {}

  // Passes `size` bytes of the body on to the decoder, reading them as they come.
  bool pass(uint64_t size, const char* ended) {
    if (size > limits_.max_bytes - received_) return too_large();
    char piece[kPiece];
    while (size > 0) {
      ssize_t n = source_.read_bytes(piece, static_cast<size_t>(std::min<uint64_t>(size, sizeof piece)));
      if (n <= 0) return nothing_came(ended);
      received_ += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
      if (!decoder_->feed(piece, static_cast<size_t>(n), sink_))
        return sink_.over ? too_large() : fail(decoder_->error);
    }
    return true;
  }

  // A line of the chunked framing, without its CRLF; false when it is longer than
  // `max` or does not end with CRLF.
  bool line(std::string& out, size_t max, const char* too_long) {
    out.clear();
    char c;
    for (;;) {
      if (source_.read_bytes(&c, 1) != 1) return nothing_came("invalid request: the body ended before its last chunk");
      if (c == '\n') break;
      if (out.size() >= max) return fail(too_long);
      out.push_back(c);
    }
    if (out.empty() || out.back() != '\r')
      return fail("invalid request: a line of the chunked body does not end with CRLF");
    out.pop_back();
    return true;
  }

  bool chunks() {
    constexpr size_t kMaxLine = 4096;
    constexpr size_t kMaxTrailer = size_t{64} << 10;
    std::string text;
    for (;;) {
      if (!line(text, kMaxLine, "invalid request: bad chunk size in the chunked body")) return false;
      // Leading zeros aside, at most 16 hexadecimal digits: a size that 64 bits hold.
      uint64_t size = 0;
      size_t digits = 0, significant = 0;
      for (; digits < text.size(); ++digits) {
        const char c = text[digits];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) break;
        if (size == 0 && v == 0) continue;
        if (++significant > 16) return fail("invalid request: bad chunk size in the chunked body");
        size = size * 16 + static_cast<uint64_t>(v);
      }
      size_t rest = digits;
      while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
      if (digits == 0 || (rest < text.size() && text[rest] != ';'))
        return fail("invalid request: bad chunk size in the chunked body");
      if (size == 0) break;
      if (!pass(size, "invalid request: the body ended before its last chunk")) return false;
      char crlf[2];
      for (char& c : crlf)
        if (source_.read_bytes(&c, 1) != 1)
          return nothing_came("invalid request: the body ended before its last chunk");
      if (crlf[0] != '\r' || crlf[1] != '\n')
        return fail("invalid request: a chunk of the chunked body is longer than its size");
    }
    // The trailer, whose fields are not used, up to its blank line.
    for (size_t taken = 0;;) {
      if (!line(text, kMaxTrailer, "invalid request: the chunked body's trailer is too large")) return false;
      if (text.empty()) return true;
      taken += text.size() + 2;
      if (taken > kMaxTrailer) return fail("invalid request: the chunked body's trailer is too large");
    }
  }

  bool finish() { return decoder_->finish() || fail(decoder_->error); }

 private:
  bool fail(const std::string& error, int status = 400) {
    body_.text = {};
    body_.status = status;
    body_.error = error;
    return false;
  }
  bool too_large() { return fail(body_too_large_text(limits_.max_bytes), 413); }
  // The read that gave nothing: why, named.
  bool nothing_came(const char* ended) {
    switch (source_.failure()) {
      case ByteSource::Failure::Stalled:
        return fail(
            "invalid request: the body stalled: nothing came for " + std::to_string(limits_.idle_seconds) + " s", 408);
      case ByteSource::Failure::Deadline:
        return fail("invalid request: the request did not arrive whole within " +
                        std::to_string(limits_.deadline_seconds) + " s",
                    408);
      default:
        return fail(ended);
    }
  }

  ByteSource& source_;
  const BodyLimits& limits_;
  Body& body_;
  Sink sink_;
  std::unique_ptr<Decoder> decoder_;
  uint64_t received_ = 0;
};

}  // namespace

bool known_encoding(const std::string& encoding) {
  return encoding.empty() || encoding == "identity" || encoding == "gzip" || encoding == "deflate" || encoding == "br";
}

std::string body_too_large_text(size_t max_bytes) {
  return "invalid request: the body is larger than the limit of " + std::to_string(max_bytes) + " bytes";
}

Body read_body(ByteSource& source, const BodyFraming& framing, const BodyLimits& limits) {
  Body body;
  Reading reading(source, framing, limits, body);
  switch (framing.kind) {
    case BodyFraming::Kind::None:
      break;
    case BodyFraming::Kind::Length:
      if (!reading.pass(framing.length, "invalid request: the body ended before its declared length")) return body;
      break;
    case BodyFraming::Kind::Chunked:
      if (!reading.chunks()) return body;
      break;
  }
  reading.finish();
  return body;
}

}  // namespace praxalo::headless
