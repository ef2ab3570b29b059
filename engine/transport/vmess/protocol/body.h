// The VMess body: the stream of chunks after the headers, one direction at
// a time. Each chunk is a 2-byte length (plain, masked with SHAKE128 of the
// body IV, or sealed when the length is authenticated), the sealed payload
// and, with global padding, random bytes. "none" leaves the payload plain,
// "aes-128-cfb" adds an FNV-1a checksum and encrypts the whole stream, and
// a stream without the chunk option is the bare payload. Sans-I/O: the
// connections feed bytes in and take bytes out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/transport/vmess/protocol/header.h"

namespace zarvo::crypto {
class Aead;
}

namespace zarvo::vmessproto {

// The most payload one chunk carries when a stream is cut into chunks.
inline constexpr size_t kMaxChunkPayload = 8192;

// What both directions of one body share: the security (as on the wire,
// "auto" and "zero" already resolved), the request options and the
// direction's key and IV.
struct BodyParams {
  Security security = Security::kNone;
  uint8_t option = 0;
  Key16 key{};
  Key16 iv{};
  // The legacy stream cipher runs outside the body (the legacy response,
  // whose cipher stream starts with its header): the body adds none.
  bool cipher_outside = false;
  // A datagram body (command UDP): "none" pads only these; its stream
  // chunks are bare length and payload.
  bool packet = false;
};

// Fails for a security that has no body form ("vmess: unsupported security
// type").
Result<void> CheckBodyParams(const BodyParams& p);

class BodyWriter {
 public:
  explicit BodyWriter(const BodyParams& p);
  ~BodyWriter();
  BodyWriter(BodyWriter&&) noexcept;

  // Appends payload as chunks of at most kMaxChunkPayload (or as one chunk
  // of up to 65535 bytes minus the overheads when packet is set: one
  // datagram per chunk).
  void Write(ConstBytes payload, std::vector<uint8_t>& out, bool packet = false);
  // The same into out, which holds at least MaxWriteSize(payload.size(),
  // packet) bytes; gives the number written. For callers that keep one
  // buffer across writes (nothing is zero-filled or grown per chunk).
  size_t WriteTo(ConstBytes payload, Bytes out, bool packet = false);
  // The most bytes a Write of n payload bytes produces.
  size_t MaxWriteSize(size_t n, bool packet = false) const;
  // Appends the empty chunk that ends the stream (nothing for a bare stream).
  void WriteEnd(std::vector<uint8_t>& out);
  bool Chunked() const;
  // The largest payload one chunk can carry.
  size_t MaxPacket() const;

 private:
  // Writes one chunk at out (room for MaxChunk of its payload); gives its size.
  size_t Chunk(ConstBytes payload, uint8_t* out);
  size_t MaxChunk(size_t payload) const;
  struct State;
  std::unique_ptr<State> s_;
};

class BodyReader {
 public:
  explicit BodyReader(const BodyParams& p);
  ~BodyReader();
  BodyReader(BodyReader&&) noexcept;

  // The number of bytes the next Feed takes; 0 for a bare stream, which
  // takes any number.
  size_t Need() const;
  // The next Feed takes a chunk's length (a stream may end here).
  bool AtLength() const;
  // Feeds exactly Need() bytes (any number for a bare stream); they are
  // decrypted in place. Gives the payload of a completed chunk (a view into
  // in), an empty view after a length, or nothing once the stream's end
  // chunk came (EOF). A chunk that does not open fails, and so does every
  // later call.
  Result<std::optional<ConstBytes>> Feed(Bytes in);
  // The same, but a sealed payload whose plain text fits in out is opened
  // straight into out (the view then lies in out) instead of in place.
  Result<std::optional<ConstBytes>> Feed(Bytes in, Bytes out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// "vmess: invalid chunk size"
const Error& ErrChunkSize();

}  // namespace zarvo::vmessproto
