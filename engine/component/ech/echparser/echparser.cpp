#include "engine/component/ech/echparser/echparser.h"

namespace zarvo::echparser {

namespace {

// A cursor that never reads past its span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> s) : s_(s) {}
  bool Empty() const { return s_.empty(); }
  bool U8(uint8_t& v) {
    if (s_.size() < 1) return false;
    v = s_[0];
    s_ = s_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (s_.size() < 2) return false;
    v = static_cast<uint16_t>(s_[0] << 8 | s_[1]);
    s_ = s_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (s_.size() < n) return false;
    out = s_.first(n);
    s_ = s_.subspan(n);
    return true;
  }
  bool U8Prefixed(std::span<const uint8_t>& out) {
    uint8_t n;
    return U8(n) && Bytes(n, out);
  }
  bool U16Prefixed(std::span<const uint8_t>& out) {
    uint16_t n;
    return U16(n) && Bytes(n, out);
  }

 private:
  std::span<const uint8_t> s_;
};

std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

std::string EchConfigErr::Text() const {
  if (field.empty()) return "tls: malformed ECHConfig";
  return "tls: malformed ECHConfig, invalid " + field + " field";
}

Error NewEchConfigErr(std::string field) {
  EchConfigErr e{std::move(field)};
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> enc) {
  Reader s(enc);
  ECHConfig ec;
  if (!s.U16(ec.Version)) return Fail(NewEchConfigErr("version"));
  if (!s.U16(ec.Length)) return Fail(NewEchConfigErr("length"));
  if (enc.size() < static_cast<size_t>(ec.Length) + 4) return Fail(NewEchConfigErr("length"));
  ec.raw = Vec(enc.first(static_cast<size_t>(ec.Length) + 4));
  if (ec.Version != kVersionECH) return std::pair{true, ECHConfig{}};
  // The fields stay inside the declared length: a field that runs past it
  // would otherwise be read from the next entry.
  s = Reader(enc.subspan(4, ec.Length));

  std::span<const uint8_t> b;
  if (!s.U8(ec.ConfigID)) return Fail(NewEchConfigErr("config_id"));
  if (!s.U16(ec.KemID)) return Fail(NewEchConfigErr("kem_id"));
  if (!s.U16Prefixed(b)) return Fail(NewEchConfigErr("public_key"));
  ec.PublicKey = Vec(b);
  std::span<const uint8_t> suites;
  if (!s.U16Prefixed(suites)) return Fail(NewEchConfigErr("cipher_suites"));
  for (Reader cs(suites); !cs.Empty();) {
    ECHCipher c;
    if (!cs.U16(c.KDFID)) return Fail(NewEchConfigErr("cipher_suites kdf_id"));
    if (!cs.U16(c.AEADID)) return Fail(NewEchConfigErr("cipher_suites aead_id"));
    ec.SymmetricCipherSuite.push_back(c);
  }
  if (!s.U8(ec.MaxNameLength)) return Fail(NewEchConfigErr("maximum_name_length"));
  if (!s.U8Prefixed(b)) return Fail(NewEchConfigErr("public_name"));
  ec.PublicName = Vec(b);
  std::span<const uint8_t> exts;
  if (!s.U16Prefixed(exts)) return Fail(NewEchConfigErr("extensions"));
  for (Reader es(exts); !es.Empty();) {
    ECHExtension e;
    if (!es.U16(e.Type)) return Fail(NewEchConfigErr("extensions type"));
    if (!es.U16Prefixed(b)) return Fail(NewEchConfigErr("extensions data"));
    e.Data = Vec(b);
    ec.Extensions.push_back(std::move(e));
  }
  return std::pair{false, std::move(ec)};
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  static const Error kMalformedList("tls: malformed ECHConfigList");
  if (data.size() < 2) return Fail(kMalformedList);
  size_t length = static_cast<size_t>(data[0] << 8 | data[1]);
  if (length != data.size() - 2) return Fail(kMalformedList);
  std::vector<ECHConfig> configs;
  std::span<const uint8_t> s = data.subspan(2);
  while (!s.empty()) {
    if (s.size() < 4) return Fail(NewEchConfigErr(""));
    size_t config_len = static_cast<size_t>(s[2] << 8 | s[3]);
    auto r = ParseECHConfig(s);
    if (!r) return Fail(r.error());
    // ParseECHConfig checked that the declared length fits.
    s = s.subspan(config_len + 4);
    if (!r->first) configs.push_back(std::move(r->second));
  }
  return configs;
}

}  // namespace zarvo::echparser
