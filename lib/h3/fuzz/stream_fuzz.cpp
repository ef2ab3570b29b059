// Reads arbitrary HTTP/3 stream bytes with the frame reader, handed out in
// pieces of any size, and decodes every frame as the streams do: the first
// byte picks a control stream (its type, then SETTINGS, GOAWAY and
// MAX_PUSH_ID payloads) or a request stream (HEADERS as a field section
// checked as a request, response or trailers; DATA read piecewise). Every
// failure is an HTTP/3 error carrying one of the codes these steps give,
// and the reader never hands out more bytes than the stream held.
#include <cstdint>
#include <cstdlib>

#include "lib/h3/errors.h"
#include "lib/h3/frames.h"
#include "lib/h3/message.h"
#include "lib/h3/qpack.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::h3;

namespace {

bool KnownCode(const Error& e) {
  if (!As<ProtocolError>(e)) return false;
  switch (CodeOf(e)) {
    case kFrameError:
    case kExcessiveLoad:
    case kSettingsError:
    case kMessageError:
    case kQpackDecompressionFailed:
      return true;
    default:
      return false;
  }
}

// What the stream produced: bytes accounted for and the failure, if any.
struct Outcome {
  uint64_t consumed = 0;
  std::optional<Error> failure;
};

net::Task<void> ReadStream(net::ConnPtr c, bool control, int message_kind, Outcome* out) {
  FrameReader r(c);
  auto fail = [out](const Error& e) { out->failure = e; };
  if (control) {
    auto t = co_await r.StreamType();
    if (!t) co_return fail(t.error());
    if (!*t) co_return;
  }
  for (;;) {
    auto h = co_await r.Next();
    if (!h) co_return fail(h.error());
    if (!*h) co_return;
    const uint64_t type = (*h)->type, len = (*h)->length;
    if (type == kFrameData) {
      std::array<uint8_t, 700> buf{};
      uint64_t got = 0;
      for (;;) {
        auto n = co_await r.ReadPayload(buf);
        if (!n) co_return fail(n.error());
        if (*n == 0) break;
        got += *n;
      }
      if (got != len) std::abort();
      out->consumed += len;
      continue;
    }
    auto p = co_await r.Payload(1 << 16);
    if (!p) co_return fail(p.error());
    if (p->size() != len) std::abort();
    out->consumed += len;
    if (type == kFrameSettings) {
      if (auto s = DecodeSettings(*p); !s) co_return fail(s.error());
    } else if (type == kFrameGoAway || type == kFrameMaxPushId || type == kFrameCancelPush) {
      if (auto id = DecodeIdPayload(*p); !id) co_return fail(id.error());
    } else if (type == kFrameHeaders) {
      auto f = DecodeFieldSection(*p, 1 << 16);
      if (!f) co_return fail(f.error());
      Result<void> checked;
      if (message_kind == 0) {
        auto q = ParseRequest(*f);
        if (!q) checked = Fail(q.error());
      } else if (message_kind == 1) {
        auto s = ParseResponse(*f);
        if (!s) checked = Fail(s.error());
      } else {
        checked = CheckTrailers(*f);
      }
      if (!checked) co_return fail(checked.error());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool control = data[0] & 1;
  const int message_kind = (data[0] >> 1) % 3;
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  Outcome out;
  zarvo::testing::RunAll(ReadStream(mem, control, message_kind, &out), io);
  if (out.consumed > size) std::abort();
  if (out.failure && !KnownCode(*out.failure)) std::abort();
  return 0;
}
