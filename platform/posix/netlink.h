// A small rtnetlink client: builds requests, waits for their acknowledgement,
// reads dumps and parses messages. Every length in a message from the kernel
// is checked before it is used, so a malformed answer ends the parse instead
// of reading past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform::rtnl {

// One message of a netlink buffer: its header fields and the payload after
// the header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  std::span<const uint8_t> payload;
};

// The messages of a buffer, in order; parsing stops at the first one whose
// length is short or runs past the end.
std::vector<Message> SplitMessages(std::span<const uint8_t> buf);

// The attributes after a fixed header of hdr_len bytes: (type, value) pairs
// in order (the nested flag is masked off); stops at the first bad length.
struct Attr {
  uint16_t type = 0;
  std::span<const uint8_t> value;
};
std::vector<Attr> SplitAttrs(std::span<const uint8_t> payload, size_t hdr_len);
// The first attribute of a type, if any.
std::optional<std::span<const uint8_t>> FindAttr(const std::vector<Attr>& attrs, uint16_t type);
// A 32-bit attribute value in host order; nothing when the size is wrong.
std::optional<uint32_t> AttrU32(const std::vector<Attr>& attrs, uint16_t type);

// A request under construction: header, fixed part and attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags, const void* hdr, size_t hdr_len);
  Request& Add(uint16_t type, const void* data, size_t len);
  Request& AddU32(uint16_t type, uint32_t v) { return Add(type, &v, sizeof v); }
  Request& AddString(uint16_t type, std::string_view s);
  // Opens a nested attribute; Nest returns its offset for End.
  size_t Nest(uint16_t type);
  void End(size_t nest);
  std::vector<uint8_t>& Bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// A NETLINK_ROUTE socket (close-on-exec), optionally subscribed to groups.
class Socket {
 public:
  static Result<Socket> Open(uint32_t groups = 0);
  Socket(Socket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();
  int Fd() const { return fd_; }

  // Sends with NLM_F_ACK and waits for the kernel's answer: nothing on
  // success, the errno as an error otherwise.
  std::optional<Error> Do(Request& req);
  // Sends a dump request and collects every message up to NLMSG_DONE.
  // Payloads are copied into `storage` (kept by the caller).
  Result<std::vector<Message>> Dump(Request& req, std::vector<std::vector<uint8_t>>& storage);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace zarvo::platform::rtnl
