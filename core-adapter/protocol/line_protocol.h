// The line protocol of the core: one JSON request per line in, one JSON
// reply per line out, in order, nothing sent unasked. The same loop serves
// the per-user socket and standard input/output.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/errors/errors.h"
#include "platform/localipc.h"

namespace zarvo::coreadapter::protocol {

// A request line may hold this many bytes, its line end included.
inline constexpr size_t kMaxRequestLine = 16u << 20;

struct Request {
  RawJSON id;       // echoed as sent (compacted)
  std::string method;
  RawJSON payload;  // {} when absent
};

// json.Unmarshal of a line into a request: an object (or null), keys
// without regard to case, unknown keys ignored, the last duplicate winning.
Result<Request> DecodeRequest(std::string_view line);

// One reply line without its line end: id (null when empty), ok, data
// (left out when empty), error.
std::string EncodeResponse(const RawJSON& id, bool ok, const RawJSON& data, const std::optional<APIError>& error);

// Reads lines of at most kMaxRequestLine bytes (line end included) from a
// channel, never holding more than that: a longer line is an error. A CR
// before the LF is dropped; a last line without LF is still a line.
class LineReader {
 public:
  explicit LineReader(platform::ByteChannel& ch, size_t limit = kMaxRequestLine) : ch_(ch), limit_(limit) {}
  // The next line; nothing at the end of input; an error for an over-long
  // line or a failed read.
  Result<std::optional<std::string>> Next();

 private:
  platform::ByteChannel& ch_;
  size_t limit_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Serves one channel until its input ends, a stop method completes or a
// write fails. closer: closes the listener after a stop method; empty for
// a channel that may not hand over or stop the host (standard I/O).
void Serve(platform::ByteChannel& ch, RequestHandler& engine, const std::function<void()>& closer);

// This process's id (the stop reply's pid).
uint32_t CurrentProcessID();

}  // namespace zarvo::coreadapter::protocol
