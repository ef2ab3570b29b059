#include "core-adapter/protocol/pipe_client.h"

#include <array>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/line_protocol_json.h"
#include "platform/child.h"
#include "platform/localipc.h"

namespace zarvo::coreadapter::protocol {

using Clock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Reads one JSON value from the channel (a stream decoder's read).
Result<std::string> ReadOneValue(platform::ByteChannel& ch) {
  std::string buf;
  std::array<char, 4096> chunk{};
  while (true) {
    size_t i = 0;
    while (i < buf.size() && IsJSONSpace(buf[i])) ++i;
    if (i < buf.size()) {
      auto end = ScanJSONValue(buf, i, true);
      // A number at the very end may go on in the next read.
      if (end && *end < buf.size()) return buf.substr(i, *end - i);
      if (end && buf[i] != '-' && (buf[i] < '0' || buf[i] > '9')) return buf.substr(i, *end - i);
      if (!end && end.error().Text() != "unexpected EOF") return Fail(end.error());
    }
    if (buf.size() > (1u << 20)) return Fail(Error("reply too large"));
    auto n = ch.Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (i < buf.size()) {
        auto end = ScanJSONValue(buf, i, true);
        if (end) return buf.substr(i, *end - i);
        return Fail(end.error());
      }
      return Fail(errs::EOF_());
    }
    buf.append(chunk.data(), *n);
  }
}

}  // namespace

Result<void> waitForHostExit(Clock::time_point deadline, uint32_t pid) {
  auto left = Left(deadline);
  if (left.count() <= 0) return Fail(errs::ContextDeadline());
  auto r = platform::WaitForProcessExit(pid, left);
  if (!r) return Fail(Errorf("等待旧核心进程退出失败：{}", r.error()));
  if (*r == platform::ProcessWait::kTimeout) return Fail(Error("旧核心未在期限内退出，保留当前安装"));
  return {};
}

Result<ReplyEnvelope> exchangeLine(platform::ByteChannel& ch, std::string_view line) {
  if (auto w = ch.WriteAll(line); !w) return Fail(w.error());
  auto value = ReadOneValue(ch);
  if (!value) return Fail(value.error());
  ReplyEnvelope reply;
  RawJSON id, error;
  const JSONField fields[] = {{"id", &id}, {"ok", &reply.ok}, {"data", &reply.data}, {"error", &error}};
  if (auto d = DecodeJSONObject(*value, "response", fields); !d) return Fail(d.error());
  if (!error.empty() && error.bytes != "null") {
    APIError api;
    const JSONField ef[] = {{"code", &api.code}, {"message", &api.message}, {"retryable", &api.retryable}};
    if (DecodeJSONObject(error.bytes, "APIError", ef)) reply.error = std::move(api);
  }
  return reply;
}

Result<void> shutdownExistingHost() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  auto conn = platform::DialLocal(Left(deadline), Left(deadline));
  if (!conn) {
    if (conn.error().SameAs(platform::ErrLocalNotExist())) return {};
    return Fail(Errorf("连接现有核心失败：{}", conn.error()));
  }
  struct Closer {
    platform::ByteChannel& ch;
    ~Closer() { ch.Close(); }
  } closer{**conn};
  auto reply = exchangeLine(**conn, "{\"id\":\"shutdown\",\"method\":\"host.shutdown\",\"payload\":{}}\n");
  if (!reply) return Fail(Errorf("等待核心安全退出响应失败：{}", reply.error()));
  if (reply->ok) {
    uint64_t pid = 0;
    const JSONField pf[] = {{"pid", &pid}};
    if (reply->data.empty() || !DecodeJSONObject(reply->data.bytes, "shutdownReply", pf) || pid == 0 ||
        pid > UINT32_MAX)
      return Fail(Error("核心退出响应缺少有效进程身份"));
    return waitForHostExit(deadline, static_cast<uint32_t>(pid));
  }
  if (!reply->error) return Fail(Error("核心拒绝安全退出"));
  return Fail(NewAPIError(reply->error->code, reply->error->message, reply->error->retryable));
}

}  // namespace zarvo::coreadapter::protocol
