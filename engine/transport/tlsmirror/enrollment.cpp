#include "engine/transport/tlsmirror/enrollment.h"

#include <fmt/format.h>

#include "engine/transport/tlsmirror/crypto.h"

namespace zarvo::tlsmirror {

namespace {

const Error& ErrInvalidVarint() {
  static const Error e("tlsmirror: invalid protobuf varint");
  return e;
}
const Error& ErrFieldNumber() {
  static const Error e("tlsmirror: invalid protobuf field number");
  return e;
}

void AppendVarint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out->push_back(uint8_t(v));
}

void AppendBytes(std::vector<uint8_t>* out, uint8_t tag, const std::vector<uint8_t>& v) {
  if (v.empty()) return;
  out->push_back(tag);
  AppendVarint(out, v.size());
  out->insert(out->end(), v.begin(), v.end());
}

// The value and the bytes it took.
Result<std::pair<uint64_t, size_t>> ConsumeVarint(crypto::ConstBytes b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= b.size()) return Fail(errs::UnexpectedEOF());
    if (i < 10 && 7 * i < 64) v |= uint64_t(b[i] & 0x7f) << (7 * i);
    if ((b[i] & 0x80) == 0) return std::make_pair(v, i + 1);
  }
  return Fail(ErrInvalidVarint());
}

// The field number and wire type of a tag, and its length.
struct Tag {
  uint64_t field;
  int wireType;
  size_t len;
};
Result<Tag> ConsumeTag(crypto::ConstBytes b) {
  auto t = ConsumeVarint(b);
  if (!t) return Fail(t.error());
  if (t->first < 8) return Fail(ErrFieldNumber());
  return Tag{t->first >> 3, int(t->first & 7), t->second};
}

Result<size_t> TakeN(crypto::ConstBytes b, uint64_t n) {
  if (n > b.size()) return Fail(errs::UnexpectedEOF());
  return size_t(n);
}

constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";

const async::ContextKey<LoopbackMark> kLoopbackKey{"tlsmirror-loopback"};
const async::ContextKey<bool> kBypassKey{"tlsmirror-enrollment-bypass"};

}  // namespace

Result<size_t> SkipProtoValue(crypto::ConstBytes b, uint64_t field, int wireType) {
  switch (wireType) {
    case 0: {
      auto v = ConsumeVarint(b);
      if (!v) return Fail(v.error());
      return v->second;
    }
    case 1:
      return TakeN(b, 8);
    case 2: {
      auto v = ConsumeVarint(b);
      if (!v) return Fail(v.error());
      auto n = TakeN(b.subspan(v->second), v->first);
      if (!n) return Fail(n.error());
      return v->second + *n;
    }
    case 5:
      return TakeN(b, 4);
    case 3: {
      static const Error mismatched("tlsmirror: mismatched protobuf end group");
      size_t at = 0;
      for (;;) {
        auto t = ConsumeTag(b.subspan(at));
        if (!t) return Fail(t.error());
        at += t->len;
        if (t->wireType == 4) {
          if (t->field != field) return Fail(mismatched);
          return at;
        }
        auto n = SkipProtoValue(b.subspan(at), t->field, t->wireType);
        if (!n) return Fail(n.error());
        at += *n;
      }
    }
    case 4: {
      static const Error unexpected("tlsmirror: unexpected protobuf end group");
      return Fail(unexpected);
    }
    default:
      return Fail(Error(fmt::format("tlsmirror: unsupported enrollment protobuf wire type {}", wireType)));
  }
}

std::vector<uint8_t> MarshalEnrollmentRequest(const EnrollmentRequest& r) {
  std::vector<uint8_t> out;
  AppendBytes(&out, 0x0A, r.serverIdentifier);
  AppendBytes(&out, 0x12, r.clientRandom);
  AppendBytes(&out, 0x1A, r.serverRandom);
  AppendBytes(&out, 0x22, r.field4);
  AppendBytes(&out, 0x2A, r.field5);
  return out;
}

Result<EnrollmentRequest> UnmarshalEnrollmentRequest(crypto::ConstBytes b) {
  EnrollmentRequest r;
  size_t at = 0;
  while (at < b.size()) {
    auto t = ConsumeTag(b.subspan(at));
    if (!t) return Fail(t.error());
    at += t->len;
    if (t->wireType == 2) {
      auto n = ConsumeVarint(b.subspan(at));
      if (!n) return Fail(n.error());
      at += n->second;
      auto len = TakeN(b.subspan(at), n->first);
      if (!len) return Fail(len.error());
      std::vector<uint8_t> v(b.begin() + at, b.begin() + at + *len);
      at += *len;
      switch (t->field) {
        case 1:
          r.serverIdentifier = std::move(v);
          break;
        case 2:
          r.clientRandom = std::move(v);
          break;
        case 3:
          r.serverRandom = std::move(v);
          break;
        case 4:
          r.field4 = std::move(v);
          break;
        case 5:
          r.field5 = std::move(v);
          break;
        default:
          break;
      }
      continue;
    }
    auto n = SkipProtoValue(b.subspan(at), t->field, t->wireType);
    if (!n) return Fail(n.error());
    at += *n;
  }
  return r;
}

std::vector<uint8_t> MarshalEnrollmentResponse(bool enrolled) {
  if (!enrolled) return {};
  return {0x08, 0x01};
}

Result<bool> UnmarshalEnrollmentResponse(crypto::ConstBytes b) {
  bool enrolled = false;
  size_t at = 0;
  while (at < b.size()) {
    auto t = ConsumeTag(b.subspan(at));
    if (!t) return Fail(t.error());
    at += t->len;
    if (t->field == 1 && t->wireType == 0) {
      auto v = ConsumeVarint(b.subspan(at));
      if (!v) return Fail(v.error());
      enrolled = v->first != 0;
      at += v->second;
      continue;
    }
    auto n = SkipProtoValue(b.subspan(at), t->field, t->wireType);
    if (!n) return Fail(n.error());
    at += *n;
  }
  return enrolled;
}

Result<std::string> ServerIdentifierHost(crypto::ConstBytes primaryKey) {
  auto id = DeriveEnrollmentServerIdentifier(primaryKey);
  if (!id) return Fail(id.error());
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : *id) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Hex[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32Hex[(acc << (5 - bits)) & 31]);
  out.append(kControlHostSuffix);
  return out;
}

Result<std::function<void()>> EnrollmentProcessor::Add(std::shared_ptr<HiddenConn> conn,
                                                       const Random32& clientRandom,
                                                       const Random32& serverRandom) {
  static const Error exists("tlsmirror: enrollment connection already exists");
  auto key = DeriveEnrollmentRequestKey(primaryKey_, clientRandom, serverRandom);
  if (!key) return Fail(key.error());
  {
    std::lock_guard lk(mu_);
    if (active_.count(*key)) return Fail(exists);
    active_[*key] = conn;
  }
  auto k = *key;
  std::weak_ptr<EnrollmentProcessor> weak = weak_from_this();
  return std::function<void()>([weak, k] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->active_.erase(k);
    }
  });
}

Result<bool> EnrollmentProcessor::Verify(const EnrollmentRequest& r) const {
  static const Error missing("tlsmirror: enrollment request is missing handshake random");
  if (r.clientRandom.size() != 32 || r.serverRandom.size() != 32) return Fail(missing);
  auto key = DeriveEnrollmentRequestKey(primaryKey_, r.clientRandom, r.serverRandom);
  if (!key) return Fail(key.error());
  std::lock_guard lk(mu_);
  return active_.count(*key) > 0;
}

size_t EnrollmentProcessor::Size() const {
  std::lock_guard lk(mu_);
  return active_.size();
}

std::shared_ptr<EnrollmentProcessor> EnrollmentRegistry::ProcessorFor(const Key32& key) {
  std::lock_guard lk(mu_);
  auto& p = processors_[key];
  if (!p) p = std::make_shared<EnrollmentProcessor>(key);
  return p;
}

Context WithLoopbackProtection(const Context& parent, const std::array<uint8_t, 16>& id, bool on) {
  return async::WithValue(parent, kLoopbackKey, LoopbackMark{std::string(id.begin(), id.end()), on});
}

bool IsLoopbackProtectionEnabled(const Context& ctx, const std::array<uint8_t, 16>& id) {
  const LoopbackMark* m = ctx.Value(kLoopbackKey);
  return m && m->on && m->key == std::string(id.begin(), id.end());
}

Context WithEnrollmentBypass(const Context& parent, bool on) {
  return async::WithValue(parent, kBypassKey, on);
}

bool IsConnectionEnrollmentBypassed(const Context& ctx) {
  const bool* b = ctx.Value(kBypassKey);
  return b && *b;
}

}  // namespace zarvo::tlsmirror
