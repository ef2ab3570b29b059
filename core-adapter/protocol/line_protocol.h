// The line protocol of the core: one JSON request per line in, one JSON
// reply per line out, in order, nothing sent unasked. The same loop serves
// the per-user socket and standard input/output.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Bytes that several readers share: what their buffers hold together never
// exceeds the cap. Safe from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t cap) : cap_(cap) {}
  // Takes n bytes; false (nothing taken) when they do not fit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t Held() const { return held_.load(); }
  size_t Cap() const { return cap_; }

 private:
  std::atomic<size_t> held_{0};
  const size_t cap_;
};

// The error of a reader whose buffer cannot grow within its budget.
const Error& ErrBudgetExhausted();

// The growing buffer of a line reader: pages of its own (platform::MapPages),
// never the C library's heap, so that what a connection thread's line took
// goes back when it shrinks or goes instead of staying in that thread's heap,
// and a large one grows by moving its pages rather than copying them.
class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // Capacity exactly `cap` (never below the size); false when memory is
  // out.
  bool Reallocate(size_t cap);
  // Sets the size within the capacity; new bytes are left as they are.
  void Resize(size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
  size_t mapped_ = 0;  // cap_ in whole pages
};

// Reads lines of at most kMaxRequestLine bytes (line end included) from a
// channel, never holding more than that: a longer line is an error. A CR
// before the LF is dropped; a last line without LF is still a line. With a
// budget, the buffer's memory beyond its first 64 KiB is taken from it (so
// small requests go through while large lines fill the budget), and a line
// that cannot grow within it is ErrBudgetExhausted. A large line returned
// stays charged until the next call.
class LineReader {
 public:
  explicit LineReader(platform::ByteChannel& ch, size_t limit = kMaxRequestLine, ByteBudget* budget = nullptr)
      : ch_(ch), limit_(limit), budget_(budget) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line; nothing at the end of input; an error for an over-long
  // line or a failed read.
  Result<std::optional<std::string>> Next();
  // Bytes of buffer held: none before the first data arrives.
  size_t Held() const { return buf_.capacity(); }

 private:
  static constexpr size_t kUncharged = 64 * 1024;
  static size_t Charged(size_t capacity);
  // Capacity for `want` bytes in all, taken from the budget.
  bool Grow(size_t want);
  std::optional<std::string> TakeLine(size_t end, size_t skip);

  platform::ByteChannel& ch_;
  size_t limit_;
  ByteBudget* budget_;
  LineBuffer buf_;
  size_t taken_ = 0;  // of the budget: buf_'s capacity beyond kUncharged
  size_t line_taken_ = 0;  // of the budget: the last line returned
  size_t scanned_ = 0;
  bool eof_ = false;
};

// How serving a channel ended.
enum class ServeEnd {
  kInputEnded,       // end of input or a read error
  kStopped,          // a stop method completed
  kWriteFailed,      // a reply could not be written
  kLineTooLong,      // a line over kMaxRequestLine
  kBudgetExhausted,  // the shared buffer budget could not hold the line
  kClientGone,       // the client closed before a request started
};

// Serves one channel until its input ends, a stop method completes or a
// write fails. closer: closes the listener after a stop method; empty for
// a channel that may not hand over or stop the host (standard I/O). A
// request whose client has closed by the time it would start is skipped,
// and so is the rest of the channel; the stop methods always run.
ServeEnd Serve(platform::ByteChannel& ch, RequestHandler& engine, const std::function<void()>& closer,
               ByteBudget* budget = nullptr);

// This process's id (the stop reply's pid).
uint32_t CurrentProcessID();

}  // namespace zarvo::coreadapter::protocol
