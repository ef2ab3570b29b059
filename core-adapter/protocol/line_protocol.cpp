#include "core-adapter/protocol/line_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/common/value/json.h"
#include "platform/child.h"
#include "platform/memory.h"

namespace zarvo::coreadapter::protocol {

Result<Request> DecodeRequest(std::string_view line) {
  if (auto ok = CheckJSON(line); !ok) return Fail(ok.error());
  Request req;
  const JSONField fields[] = {{"id", &req.id}, {"method", &req.method}, {"payload", &req.payload}};
  if (auto ok = DecodeJSONObject(line, "request", fields); !ok) return Fail(ok.error());
  if (req.payload.empty()) req.payload.bytes = "{}";
  return req;
}

std::string EncodeResponse(const RawJSON& id, bool ok, const RawJSON& data,
                           const std::optional<APIError>& error) {
  std::string out = "{\"id\":";
  out += id.empty() ? "null" : CompactJSON(id.bytes);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!data.empty()) {
    out.reserve(out.size() + data.bytes.size() + 64);
    out += ",\"data\":";
    appendReplyData(out, data);
  }
  if (error) {
    out += ",\"error\":{\"code\":" + value::QuoteJSON(error->code) +
           ",\"message\":" + value::QuoteJSON(error->message) +
           ",\"retryable\":" + (error->retryable ? "true" : "false") + "}";
  }
  out += '}';
  return out;
}

bool ByteBudget::Take(size_t n) {
  size_t cur = held_.load();
  do {
    if (n > cap_ || cur > cap_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

void ByteBudget::Give(size_t n) { held_.fetch_sub(n); }

const Error& ErrBudgetExhausted() {
  static const Error e("request buffers of all connections are full");
  return e;
}

LineReader::~LineReader() {
  if (budget_) budget_->Give(taken_ + line_taken_);
}

size_t LineReader::Charged(size_t capacity) { return capacity > kUncharged ? capacity - kUncharged : 0; }

LineBuffer::~LineBuffer() {
  if (data_ != nullptr) platform::UnmapPages(data_, mapped_);
}

bool LineBuffer::Reallocate(size_t cap) {
  cap = std::max(cap, size_);
  if (cap == 0) {
    if (data_ != nullptr) platform::UnmapPages(data_, mapped_);
    data_ = nullptr;
    cap_ = mapped_ = 0;
    return true;
  }
  const size_t pages = platform::PageRound(cap);
  if (pages != mapped_) {
    void* p = data_ == nullptr ? platform::MapPages(pages) : platform::RemapPages(data_, mapped_, pages);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    mapped_ = pages;
  }
  cap_ = cap;
  return true;
}

bool LineReader::Grow(size_t want) {
  if (want <= buf_.capacity()) return true;
  // Doubling keeps the reallocations few; never past the line limit.
  size_t cap = std::min(limit_, std::max({want, buf_.capacity() * 2, kUncharged}));
  if (budget_ && !budget_->Take(Charged(cap) - taken_)) {
    // The exact need may still fit when the doubled one does not.
    cap = want;
    if (!budget_->Take(Charged(cap) - taken_)) return false;
  }
  if (!buf_.Reallocate(cap)) {
    if (budget_) budget_->Give(Charged(cap) - taken_);
    return false;
  }
  if (budget_) taken_ = Charged(cap);
  return true;
}

std::optional<std::string> LineReader::TakeLine(size_t end, size_t skip) {
  std::string line(buf_.data(), end);
  // What follows the line is at most one read's worth.
  const size_t restAt = std::min(end + skip, buf_.size());
  if (restAt < buf_.size()) std::memmove(buf_.data(), buf_.data() + restAt, buf_.size() - restAt);
  buf_.Resize(buf_.size() - restAt);
  scanned_ = 0;
  // A large buffer no longer needed goes back, down to the uncharged size;
  // of its charge the line keeps its own share until its request is done
  // (the next line is asked for), so finished lines waiting for the core
  // count against the budget as unfinished ones do.
  if (buf_.capacity() > kUncharged && buf_.size() <= buf_.capacity() / 4 &&
      buf_.Reallocate(std::max(buf_.size(), kUncharged)) && budget_) {
    const size_t freed = taken_ - Charged(buf_.capacity());
    line_taken_ = std::min(freed, Charged(line.size()));
    budget_->Give(freed - line_taken_);
    taken_ = Charged(buf_.capacity());
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::optional<std::string>> LineReader::Next() {
  if (line_taken_ > 0) {
    budget_->Give(line_taken_);
    line_taken_ = 0;
  }
  while (true) {
    const char* data = buf_.data();
    if (buf_.size() > scanned_) {
      if (const void* nl = std::memchr(data + scanned_, '\n', buf_.size() - scanned_))
        return TakeLine(static_cast<size_t>(static_cast<const char*>(nl) - data), 1);
    }
    scanned_ = buf_.size();
    // Without its LF the line already fills the limit: it cannot fit.
    if (buf_.size() >= limit_) return Fail(Error("bufio.Scanner: token too long"));
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      return TakeLine(buf_.size(), 0);
    }
    if (buf_.capacity() == 0) {
      // Nothing is held before data arrives: an idle connection has no
      // buffer.
      std::array<char, 4096> first;
      auto n = ch_.Read(std::span<char>(first.data(), std::min(first.size(), limit_)));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      if (!Grow(*n)) return Fail(ErrBudgetExhausted());
      std::memcpy(buf_.data(), first.data(), *n);
      buf_.Resize(*n);
      continue;
    }
    // Read no more than the limit allows, so an endless line costs at most
    // the limit in memory; reads end on 64 KiB steps, so a short first read
    // does not shift what a large line takes from the budget.
    const size_t step = 64 * 1024;
    size_t room = std::min<size_t>(limit_ - buf_.size(), step - buf_.size() % step);
    if (!Grow(buf_.size() + room)) {
      room = buf_.capacity() - buf_.size();
      if (room == 0) return Fail(ErrBudgetExhausted());
    }
    size_t old = buf_.size();
    auto n = ch_.Read(std::span<char>(buf_.data() + old, room));
    if (!n) return Fail(n.error());
    buf_.Resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

uint32_t CurrentProcessID() { return platform::CurrentProcessID(); }

namespace {

APIError HostUnavailable(std::string_view message) {
  return APIError{"HOST_METHOD_UNAVAILABLE", std::string(message), false};
}

}  // namespace

ServeEnd Serve(platform::ByteChannel& ch, RequestHandler& engine, const std::function<void()>& closer,
               ByteBudget* budget) {
  LineReader reader(ch, kMaxRequestLine, budget);
  auto write = [&](const std::string& line) { return ch.WriteAll(line + "\n").has_value(); };
  const std::function<bool()> gone = [&ch] { return ch.PeerGone(); };
  while (true) {
    auto next = reader.Next();
    if (!next) {
      if (next.error().SameAs(ErrBudgetExhausted())) return ServeEnd::kBudgetExhausted;
      if (next.error().Text() == "bufio.Scanner: token too long") return ServeEnd::kLineTooLong;
      return ServeEnd::kInputEnded;
    }
    if (!*next) return ServeEnd::kInputEnded;
    auto req = DecodeRequest(**next);
    // The request holds what it needs of the line.
    std::string().swap(**next);
    if (!req) {
      if (!write(EncodeResponse({}, false, {}, APIError{"INVALID_REQUEST", "IPC 请求不是合法 JSON", false})))
        return ServeEnd::kWriteFailed;
      continue;
    }
    const std::string& m = req->method;
    if (m == "host.exportState" || m == "host.restoreState") {
      if (!closer) {
        if (!write(EncodeResponse(req->id, false, {}, HostUnavailable("此通道不允许宿主交接命令"))))
          return ServeEnd::kWriteFailed;
        continue;
      }
      ReplyEnvelope r = engine.InvokeEnvelope(m, req->payload.bytes);
      if (!write(EncodeResponse(req->id, r.ok, r.data, r.error))) return ServeEnd::kWriteFailed;
      continue;
    }
    if (m == "host.shutdown" || m == "core.desktopExit") {
      if (!closer) {
        if (!write(EncodeResponse(req->id, false, {}, HostUnavailable("此通道不允许宿主退出命令"))))
          return ServeEnd::kWriteFailed;
        continue;
      }
      ReplyEnvelope r = engine.InvokeEnvelope(m == "host.shutdown" ? "core.stop" : m, req->payload.bytes);
      if (r.ok) r.data.bytes = "{\"pid\":" + std::to_string(CurrentProcessID()) + ",\"stopped\":true}";
      bool written = write(EncodeResponse(req->id, r.ok, r.data, r.error));
      if (r.ok && written) {
        // The line is in the peer's receive queue once written whole; the
        // listener may close now.
        closer();
        return ServeEnd::kStopped;
      }
      if (!written) {
        if (m == "core.desktopExit" && r.ok) closer();
        return ServeEnd::kWriteFailed;
      }
      continue;
    }
    // A stop is carried out whoever asked; any other work for a client that
    // has gone (checked again after the wait for the main lock) is skipped.
    std::optional<ReplyEnvelope> r = m == "core.stop"
                                         ? engine.InvokeEnvelope(m, req->payload.bytes)
                                         : engine.InvokeUnlessAbandoned(m, req->payload.bytes, gone);
    if (!r) return ServeEnd::kClientGone;
    if (!write(EncodeResponse(req->id, r->ok, r->data, r->error))) return ServeEnd::kWriteFailed;
  }
}

}  // namespace zarvo::coreadapter::protocol
