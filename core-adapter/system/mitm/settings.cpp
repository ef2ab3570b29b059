#include "core-adapter/system/mitm/settings.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/mitm/target.h"
#include "engine/common/text/encoding.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::mitm {

namespace {

std::string settingsPath(const std::string& dataDir) { return dataDir + "/" + std::string(kSettingsFile); }

Error storageReadError() { return protocol::NewAPIError("MITM_STORAGE", "无法读取 HTTPS 调试设置", true); }

// A member that must be text when present (null counts as absent).
Result<std::string> textMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error("settings member of the wrong type"));
  return it->get<std::string>();
}

}  // namespace

mitmSettings::~mitmSettings() { wipe(protectedKey); }

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string encodeMitmSettings(const mitmSettings& s) {
  std::string out = "{\"hosts\":";
  out += nlohmann::json(s.hosts).dump();
  if (!s.certificate.empty())
    out += ",\"certificate\":\"" + text::StdEncoding.EncodeToString(s.certificate) + "\"";
  if (!s.protectedKey.empty()) {
    std::string b64 = text::StdEncoding.EncodeToString(s.protectedKey);
    out += ",\"protectedKey\":\"" + b64 + "\"";
    wipe(b64);
  }
  return out + "}";
}

Result<mitmSettings> decodeMitmSettings(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return Fail(Error("settings do not parse"));
  mitmSettings s;
  if (doc.is_null()) return s;
  if (auto it = doc.find("hosts"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("settings member of the wrong type"));
    for (const auto& h : *it) {
      if (!h.is_string()) return Fail(Error("settings member of the wrong type"));
      s.hosts.push_back(h.get<std::string>());
    }
  }
  for (auto [key, field] :
       {std::pair{"certificate", &s.certificate}, std::pair{"protectedKey", &s.protectedKey}}) {
    auto b64 = textMember(doc, key);
    if (!b64) return Fail(b64.error());
    auto raw = text::StdEncoding.DecodeString(*b64);
    wipe(*b64);
    if (!raw) return Fail(raw.error());
    *field = std::move(*raw);
  }
  return s;
}

Result<std::string> readMitmSettingsFile(const std::string& dataDir) {
  auto f = platform::RegularFile::Open(settingsPath(dataDir), platform::RegularFile::Access::kRead, false);
  if (!f) return Fail(f.error());
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  if (info->size > kMaxSettingsBytes) return Fail(Error("settings file too large"));
  std::string buf(kMaxSettingsBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f->ReadAt(buf.data() + got, buf.size() - got, got);
    if (!n) {
      wipe(buf);
      return Fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxSettingsBytes) {
    wipe(buf);
    return Fail(Error("settings file too large"));
  }
  buf.resize(got);
  return buf;
}

Result<mitmSettings> loadMitmSettings(const std::string& dataDir) {
  auto bytes = readMitmSettingsFile(dataDir);
  if (!bytes) {
    if (platform::IsNotExist(bytes.error())) return mitmSettings{};
    return Fail(storageReadError());
  }
  auto s = decodeMitmSettings(*bytes);
  wipe(*bytes);
  if (!s) return Fail(storageReadError());
  auto hosts = mitmHosts(s->hosts);
  if (!hosts) return Fail(hosts.error());
  s->hosts = std::move(*hosts);
  return s;
}

Result<void> saveMitmSettings(const std::string& dataDir, const mitmSettings& s) {
  std::string json = encodeMitmSettings(s);
  auto r = platform::WriteFileAtomic(settingsPath(dataDir), json, 0600);
  wipe(json);
  if (!r) return Fail(protocol::NewAPIError("MITM_STORAGE", "无法保存 HTTPS 调试设置", true));
  return {};
}

}  // namespace zarvo::coreadapter::mitm
