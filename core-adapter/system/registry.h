// The current user's proxy values as a small typed registry: the four
// values the system-proxy switch reads and writes, behind one interface
// with two Linux backends (GNOME's proxy settings, else the file store).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::system {

enum class ValueType : uint8_t { kString, kExpandString, kDWord, kQWord };

// A value that is not there.
const Error& ErrValueNotFound();
// A value read as the wrong kind (a number read as text and the like).
const Error& ErrValueType();

class ProxyRegistry {
 public:
  virtual ~ProxyRegistry() = default;
  virtual Result<void> DeleteValue(std::string_view name) = 0;
  // Text of a string or expandable string (unexpanded).
  virtual Result<std::pair<std::string, ValueType>> GetStringValue(std::string_view name) = 0;
  // A 32- or 64-bit number.
  virtual Result<std::pair<uint64_t, ValueType>> GetIntegerValue(std::string_view name) = 0;
  virtual Result<void> SetDWordValue(std::string_view name, uint32_t value) = 0;
  virtual Result<void> SetStringValue(std::string_view name, std::string_view value) = 0;
};

// Opens the store (closing is the registry's destruction) and announces a
// change to the programs that follow it.
using RegistryOpener = std::function<Result<std::unique_ptr<ProxyRegistry>>()>;
using ProxyNotifier = std::function<Result<void>()>;

struct ProxyPlatform {
  RegistryOpener open;
  ProxyNotifier notify;
};

// The user's config folder: $XDG_CONFIG_HOME, else ~/.config.
std::string UserConfigDir();

// The file store: typed values in one JSON file (0600, replaced
// atomically, links refused). Its notifier does nothing.
std::unique_ptr<ProxyRegistry> OpenFileRegistry(std::string path);
// <config>/zarvo/registry.json
std::string DefaultFileRegistryPath();

// GNOME's proxy keys where the schema is installed and its backend is
// writable; nullptr otherwise (never aborts on a missing schema).
// keyfile: use a keyfile backend at that path instead of the default one.
std::unique_ptr<ProxyRegistry> OpenGnomeRegistry(const std::string& keyfile = "");
// Flushes GSettings writes ("通知系统代理更新失败：%v" on failure).
Result<void> SyncGnomeSettings();

// The switch's platform on Linux: GNOME where usable, else the file store,
// chosen at every open.
ProxyPlatform LinuxProxyPlatform();

}  // namespace zarvo::coreadapter::system
