// TLS records as the carrier relay sees them, the peek at a direction's
// first record, and record reads and writes over connections.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::tlsmirror {

using async::Task;

inline constexpr size_t kMaxFragment = 16384;
inline constexpr uint8_t kTypeChangeCipherSpec = 20;
inline constexpr uint8_t kTypeAlert = 21;
inline constexpr uint8_t kTypeHandshake = 22;
inline constexpr uint8_t kTypeApplicationData = 23;

struct Record {
  uint8_t recordType = 0;
  std::array<uint8_t, 2> version{};
  std::vector<uint8_t> fragment;
  bool inserted = false;  // made by the hidden connection
};

const Error& ErrRecordTooLarge();  // "tlsmirror: tls record is too large"

// The peek at the bytes held of a direction's first record: a whole
// handshake record (with its total length), the number of bytes needed
// before it can tell, or the reason it is no TLS handshake record.
struct Peeked {
  Record record;
  size_t total = 0;
};
using PeekResult = std::variant<Peeked, size_t, Error>;
PeekResult PeekFirstHandshakeRecord(net::ConstBytes held);

// A reader over bytes held back followed by the rest of a connection.
class ByteReader {
 public:
  ByteReader(std::vector<uint8_t> held, net::ConnPtr src) : held_(std::move(held)), src_(std::move(src)) {}
  // Reads at least one byte; the connection's error (EOF_ at its end).
  Task<Result<size_t>> Read(net::Bytes out);
  // Reads all of out; on failure *got tells how much arrived.
  Task<Result<void>> ReadFull(net::Bytes out, size_t* got);

 private:
  std::vector<uint8_t> held_;
  size_t pos_ = 0;
  net::ConnPtr src_;
};

// One record and the raw bytes read for it (also on failure).
struct ReadResult {
  std::optional<Record> record;
  std::vector<uint8_t> raw;
  std::optional<Error> error;
};
Task<ReadResult> ReadRecord(std::shared_ptr<ByteReader> r);

// Header and fragment in one write.
Task<Result<void>> WriteRecord(net::ConnPtr dst, Record rec);
// Nothing for empty bytes.
Task<Result<void>> WriteRaw(net::ConnPtr dst, std::vector<uint8_t> raw);
// Copies the rest of r to dst; the end of r counts as success.
Task<Result<void>> CopyFlush(net::ConnPtr dst, std::shared_ptr<ByteReader> r);

// The hello parsers of the two directions: the random (bytes 6..37 of the
// fragment) and, for the ServerHello, the chosen cipher suite.
std::optional<std::array<uint8_t, 32>> ParseClientRandom(const Record& r);
struct ServerHello {
  std::array<uint8_t, 32> random;
  uint16_t cipherSuite = 0;
};
std::optional<ServerHello> ParseServerHello(const Record& r);

}  // namespace zarvo::tlsmirror
