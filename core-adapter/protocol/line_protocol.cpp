#include "core-adapter/protocol/line_protocol.h"

#include <array>

#include "engine/common/value/json.h"
#include "platform/child.h"

namespace zarvo::coreadapter::protocol {

Result<Request> DecodeRequest(std::string_view line) {
  if (auto ok = CheckJSON(line); !ok) return Fail(ok.error());
  Request req;
  const JSONField fields[] = {{"id", &req.id}, {"method", &req.method}, {"payload", &req.payload}};
  if (auto ok = DecodeJSONObject(line, "request", fields); !ok) return Fail(ok.error());
  if (req.payload.empty()) req.payload.bytes = "{}";
  return req;
}

std::string EncodeResponse(const RawJSON& id, bool ok, const RawJSON& data, const std::optional<APIError>& error) {
  std::string out = "{\"id\":";
  out += id.empty() ? "null" : CompactJSON(id.bytes);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!data.empty()) {
    out.reserve(out.size() + data.bytes.size() + 64);
    out += ",\"data\":";
    AppendCompactJSON(out, data.bytes);
  }
  if (error) {
    out += ",\"error\":{\"code\":" + value::QuoteJSON(error->code) + ",\"message\":" + value::QuoteJSON(error->message) +
           ",\"retryable\":" + (error->retryable ? "true" : "false") + "}";
  }
  out += '}';
  return out;
}

Result<std::optional<std::string>> LineReader::Next() {
  while (true) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // Without its LF the line already fills the limit: it cannot fit.
    if (buf_.size() >= limit_) return Fail(Error("bufio.Scanner: token too long"));
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Read no more than the limit allows, so an endless line costs at most
    // the limit in memory.
    size_t room = std::min<size_t>(limit_ - buf_.size(), 64 * 1024);
    size_t old = buf_.size();
    buf_.resize(old + room);
    auto n = ch_.Read(std::span<char>(buf_.data() + old, room));
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

uint32_t CurrentProcessID() { return platform::CurrentProcessID(); }

namespace {

APIError HostUnavailable(std::string_view message) { return APIError{"HOST_METHOD_UNAVAILABLE", std::string(message), false}; }

}  // namespace

void Serve(platform::ByteChannel& ch, RequestHandler& engine, const std::function<void()>& closer) {
  LineReader reader(ch);
  auto write = [&](const std::string& line) { return ch.WriteAll(line + "\n").has_value(); };
  while (true) {
    auto next = reader.Next();
    if (!next || !*next) return;  // over-long line, read error or end of input
    const std::string& line = **next;
    auto req = DecodeRequest(line);
    if (!req) {
      if (!write(EncodeResponse({}, false, {}, APIError{"INVALID_REQUEST", "IPC 请求不是合法 JSON", false}))) return;
      continue;
    }
    const std::string& m = req->method;
    if (m == "host.exportState" || m == "host.restoreState") {
      // The hand-over between two cores lands with the elevated take-over.
      std::optional<APIError> err =
          closer ? *OwnAPIError(NotImplemented(m)) : HostUnavailable("此通道不允许宿主交接命令");
      if (!write(EncodeResponse(req->id, false, {}, err))) return;
      continue;
    }
    if (m == "host.shutdown" || m == "core.desktopExit") {
      if (!closer) {
        if (!write(EncodeResponse(req->id, false, {}, HostUnavailable("此通道不允许宿主退出命令")))) return;
        continue;
      }
      ReplyEnvelope r = engine.InvokeEnvelope(m == "host.shutdown" ? "core.stop" : m, req->payload.bytes);
      if (r.ok) r.data.bytes = "{\"pid\":" + std::to_string(CurrentProcessID()) + ",\"stopped\":true}";
      bool written = write(EncodeResponse(req->id, r.ok, r.data, r.error));
      if (r.ok && written) {
        // The line is in the peer's receive queue once written whole; the
        // listener may close now.
        closer();
        return;
      }
      if (!written) {
        if (m == "core.desktopExit" && r.ok) closer();
        return;
      }
      continue;
    }
    ReplyEnvelope r = engine.InvokeEnvelope(m, req->payload.bytes);
    if (!write(EncodeResponse(req->id, r.ok, r.data, r.error))) return;
  }
}

}  // namespace zarvo::coreadapter::protocol
