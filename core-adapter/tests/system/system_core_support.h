// The real core (--stdio) with its own scratch desktop: XDG folders, the
// GNOME keyfile backend or the file store, and reading the reply fields.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/common/value/json.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::systemtest {

inline std::string Text(const value::Value& v, const char* key) {
  const value::Value* f = v.Find(key);
  return f && f->IsString() ? f->AsString() : std::string();
}

inline std::string Code(const value::Value& reply) {
  const value::Value* e = reply.Find("error");
  return e && e->IsMapping() ? Text(*e, "code") : std::string();
}

inline std::string Message(const value::Value& reply) {
  const value::Value* e = reply.Find("error");
  return e && e->IsMapping() ? Text(*e, "message") : std::string();
}

inline std::string Dump(const value::Value& v) { return value::ToJSON(v).value_or("?"); }

// A scratch desktop: data folder, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_RUNTIME_DIR. With
// gnome, GSettings' keyfile backend and the installed schema; otherwise the
// schema is hidden and the core keeps its file store.
struct Desktop {
  testing::TempDir root;
  std::string data = root.path + "/data";
  std::string config = root.path + "/config";
  testing::ScopedEnv env;
  explicit Desktop(bool gnome) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(config);
    // The per-user socket of the cores started here is this desktop's own.
    std::filesystem::create_directories(root.path + "/run");
    env.Set("XDG_RUNTIME_DIR", root.path + "/run");
    env.Set("XDG_CONFIG_HOME", config);
    env.Set("XDG_DATA_HOME", root.path + "/share");
    env.Set("GSETTINGS_BACKEND", "keyfile");
    env.Set("XDG_DATA_DIRS", gnome ? "/usr/local/share:/usr/share" : root.path + "/no-schemas");
  }
  // gsettings get, with this desktop's settings.
  std::string Get(const std::string& schema, const std::string& key) const {
    return zarvo::testing::ShellOutput("gsettings get " + schema + " " + key);
  }
  void Set(const std::string& schema, const std::string& key, const std::string& value) const {
    (void)zarvo::testing::ShellOutput("gsettings set " + schema + " " + key + " \"" + value + "\"");
  }
  std::string Backup() const { return testing::ReadFile(data + "/system-proxy-backup.json"); }
  bool HasBackup() const { return std::filesystem::exists(data + "/system-proxy-backup.json"); }
  std::string Store() const { return testing::ReadFile(config + "/zarvo/registry.json"); }
};

inline uint16_t FreePort() {
  uint16_t port = 0;
  int fd = testing::BindLoopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The core's DNS listener on a port of the kernel's choice: 127.0.0.1:1053
// may be taken by another core on this machine.
inline void MoveDNSListener(testing::StdioCore& core) {
  auto r = core.Call("settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:0"}}})");
  EXPECT_EQ(Code(r), "") << Dump(r);
}

// core.start of a direct-only profile with the mixed port.
inline value::Value StartDirect(testing::StdioCore& core, uint16_t port, bool confirm = false) {
  MoveDNSListener(core);
  return core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","port":)" + std::to_string(port) +
                                     (confirm ? R"(,"confirmReconnect":true})" : "}"));
}

}  // namespace zarvo::coreadapter::systemtest
