// GNOME's proxy settings (org.gnome.system.proxy) through GIO, as the four
// registry values of the system-proxy switch.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <cstring>

#include "core-adapter/system/gnome_text.h"
#include "core-adapter/system/registry.h"

namespace zarvo::coreadapter::system {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// The schema, or nullptr when it is not installed.
GSettingsSchema* LookupSchema(const char* id) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return nullptr;
  return g_settings_schema_source_lookup(src, id, TRUE);
}

// Writable backend: a session bus, or GSETTINGS_BACKEND naming another
// backend than the memory one.
bool BackendUsable() {
  const char* backend = std::getenv("GSETTINGS_BACKEND");
  if (backend && *backend) return std::strcmp(backend, "memory") != 0;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::string path = std::string(runtime) + "/bus";
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

class GnomeRegistry final : public ProxyRegistry {
 public:
  GnomeRegistry(GSettingsBackend* backend, std::array<GSettingsSchema*, 5> schemas) : backend_(backend) {
    for (size_t i = 0; i < schemas.size(); ++i) {
      settings_[i] = backend ? g_settings_new_full(schemas[i], backend, nullptr)
                             : g_settings_new_full(schemas[i], nullptr, nullptr);
      g_settings_schema_unref(schemas[i]);
    }
  }
  ~GnomeRegistry() override {
    g_settings_sync();
    for (GSettings* s : settings_) g_object_unref(s);
    if (backend_) g_object_unref(backend_);
  }

  bool Writable() const { return g_settings_is_writable(settings_[0], "mode"); }

  Result<void> DeleteValue(std::string_view name) override {
    if (name == "ProxyEnable") {
      g_settings_reset(settings_[0], "mode");
    } else if (name == "ProxyServer") {
      for (size_t i = 1; i < settings_.size(); ++i) {
        g_settings_reset(settings_[i], "host");
        g_settings_reset(settings_[i], "port");
      }
    } else if (name == "ProxyOverride") {
      g_settings_reset(settings_[0], "ignore-hosts");
    } else if (name == "AutoConfigURL") {
      g_settings_reset(settings_[0], "autoconfig-url");
    } else {
      return Fail(ErrValueNotFound());
    }
    return {};
  }

  Result<std::pair<std::string, ValueType>> GetStringValue(std::string_view name) override {
    if (name == "ProxyServer") {
      GnomeProxyServers s;
      for (size_t i = 0; i < s.size(); ++i) {
        gchar* host = g_settings_get_string(settings_[i + 1], "host");
        s[i].host = host ? host : "";
        g_free(host);
        s[i].port = g_settings_get_int(settings_[i + 1], "port");
      }
      return std::pair{FormatGnomeProxyServer(s), ValueType::kString};
    }
    if (name == "ProxyOverride") {
      gchar** list = g_settings_get_strv(settings_[0], "ignore-hosts");
      std::vector<std::string> hosts;
      for (gchar** p = list; p && *p; ++p) hosts.emplace_back(*p);
      g_strfreev(list);
      return std::pair{FormatGnomeIgnoreHosts(hosts), ValueType::kString};
    }
    if (name == "AutoConfigURL") {
      gchar* url = g_settings_get_string(settings_[0], "autoconfig-url");
      std::string text = url ? url : "";
      g_free(url);
      if (text.empty()) return Fail(ErrValueNotFound());
      return std::pair{text, ValueType::kString};
    }
    if (name == "ProxyEnable") return Fail(ErrValueType());
    return Fail(ErrValueNotFound());
  }

  Result<std::pair<uint64_t, ValueType>> GetIntegerValue(std::string_view name) override {
    if (name != "ProxyEnable") {
      if (name == "ProxyServer" || name == "ProxyOverride" || name == "AutoConfigURL")
        return Fail(ErrValueType());
      return Fail(ErrValueNotFound());
    }
    gchar* mode = g_settings_get_string(settings_[0], "mode");
    uint64_t n = 0;
    if (mode && std::strcmp(mode, "manual") == 0) n = 1;
    if (mode && std::strcmp(mode, "auto") == 0) n = 2;
    g_free(mode);
    return std::pair{n, ValueType::kDWord};
  }

  Result<void> SetDWordValue(std::string_view name, uint32_t value) override {
    if (name != "ProxyEnable") return Fail(Error("gsettings: " + std::string(name) + " is not a number"));
    const char* mode = value == 1 ? "manual" : value == 2 ? "auto" : "none";
    return Check(g_settings_set_string(settings_[0], "mode", mode), "mode");
  }

  Result<void> SetStringValue(std::string_view name, std::string_view value) override {
    const std::string text(value);
    if (name == "ProxyServer") {
      auto s = ParseGnomeProxyServer(text);
      if (!s) return Fail(s.error());
      for (size_t i = 0; i < s->size(); ++i) {
        if (auto r = Check(g_settings_set_string(settings_[i + 1], "host", (*s)[i].host.c_str()), "host"); !r)
          return r;
        if (auto r = Check(g_settings_set_int(settings_[i + 1], "port", (*s)[i].port), "port"); !r) return r;
      }
      return {};
    }
    if (name == "ProxyOverride") {
      auto hosts = ParseGnomeIgnoreHosts(text);
      std::vector<const gchar*> list;
      for (const auto& h : hosts) list.push_back(h.c_str());
      list.push_back(nullptr);
      return Check(g_settings_set_strv(settings_[0], "ignore-hosts", list.data()), "ignore-hosts");
    }
    if (name == "AutoConfigURL")
      return Check(g_settings_set_string(settings_[0], "autoconfig-url", text.c_str()), "autoconfig-url");
    if (name == "ProxyEnable") return Fail(Error("gsettings: ProxyEnable is a number"));
    return Fail(Error("gsettings: no key for " + text));
  }

 private:
  static Result<void> Check(gboolean ok, const char* key) {
    if (ok) return {};
    return Fail(Error(std::string("gsettings: ") + key + " is not writable"));
  }

  GSettingsBackend* backend_ = nullptr;
  // org.gnome.system.proxy and its http, https, ftp and socks children.
  std::array<GSettings*, 5> settings_{};
};

}  // namespace

std::unique_ptr<ProxyRegistry> OpenGnomeRegistry(const std::string& keyfile) {
  if (keyfile.empty() && !BackendUsable()) return nullptr;
  std::array<GSettingsSchema*, 5> schemas{};
  static constexpr std::array<const char*, 5> kIds{
      kSchema, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
      "org.gnome.system.proxy.socks"};
  for (size_t i = 0; i < kIds.size(); ++i) {
    schemas[i] = LookupSchema(kIds[i]);
    if (!schemas[i]) {
      for (size_t j = 0; j < i; ++j) g_settings_schema_unref(schemas[j]);
      return nullptr;
    }
  }
  // A fresh keyfile backend per open: another process (gsettings) may have
  // changed the file since, and the shared backend only learns that from a
  // main loop this process does not run.
  GSettingsBackend* backend = nullptr;
  std::string path = keyfile;
  const char* env = std::getenv("GSETTINGS_BACKEND");
  if (path.empty() && env && std::strcmp(env, "keyfile") == 0) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string config = xdg && *xdg == '/' ? std::string(xdg) : UserConfigDir();
    path = config + "/glib-2.0/settings/keyfile";
  }
  if (!path.empty()) {
    backend = g_keyfile_settings_backend_new(path.c_str(), "/", nullptr);
  } else {
    // Without dconf GLib falls back to a memory backend: writes there reach
    // no other program.
    GSettingsBackend* def = g_settings_backend_get_default();
    const bool memory = std::strcmp(G_OBJECT_TYPE_NAME(def), "GMemorySettingsBackend") == 0;
    g_object_unref(def);
    if (memory) {
      for (GSettingsSchema* schema : schemas) g_settings_schema_unref(schema);
      return nullptr;
    }
  }
  auto reg = std::make_unique<GnomeRegistry>(backend, schemas);
  if (!reg->Writable()) return nullptr;
  return reg;
}

Result<void> SyncGnomeSettings() {
  // Writes through a backend of our own are on disk when its setter
  // returns; the default backend (dconf over the session bus) flushes here.
  g_settings_sync();
  return {};
}

ProxyPlatform LinuxProxyPlatform() {
  ProxyPlatform p;
  p.open = []() -> Result<std::unique_ptr<ProxyRegistry>> {
    if (auto gnome = OpenGnomeRegistry()) return gnome;
    return OpenFileRegistry(DefaultFileRegistryPath());
  };
  p.notify = SyncGnomeSettings;
  return p;
}

}  // namespace zarvo::coreadapter::system
