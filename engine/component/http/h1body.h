// The body of an HTTP/1.1 message as its framing gives it, read by us for
// both halves (Beast parses the heads only: its 1.81 chunk parser asserts
// when a body's trailers arrive in small pieces).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>

#include "engine/common/net/conn.h"

namespace zarvo::http {

// "http: malformed chunked encoding".
const Error& ErrBadChunk();

class H1BodyReader {
 public:
  enum class Framing {
    kSized,    // `length` bytes (0: no body)
    kChunked,  // chunks, extensions ignored, trailers skipped
    kToEnd,    // up to the end of the connection
  };

  // A new message's body; trailers past max_trailer_bytes are malformed.
  void Start(Framing framing, uint64_t length, size_t max_trailer_bytes);
  bool Done() const { return done_; }

  // Body bytes into out, taken from buf first and then from conn through
  // it (bytes past the body stay in buf). errs::EOF_() at the body's end,
  // errs::UnexpectedEOF() when the connection ends before it, ErrBadChunk()
  // for broken framing. Both stay alive until the read ends.
  async::Task<Result<size_t>> Read(net::Conn* conn, boost::beast::flat_buffer* buf, net::Bytes out);

 private:
  enum class Chunk { kSize, kData, kDataEnd, kTrailers };
  Framing framing_ = Framing::kSized;
  Chunk chunk_ = Chunk::kSize;
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0, max_trailer_bytes_ = 0;
  bool done_ = true;
};

}  // namespace zarvo::http
