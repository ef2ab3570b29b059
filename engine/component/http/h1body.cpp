/*
 * Walks through a message body as a state machine, consuming from the flat buffer and reading the
 * connection when the buffer holds too little to go on. Start sets the framing and comes before
 * the first Read of a message. Chunks go round from size to data to data end, until a size of zero
 * leads to the trailers.
 */
#include "engine/component/http/h1body.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace zarvo::http {

namespace {

// Bytes of a framing line (a chunk size, a trailer) a peer may send before
// it is judged malformed.
constexpr size_t kMaxChunkLine = 4096;

}  // namespace

const Error& ErrBadChunk() {
  static const Error e("http: malformed chunked encoding");
  return e;
}

void H1BodyReader::Start(Framing framing, uint64_t length, size_t max_trailer_bytes) {
  framing_ = framing;
  chunk_ = Chunk::kSize;
  remaining_ = framing == Framing::kSized ? length : 0;
  trailer_bytes_ = 0;
  max_trailer_bytes_ = max_trailer_bytes;
  // An empty sized body is done before any read, so the connection is not touched for it.
  done_ = framing == Framing::kSized && length == 0;
}

async::Task<Result<size_t>> H1BodyReader::Read(net::Conn* conn, boost::beast::flat_buffer* buf,
                                               net::Bytes out) {
  if (done_) co_return Fail(errs::EOF_());
  if (out.empty()) co_return size_t{0};
  for (;;) {
    // Taken anew each round, since consume, prepare and commit change what the buffer holds and
    // where.
    auto d = buf->data();
    std::string_view have(static_cast<const char*>(d.data()), d.size());
    bool more = have.empty();
    if (!more) {
      if (framing_ != Framing::kChunked || chunk_ == Chunk::kData) {
        size_t n = std::min(out.size(), have.size());
        // remaining_ is what is left of the sized body or of the current chunk; bytes beyond it
        // belong to the framing or the next message.
        if (framing_ != Framing::kToEnd) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
        std::memcpy(out.data(), have.data(), n);
        buf->consume(n);
        if (framing_ != Framing::kToEnd && (remaining_ -= n) == 0) {
          if (framing_ == Framing::kChunked)
            chunk_ = Chunk::kDataEnd;
          else
            done_ = true;
        }
        co_return n;
      }
      size_t eol = have.find("\r\n");
      if (eol == std::string_view::npos) {
        if (have.size() > kMaxChunkLine) co_return Fail(ErrBadChunk());
        more = true;
      } else if (chunk_ == Chunk::kDataEnd) {
        if (eol != 0) co_return Fail(ErrBadChunk());
        buf->consume(2);
        chunk_ = Chunk::kSize;
      } else if (chunk_ == Chunk::kSize) {
        std::string_view line = have.substr(0, eol);
        line = line.substr(0, line.find(';'));  // extensions are ignored
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // The whole text must be a hex number: "1a;x=1" is cut to "1a" and gives 26, while "1g" or
        // a size past 64 bits is malformed.
        if (line.empty() || ec != std::errc() || p != line.data() + line.size())
          co_return Fail(ErrBadChunk());
        buf->consume(eol + 2);
        if (size == 0) {
          chunk_ = Chunk::kTrailers;
        } else {
          remaining_ = size;
          chunk_ = Chunk::kData;
        }
      } else {  // trailers: skipped, up to the empty line
        buf->consume(eol + 2);
        if (eol == 0) {
          done_ = true;
          co_return Fail(errs::EOF_());
        }
        // Line ends count too: "X: y" adds 6.
        if ((trailer_bytes_ += eol + 2) > max_trailer_bytes_) co_return Fail(ErrBadChunk());
      }
    }
    if (more) {
      auto mb = buf->prepare(16 * 1024);
      auto r = co_await conn->Read(net::Bytes(static_cast<uint8_t*>(mb.data()), mb.size()));
      if (!r) {
        if (!Is(r.error(), errs::EOF_())) co_return Fail(r.error());
        // The end of the connection is a regular end just for kToEnd.
        if (framing_ != Framing::kToEnd) co_return Fail(errs::UnexpectedEOF());
        done_ = true;
        co_return Fail(errs::EOF_());
      }
      buf->commit(*r);
    }
  }
}

}  // namespace zarvo::http
