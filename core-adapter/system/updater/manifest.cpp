/*
 * Turns the built-in trust configuration into Options and checks served manifests against them.
 * resolveOptions settles the manifest URL, channel and public keys; verify then takes an envelope
 * through key lookup, signature, field parsing and the rules for product, build, time and package.
 * Every JSON reader goes through member, so names match the same way throughout, and checkURL
 * holds configured, package and redirect URLs to one rule.
 */
#include "core-adapter/system/updater/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/common/text/encoding.h"
#include "engine/common/url/url.h"

namespace zarvo::coreadapter::updater {

namespace {

using nlohmann::json;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// A member as a JSON decoder finds it: the exact name first, else a name
// equal without regard to case.
const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const json* found = nullptr;
  // There is no early exit, so the last match in key order wins: looking up "build" in
  // {"BUILD":1,"Build":2} gives 2.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (lower(it.key()) == lower(name)) found = &it.value();
  return found;
}

// Text members: absent or null leave "", another type fails.
bool readText(const json& obj, std::string_view name, std::string& out) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

// Absent or null leaves out unchanged. A number written with a fraction or exponent, such as 1.0,
// is no integer to the parser and fails.
bool readInt(const json& obj, std::string_view name, int64_t& out) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    uint64_t v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

bool readTime(const json& obj, std::string_view name, text::Time& out) {
  std::string s;
  if (!readText(obj, name, s)) return false;
  // s is empty both for a missing member and for an empty text. The second lookup tells them
  // apart: missing keeps out as it was, while an empty text goes on to the parser and fails.
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  auto t = text::Parse(text::kRFC3339, s);
  if (!t) return false;
  out = *t;
  return true;
}

std::optional<Manifest> parseManifest(std::string_view payload) {
  json doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  Manifest m;
  // A null document gives the defaults, which verify refuses because schemaVersion is 0 and not 1.
  if (doc.is_null()) return m;
  // Stops at the first member of the wrong type. Missing members keep their defaults and unknown
  // ones are ignored, so it is verify that has to insist on values.
  bool ok = readInt(doc, "schemaVersion", m.schemaVersion) && readText(doc, "product", m.product) &&
            readText(doc, "channel", m.channel) && readText(doc, "platform", m.platform) &&
            readText(doc, "arch", m.arch) && readText(doc, "version", m.version) &&
            readInt(doc, "build", m.build) && readTime(doc, "publishedAt", m.publishedAt) &&
            readTime(doc, "expiresAt", m.expiresAt) && readText(doc, "packageUrl", m.packageUrl) &&
            readInt(doc, "size", m.size) && readText(doc, "sha256", m.sha256) &&
            readText(doc, "publisherIdentity", m.publisherIdentity) &&
            readText(doc, "packageId", m.packageId) && readText(doc, "notes", m.notes);
  if (!ok) return std::nullopt;
  return m;
}

bool ed25519Verify(std::string_view key, std::string_view msg, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here and the
  // one-shot EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// True for an empty text as well; verify checks the length of 64 beforehand.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool matchesMacTeam(std::string_view s) {
  return s.size() == 10 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool matchesBundleID(std::string_view s) {
  // ^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$
  size_t parts = 0;
  size_t i = 0;
  // The <= lets a trailing dot yield one more, empty part: for "com." i reaches 4, equal to the
  // size, and the empty part fails. For "com.app" i ends at 8, past the size of 7, with two parts.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        }))
      return false;
    ++parts;
    i = j + 1;
  }
  return parts >= 2;
}

}  // namespace

std::string normalizeArch(std::string_view arch) {
  std::string l = lower(arch);
  if (l == "x64" || l == "amd64" || l == "x86_64") return "amd64";
  if (l == "arm64" || l == "aarch64" || l == "arm64-v8a") return "arm64";
  // Unknown names keep their letter case, so in verify "RISCV64" and "riscv64" do not match.
  return std::string(arch);
}

Result<void> checkURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user)
    return Fail(Error("更新地址必须是可信 HTTPS 地址"));
  return {};
}

Result<Options> resolveOptions(std::string_view trustConfig, std::string_view defaultRoot,
                               std::string platform, std::string arch, int64_t build) {
  auto decoded = text::StdEncoding.DecodeString(trustConfig);
  // Bad base64 is turned into a discarded document, so the check below covers both it and bad
  // JSON.
  json doc = decoded ? json::parse(*decoded, nullptr, false) : json(json::value_t::discarded);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("内置更新配置无效"));
  std::string manifestURL, root, channel;
  if (!readText(doc, "manifestUrl", manifestURL) || !readText(doc, "manifestBaseUrl", root) ||
      !readText(doc, "channel", channel))
    return Fail(Error("内置更新配置无效"));
  // An explicit manifestUrl takes precedence over any root, and the default root serves only when
  // the configuration names neither.
  if (manifestURL.empty() && root.empty()) root = defaultRoot;
  Options o;
  // The renamed value is used both in the manifest's file name and in verify's platform
  // comparison, so manifests must say "macos".
  o.platform = platform == "darwin" ? "macos" : std::move(platform);
  o.arch = std::move(arch);
  if (!channel.empty()) o.channel = channel;
  if (o.channel.empty()) return Fail(Error("更新渠道无效"));
  if (manifestURL.empty() && !root.empty()) {
    if (auto r = checkURL(root); !r) return Fail(r.error());
    auto u = url::Parse(root);
    // force_query catches a bare "?" and the search for "#" an empty fragment, both of which leave
    // their parsed fields empty.
    if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
        root.find('#') != std::string::npos)
      return Fail(Error("内置更新根地址不能含查询参数或片段"));
    // The channel becomes one path segment, so anything that could split, escape or climb out of
    // that segment is refused.
    if (o.channel.find_first_of("/\\?#%") != std::string::npos || o.channel == "." || o.channel == "..")
      return Fail(Error("更新渠道无效"));
    auto joined = u->JoinPath({o.channel, o.platform + "-" + o.arch + ".json"});
    if (!joined) return Fail(Error("更新渠道无效"));
    manifestURL = joined->String();
  }
  if (manifestURL.empty()) return Fail(Error("尚未配置官方更新地址，当前版本可继续使用"));
  if (auto r = checkURL(manifestURL); !r) return Fail(r.error());
  o.URL = manifestURL;
  const json* keys = member(doc, "publicKeys");
  if (keys && !keys->is_null()) {
    if (!keys->is_object()) return Fail(Error("更新信任配置无效"));
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      if (!it->is_string()) return Fail(Error("更新信任配置无效"));
      auto k = text::StdEncoding.DecodeString(it->get<std::string>());
      // One bad key refuses the whole configuration instead of being skipped. 32 bytes is the size
      // of a raw Ed25519 public key.
      if (!k || k->size() != 32) return Fail(Error("更新公钥无效"));
      o.keys[it.key()] = std::move(*k);
    }
  }
  if (o.keys.empty()) return Fail(Error("尚未配置可信更新公钥"));
  o.build = build;
  return o;
}

Result<Manifest> verify(std::string_view body, const text::Time& now, const Options& o) {
  json env = json::parse(body, nullptr, false);
  std::string keyId, payloadB64, signatureB64;
  if (env.is_discarded() || !(env.is_object() || env.is_null()) ||
      (env.is_object() && (!readText(env, "keyId", keyId) || !readText(env, "payload", payloadB64) ||
                           !readText(env, "signature", signatureB64))))
    return Fail(Error("更新清单格式无效"));
  auto key = o.keys.find(keyId);
  // The size is checked again because Options can also be filled without resolveOptions.
  if (key == o.keys.end() || key->second.size() != 32) return Fail(Error("更新签名公钥不受信任"));
  auto payload = text::StdEncoding.DecodeString(payloadB64);
  if (!payload || payload->size() > kMaxPayload) return Fail(Error("更新清单内容无效"));
  auto sig = text::StdEncoding.DecodeString(signatureB64);
  // The signature covers the decoded payload bytes, not their base64 text. Those same bytes are
  // parsed only after it matches, so no manifest field is used before that.
  if (!sig || !ed25519Verify(key->second, *payload, *sig)) return Fail(Error("更新清单签名验证失败"));
  auto m = parseManifest(*payload);
  if (!m) return Fail(Error("更新清单字段无效"));
  // A valid signature is not enough: a manifest signed for another channel or platform is refused
  // here. Both arch names are normalized, so "x64" matches "amd64".
  if (m->schemaVersion != 1 || m->product != "zarvo" || m->channel != o.channel ||
      m->platform != o.platform || normalizeArch(m->arch) != normalizeArch(o.arch))
    return Fail(Error("更新清单与当前产品、平台、架构或渠道不匹配"));
  if (o.platform == "macos") {
    if (!matchesMacTeam(m->publisherIdentity))
      return Fail(Error("macOS 更新清单需要有效的 Apple Developer Team ID"));
    if (!matchesBundleID(m->packageId)) return Fail(Error("macOS 更新清单需要有效的应用 Bundle ID"));
  }
  // An equal build passes: with 100 installed, 100 is accepted and 99 refused. Whether there is
  // anything newer is left to the caller.
  if (m->build < o.build || m->version.empty()) return Fail(Error("更新构建号无效或低于已安装版本"));
  // Publication may lie up to ten minutes ahead, which allows for a local clock that runs slow: at
  // 12:00, 12:10 passes and 12:11 fails. Expiry has no such margin, and a manifest expiring
  // exactly now is refused.
  if (!m->expiresAt.After(now) || m->publishedAt.After(now.Add(std::chrono::minutes(10))) ||
      !m->expiresAt.After(m->publishedAt))
    return Fail(Error("更新清单已过期或系统时间异常"));
  if (m->size < 1 || m->size > kMaxPackage || m->sha256.size() != 64)
    return Fail(Error("更新包大小或校验和无效"));
  // Both letter cases pass and the text is returned as sent, so a comparison with a computed hash
  // has to allow for case.
  if (!isHex(m->sha256)) return Fail(Error("更新包校验和无效"));
  if (auto r = checkURL(m->packageUrl); !r) return Fail(r.error());
  return *m;
}

Result<std::string> downloadID(std::string_view payload) {
  // An empty payload, a null document and a missing id all give "", which CurrentProgress::query
  // answers with an inactive status.
  if (payload.empty()) return std::string();
  Error bad("更新下载标识无效");
  if (payload.size() > 4096) return Fail(bad);
  json doc = json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return Fail(bad);
  std::string id;
  if (doc.is_object() && !readText(doc, "id", id)) return Fail(bad);
  if (id.size() > 96 || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
      }))
    return Fail(bad);
  return id;
}

}  // namespace zarvo::coreadapter::updater
