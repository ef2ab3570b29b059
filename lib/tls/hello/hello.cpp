#include "lib/tls/hello/hello.h"

#include <algorithm>
#include <set>

namespace zarvo::tlsengine::hello {

const std::array<uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {

const Error& ErrMalformedClientHello() {
  static const Error e("tls: malformed ClientHello");
  return e;
}
const Error& ErrMalformedServerHello() {
  static const Error e("tls: malformed ServerHello");
  return e;
}

// Reads the extensions block (which may be absent at the very end).
bool ReadExtensions(Reader& r, std::vector<Extension>& out, bool& absent) {
  absent = r.ok() && r.empty();
  if (absent) return true;
  Reader exts(ConstBytes{});
  if (!r.Block(2, exts)) return false;
  std::set<uint16_t> seen;
  while (!exts.empty()) {
    Extension e;
    ConstBytes data;
    if (!exts.U16(e.type) || !exts.Block(2, data)) return false;
    if (!seen.insert(e.type).second) return false;
    e.data.assign(data.begin(), data.end());
    out.push_back(std::move(e));
  }
  return exts.ok() && r.empty();
}

void WriteExtensions(Writer& w, const std::vector<Extension>& exts, bool absent) {
  if (absent && exts.empty()) return;
  w.Block(2, [&] {
    for (const auto& e : exts) {
      w.U16(e.type);
      w.Block(2, [&] { w.Raw(e.data); });
    }
  });
}

std::optional<std::vector<uint16_t>> DecodeU16List(int len_width, const Extension* e) {
  if (!e) return std::nullopt;
  Reader r(e->data);
  Reader l(ConstBytes{});
  if (!r.Block(len_width, l) || !r.empty()) return std::nullopt;
  std::vector<uint16_t> out;
  while (!l.empty()) {
    uint16_t v;
    if (!l.U16(v)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeU16List(int len_width, const std::vector<uint16_t>& v) {
  Writer w;
  w.Block(len_width, [&] {
    for (auto x : v) w.U16(x);
  });
  return w.Take();
}

std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protos) {
  Writer w;
  w.Block(2, [&] {
    for (const auto& p : protos) w.Block(1, [&] { w.Raw(p); });
  });
  return w.Take();
}

// GCC 12 false positive: appending to a vector whose length prefix an
// enclosing block reserved is reported as writing past its end.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
std::vector<uint8_t> EncodeServerName(const std::string& host) {
  Writer w;
  w.Block(2, [&] {
    w.U8(0);  // host_name
    w.Block(2, [&] { w.Raw(host); });
  });
  return w.Take();
}
#pragma GCC diagnostic pop

std::vector<uint8_t> EncodeKeyShares(const std::vector<KeyShareEntry>& shares) {
  Writer w;
  w.Block(2, [&] {
    for (const auto& s : shares) {
      w.U16(s.group);
      w.Block(2, [&] { w.Raw(s.key); });
    }
  });
  return w.Take();
}

std::vector<uint8_t> ClientHello::Marshal() const {
  auto body = [&](const std::vector<Extension>& exts) {
    Writer w;
    w.U16(legacy_version);
    w.Raw(random);
    w.Block(1, [&] { w.Raw(session_id); });
    w.Block(2, [&] {
      for (auto c : cipher_suites) w.U16(c);
    });
    w.Block(1, [&] { w.Raw(compression_methods); });
    WriteExtensions(w, exts, no_extensions_block);
    return w.Take();
  };
  std::vector<Extension> exts = extensions;
  auto pad = std::find_if(exts.begin(), exts.end(), [](auto& e) { return e.type == kExtPadding; });
  if (boring_padding && pad != exts.end()) {
    // BoringSSL measures the hello without the padding extension and pads a
    // message of 256..511 bytes to 512 (some servers hang on that range).
    Extension saved = std::move(*pad);
    exts.erase(pad);
    size_t unpadded = body(exts).size() + 4;
    size_t padding = 0;
    bool add = false;
    if (unpadded > 0xff && unpadded < 0x200) {
      padding = 0x200 - unpadded;
      padding = padding >= 4 + 1 ? padding - 4 : 1;
      add = true;
    }
    if (add) {
      saved.data.assign(padding, 0);
      exts.insert(exts.begin() + (pad - exts.begin()), std::move(saved));
    }
  }
  auto b = body(exts);
  Writer w;
  w.U8(kClientHello);
  w.U24(static_cast<uint32_t>(b.size()));
  w.Raw(b);
  return w.Take();
}

Extension* ClientHello::Find(uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
const Extension* ClientHello::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}
void ClientHello::Set(uint16_t type, std::vector<uint8_t> data) {
  if (auto* e = Find(type)) {
    e->data = std::move(data);
    return;
  }
  extensions.push_back({type, std::move(data)});
}
bool ClientHello::Remove(uint16_t type) {
  auto n = std::erase_if(extensions, [&](auto& e) { return e.type == type; });
  return n > 0;
}

std::optional<std::string> ClientHello::ServerName() const {
  const auto* e = Find(kExtServerName);
  if (!e) return std::nullopt;
  Reader r(e->data), l(ConstBytes{});
  if (!r.Block(2, l) || !r.empty()) return std::nullopt;
  while (!l.empty()) {
    uint8_t kind;
    ConstBytes name;
    if (!l.U8(kind) || !l.Block(2, name)) return std::nullopt;
    if (kind == 0) return std::string(name.begin(), name.end());
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ClientHello::ALPN() const {
  const auto* e = Find(kExtALPN);
  if (!e) return std::nullopt;
  Reader r(e->data), l(ConstBytes{});
  if (!r.Block(2, l) || !r.empty()) return std::nullopt;
  std::vector<std::string> out;
  while (!l.empty()) {
    ConstBytes p;
    if (!l.Block(1, p)) return std::nullopt;
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

std::optional<std::vector<uint16_t>> ClientHello::SupportedGroups() const {
  return DecodeU16List(2, Find(kExtSupportedGroups));
}
std::optional<std::vector<uint16_t>> ClientHello::SupportedVersions() const {
  return DecodeU16List(1, Find(kExtSupportedVersions));
}
std::optional<std::vector<uint16_t>> ClientHello::SignatureAlgorithms() const {
  return DecodeU16List(2, Find(kExtSignatureAlgorithms));
}

std::optional<std::vector<KeyShareEntry>> ClientHello::KeyShares() const {
  const auto* e = Find(kExtKeyShare);
  if (!e) return std::nullopt;
  Reader r(e->data), l(ConstBytes{});
  if (!r.Block(2, l) || !r.empty()) return std::nullopt;
  std::vector<KeyShareEntry> out;
  while (!l.empty()) {
    KeyShareEntry k;
    ConstBytes key;
    if (!l.U16(k.group) || !l.Block(2, key)) return std::nullopt;
    k.key.assign(key.begin(), key.end());
    out.push_back(std::move(k));
  }
  return out;
}

void ClientHello::SetALPN(const std::vector<std::string>& protos) { Set(kExtALPN, EncodeALPN(protos)); }
void ClientHello::SetKeyShares(const std::vector<KeyShareEntry>& shares) {
  Set(kExtKeyShare, EncodeKeyShares(shares));
}
void ClientHello::SetSupportedGroups(const std::vector<uint16_t>& groups) {
  Set(kExtSupportedGroups, EncodeU16List(2, groups));
}

void ClientHello::RemoveGroup(uint16_t group) {
  // Duplicated extensions are not valid TLS, but an edited hello may hold
  // them; Find() returns the first, so walk them all directly.
  for (auto& e : extensions) {
    if (e.type == kExtSupportedGroups) {
      if (auto g = DecodeU16List(2, &e)) {
        std::erase(*g, group);
        e.data = EncodeU16List(2, *g);
      }
    } else if (e.type == kExtKeyShare) {
      ClientHello tmp;
      tmp.extensions.push_back(e);
      if (auto ks = tmp.KeyShares()) {
        std::erase_if(*ks, [&](auto& k) { return k.group == group; });
        e.data = EncodeKeyShares(*ks);
      }
    }
  }
}

Result<ClientHello> ParseClientHello(ConstBytes msg) {
  Reader r(msg);
  uint8_t type;
  Reader body(ConstBytes{});
  if (!r.U8(type) || type != kClientHello || !r.Block(3, body) || !r.empty())
    return Fail(ErrMalformedClientHello());
  ClientHello ch;
  ConstBytes rnd, sid, suites, comp;
  if (!body.U16(ch.legacy_version) || !body.Bytes(32, rnd) || !body.Block(1, sid) ||
      sid.size() > 32 || !body.Block(2, suites) || suites.size() % 2 != 0 ||
      !body.Block(1, comp) || comp.empty())
    return Fail(ErrMalformedClientHello());
  std::copy(rnd.begin(), rnd.end(), ch.random.begin());
  ch.session_id.assign(sid.begin(), sid.end());
  for (size_t i = 0; i < suites.size(); i += 2)
    ch.cipher_suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  ch.compression_methods.assign(comp.begin(), comp.end());
  if (!ReadExtensions(body, ch.extensions, ch.no_extensions_block)) return Fail(ErrMalformedClientHello());
  // A lone pre_shared_key must come last (RFC 8446 4.2.11).
  for (size_t i = 0; i + 1 < ch.extensions.size(); ++i)
    if (ch.extensions[i].type == kExtPreSharedKey) return Fail(ErrMalformedClientHello());
  return ch;
}

bool ServerHello::IsHelloRetryRequest() const { return random == kHelloRetryRequestRandom; }

const Extension* ServerHello::Find(uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

uint16_t ServerHello::Version() const {
  if (const auto* e = Find(kExtSupportedVersions); e && e->data.size() == 2)
    return static_cast<uint16_t>(e->data[0] << 8 | e->data[1]);
  return legacy_version;
}

std::vector<uint8_t> ServerHello::Marshal() const {
  Writer w;
  w.U8(kServerHello);
  w.Block(3, [&] {
    w.U16(legacy_version);
    w.Raw(random);
    w.Block(1, [&] { w.Raw(session_id); });
    w.U16(cipher_suite);
    w.U8(compression_method);
    WriteExtensions(w, extensions, no_extensions_block);
  });
  return w.Take();
}

Result<ServerHello> ParseServerHello(ConstBytes msg) {
  Reader r(msg);
  uint8_t type;
  Reader body(ConstBytes{});
  if (!r.U8(type) || type != kServerHello || !r.Block(3, body) || !r.empty())
    return Fail(ErrMalformedServerHello());
  ServerHello sh;
  ConstBytes rnd, sid;
  if (!body.U16(sh.legacy_version) || !body.Bytes(32, rnd) || !body.Block(1, sid) ||
      sid.size() > 32 || !body.U16(sh.cipher_suite) || !body.U8(sh.compression_method))
    return Fail(ErrMalformedServerHello());
  std::copy(rnd.begin(), rnd.end(), sh.random.begin());
  sh.session_id.assign(sid.begin(), sid.end());
  if (!ReadExtensions(body, sh.extensions, sh.no_extensions_block)) return Fail(ErrMalformedServerHello());
  return sh;
}

}  // namespace zarvo::tlsengine::hello
