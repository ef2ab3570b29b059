#include "core-adapter/system/system_proxy.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/file_util.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::system {

namespace {

using protocol::NewAPIError;

constexpr size_t kMaxBackupBytes = 64 * 1024;
// The order the restore writes in (and validation checks).
constexpr std::string_view kRestoreOrder[] = {"ProxyServer", "ProxyOverride", "AutoConfigURL", "ProxyEnable"};

void AppendJSONString(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BackupPath(const std::string& data_dir) { return data_dir + "/" + std::string(kProxyBackupFile); }

std::string ServerText(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// The four values as they are now; an API error when one cannot be read.
Result<std::map<std::string, ProxyValue>> ReadCurrentValues(ProxyRegistry& reg) {
  std::map<std::string, ProxyValue> values;
  for (std::string_view name : {"ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    ProxyValue v{.kind = "string"};
    auto got = reg.GetStringValue(name);
    if (got) {
      v.exists = true;
      v.string = got->first;
    } else if (!Is(got.error(), ErrValueNotFound())) {
      return Fail(NewAPIError("SYSTEM_PROXY_FAILED",
                              "读取原系统代理字段失败：" + std::string(name) + "：" + got.error().Text(),
                              true));
    }
    values[std::string(name)] = v;
  }
  ProxyValue enable{.kind = "integer"};
  auto got = reg.GetIntegerValue("ProxyEnable");
  if (got) {
    enable.exists = true;
    enable.integer = got->first;
  } else if (!Is(got.error(), ErrValueNotFound())) {
    return Fail(NewAPIError("SYSTEM_PROXY_FAILED", "读取原系统代理开关失败：" + got.error().Text(), true));
  }
  values["ProxyEnable"] = enable;
  return values;
}

Result<void> WriteBackup(const std::string& data_dir, const ProxyBackup& b) {
  const std::string path = BackupPath(data_dir);
  if (auto r = platform::WriteFileAtomic(path, EncodeProxyBackup(b), 0600); !r) {
    (void)platform::RemoveFile(path);
    return Fail(NewAPIError("STORAGE_ERROR", "无法保存原系统代理，未更改设置", true));
  }
  return {};
}

// A backup still in force, when the file holds a sound one.
std::optional<ProxyBackup> SoundBackup(const std::string& data_dir) {
  auto bytes = ReadSmallFile(BackupPath(data_dir), kMaxBackupBytes);
  if (!bytes) return std::nullopt;
  auto b = DecodeProxyBackup(*bytes);
  if (!b || !validateProxyBackup(b->values, b->server)) return std::nullopt;
  return std::move(*b);
}

}  // namespace

std::string EncodeProxyBackup(const ProxyBackup& b) {
  std::string out = "{\"values\":{";
  bool first = true;
  for (const auto& [name, v] : b.values) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ":{\"exists\":";
    out += v.exists ? "true" : "false";
    if (!v.string.empty()) {
      out += ",\"string\":";
      AppendJSONString(out, v.string);
    }
    if (v.integer != 0) out += ",\"integer\":" + std::to_string(v.integer);
    out += ",\"kind\":";
    AppendJSONString(out, v.kind);
    out += '}';
  }
  out += "},\"server\":";
  AppendJSONString(out, b.server);
  out += '}';
  return out;
}

Result<ProxyBackup> DecodeProxyBackup(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  const Error bad("damaged proxy backup");
  if (doc.is_discarded() || !doc.is_object()) return Fail(bad);
  ProxyBackup b;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "server") {
      if (it->is_null()) continue;
      if (!it->is_string()) return Fail(bad);
      b.server = it->get<std::string>();
    } else if (it.key() == "values") {
      if (it->is_null()) continue;
      if (!it->is_object()) return Fail(bad);
      for (auto v = it->begin(); v != it->end(); ++v) {
        ProxyValue pv;
        if (v->is_null()) {
          b.values[v.key()] = pv;
          continue;
        }
        if (!v->is_object()) return Fail(bad);
        for (auto f = v->begin(); f != v->end(); ++f) {
          if (f->is_null()) continue;
          if (f.key() == "exists") {
            if (!f->is_boolean()) return Fail(bad);
            pv.exists = f->get<bool>();
          } else if (f.key() == "string" || f.key() == "kind") {
            if (!f->is_string()) return Fail(bad);
            (f.key() == "string" ? pv.string : pv.kind) = f->get<std::string>();
          } else if (f.key() == "integer") {
            if (!f->is_number_unsigned()) return Fail(bad);
            pv.integer = f->get<uint64_t>();
          }
        }
        b.values[v.key()] = pv;
      }
    }
  }
  return b;
}

Result<void> validateProxyBackup(const std::map<std::string, ProxyValue>& values, std::string_view server) {
  auto colon = server.rfind(':');
  bool server_ok = colon != std::string_view::npos && server.substr(0, colon) == "127.0.0.1";
  if (server_ok) {
    std::string_view port = server.substr(colon + 1);
    uint32_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    server_ok =
        !port.empty() && ec == std::errc() && end == port.data() + port.size() && p >= 1 && p <= 65535;
  }
  if (!server_ok) return Fail(Error("上次系统代理快照缺少有效的本核心监听地址"));
  if (values.size() != 4) return Fail(Error("上次系统代理快照不完整，未改写系统设置"));
  for (std::string_view name : kRestoreOrder) {
    auto it = values.find(std::string(name));
    const std::string_view want = name == "ProxyEnable" ? "integer" : "string";
    if (it == values.end() || it->second.kind != want || it->second.integer > 0xFFFFFFFFull)
      return Fail(Error("上次系统代理快照字段 " + std::string(name) + " 无效"));
  }
  return {};
}

Result<bool> restoreProxySnapshot(ProxyRegistry& reg, const std::map<std::string, ProxyValue>& values,
                                  std::string_view server) {
  std::string current;
  if (auto got = reg.GetStringValue("ProxyServer"); got) {
    current = got->first;
  } else if (!Is(got.error(), ErrValueNotFound())) {
    return Fail(got.error());
  }
  if (current != server) return false;
  for (std::string_view name : kRestoreOrder) {
    const ProxyValue& v = values.at(std::string(name));
    Result<void> r;
    if (!v.exists) {
      r = reg.DeleteValue(name);
      if (!r && Is(r.error(), ErrValueNotFound())) r = {};
    } else if (v.kind == "integer") {
      r = reg.SetDWordValue(name, static_cast<uint32_t>(v.integer));
    } else {
      r = reg.SetStringValue(name, v.string);
    }
    if (!r) return Fail(r.error());
  }
  return true;
}

Result<void> restoreProxyBackup(const std::string& data_dir, const ProxyPlatform& platform) {
  const std::string path = BackupPath(data_dir);
  auto bytes = ReadSmallFile(path, kMaxBackupBytes);
  if (!bytes && platform::IsNotExist(bytes.error())) return {};
  std::optional<ProxyBackup> backup;
  if (bytes) {
    auto decoded = DecodeProxyBackup(*bytes);
    if (!decoded)
      return Fail(NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED", "上次系统代理快照损坏，未改写系统设置", false));
    backup = std::move(*decoded);
  } else if (bytes.error().Text().starts_with("file too large")) {
    // Larger than any backup the core writes: damaged, not unreadable.
    return Fail(NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED", "上次系统代理快照损坏，未改写系统设置", false));
  } else {
    return Fail(NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED",
                            "读取上次系统代理快照失败：" + bytes.error().Text(), true));
  }
  if (auto r = validateProxyBackup(backup->values, backup->server); !r)
    return Fail(NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED", r.error().Text(), false));
  auto reg = platform.open();
  if (!reg)
    return Fail(
        NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED", "读取系统代理设置失败：" + reg.error().Text(), true));
  auto changed = restoreProxySnapshot(**reg, backup->values, backup->server);
  reg->reset();
  if (!changed)
    return Fail(
        NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED", "恢复上次系统代理失败：" + changed.error().Text(), true));
  if (*changed && platform.notify) {
    if (auto r = platform.notify(); !r) return Fail(r.error());
  }
  if (auto r = platform::RemoveFile(path); !r && !platform::IsNotExist(r.error()))
    return Fail(NewAPIError("SYSTEM_PROXY_RECOVERY_FAILED",
                            "系统代理处理完成，但清理旧快照失败：" + r.error().Text(), true));
  return {};
}

Result<void> setSystemProxy(const std::string& data_dir, bool enabled, int64_t port,
                            const ProxyPlatform& platform) {
  if (!enabled) return restoreProxyBackup(data_dir, platform);
  if (port < 1 || port > 65535)
    return Fail(NewAPIError("SYSTEM_PROXY_PORT_DISABLED", "Mixed 端口未启用，不能设置系统代理", false));
  auto opened = platform.open();
  if (!opened)
    return Fail(NewAPIError("SYSTEM_PROXY_FAILED", "读取系统代理失败：" + opened.error().Text(), true));
  ProxyRegistry& reg = **opened;
  const std::string server = ServerText(port);

  // The backup. A sound one stays in force while the proxy still points at
  // the address it records (the core moved to another port: only "server"
  // follows); when the user set another proxy since, that setting becomes
  // the one to give back. A file that cannot be read or is damaged is left
  // as it is.
  auto st = platform::Lstat(BackupPath(data_dir));
  std::optional<ProxyBackup> keep;
  bool make = !st && platform::IsNotExist(st.error());
  if (!make && st) {
    if (auto existing = SoundBackup(data_dir)) {
      std::string current;
      if (auto got = reg.GetStringValue("ProxyServer"); got) current = got->first;
      if (current == existing->server) {
        if (existing->server != server) keep = std::move(*existing);
      } else {
        make = true;
      }
    }
  }
  if (keep) {
    keep->server = server;
    if (auto r = WriteBackup(data_dir, *keep); !r) return r;
  } else if (make) {
    auto values = ReadCurrentValues(reg);
    if (!values) return Fail(values.error());
    if (auto r = WriteBackup(data_dir, ProxyBackup{std::move(*values), server}); !r) return r;
  }

  if (auto r = reg.SetStringValue("ProxyOverride", "<local>"); !r)
    return Fail(NewAPIError("SYSTEM_PROXY_FAILED", r.error().Text(), true));
  if (auto r = reg.SetStringValue("ProxyServer", server); !r)
    return Fail(NewAPIError("SYSTEM_PROXY_FAILED", r.error().Text(), true));
  (void)reg.DeleteValue("AutoConfigURL");
  if (auto r = reg.SetDWordValue("ProxyEnable", 1); !r)
    return Fail(NewAPIError("SYSTEM_PROXY_FAILED", r.error().Text(), true));
  opened->reset();
  if (platform.notify) {
    if (auto r = platform.notify(); !r)
      return Fail(NewAPIError("SYSTEM_PROXY_FAILED", "通知系统代理更新失败：" + r.error().Text(), true));
  }
  return {};
}

std::optional<EnabledSystemProxy> enabledSystemProxy(const ProxyPlatform& platform) {
  if (!platform.open) return std::nullopt;
  auto reg = platform.open();
  if (!reg) return std::nullopt;
  auto enable = (*reg)->GetIntegerValue("ProxyEnable");
  auto server = (*reg)->GetStringValue("ProxyServer");
  if (!enable || enable->first != 1 || !server || server->first.empty()) return std::nullopt;
  EnabledSystemProxy out{server->first, ""};
  if (auto bypass = (*reg)->GetStringValue("ProxyOverride")) out.bypass = bypass->first;
  return out;
}

}  // namespace zarvo::coreadapter::system
