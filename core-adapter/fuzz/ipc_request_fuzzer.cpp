// Arbitrary bytes as request lines: line splitting, request decoding, the
// echoed id, payload decoding and the reply envelope. Every reply must be
// one valid JSON object on one line; a decodable request's id comes back
// compacted and unchanged otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/dispatch.h"
#include "core-adapter/engine.h"
#include "core-adapter/protocol/line_protocol.h"

namespace {

using namespace zarvo::coreadapter;

class BytesChannel final : public zarvo::platform::ByteChannel {
 public:
  explicit BytesChannel(std::string_view in) : in_(in) {}
  zarvo::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  zarvo::Result<void> WriteAll(std::string_view b) override {
    out.append(b);
    return {};
  }
  void Close() override {}
  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The whole input as one request line.
  auto req = protocol::DecodeRequest(in);
  if (req) {
    std::string line = protocol::EncodeResponse(req->id, true, req->payload, std::nullopt);
    Check(protocol::CheckJSON(line).has_value());
    if (!req->id.empty()) Check(line.starts_with("{\"id\":" + protocol::CompactJSON(req->id.bytes) + ","));

    std::string s;
    bool b = false;
    std::optional<bool> ob;
    int64_t i = 0;
    std::optional<int64_t> oi;
    uint64_t u = 0;
    std::vector<int64_t> list;
    std::map<std::string, std::string> map;
    protocol::RawJSON raw;
    const protocol::JSONField fields[] = {{"config", &s},
                                          {"renderOnly", &b},
                                          {"tun", &ob},
                                          {"pageSize", &i},
                                          {"port", &oi},
                                          {"after", &u},
                                          {"disabledRuleIndices", &list},
                                          {"selections", &map},
                                          {"validationSettings", &raw}};
    (void)protocol::decodePayload(req->payload.bytes, "fuzz", fields);
  }

  // The input as a stream of lines through the line server of a core that
  // is not initialised (nothing touches the disk).
  static Engine* engine = new Engine();
  BytesChannel ch(in);
  protocol::Serve(ch, *engine, {});
  std::string_view out = ch.out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    Check(nl != std::string_view::npos);
    std::string_view line = out.substr(0, nl);
    Check(protocol::CheckJSON(line).has_value() && line.starts_with("{\"id\":"));
    out.remove_prefix(nl + 1);
  }
  return 0;
}
