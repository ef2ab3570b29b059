// The file store of registry values: one JSON object per key, each value
// with its type, in <config>/zarvo/registry.json.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core-adapter/system/file_util.h"
#include "core-adapter/system/registry.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::system {

namespace {

// Stored as one literal member name of the top-level JSON object, backslashes included. Another
// spelling would leave values already in the store unfound.
constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr size_t kMaxStoreBytes = 1 << 20;

// These spellings are the file format. TypeOf has to accept the same four, or Get rejects values
// that Set wrote.
std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kString:
      return "string";
    case ValueType::kExpandString:
      return "expandString";
    case ValueType::kDWord:
      return "dword";
    case ValueType::kQWord:
      return "qword";
  }
  return "string";
}

// Exact, case-sensitive inverse of TypeName: "dword" matches, "DWORD" gives nullopt, which Get
// reports as an unknown type.
std::optional<ValueType> TypeOf(std::string_view s) {
  if (s == "string") return ValueType::kString;
  if (s == "expandString") return ValueType::kExpandString;
  if (s == "dword") return ValueType::kDWord;
  if (s == "qword") return ValueType::kQWord;
  return std::nullopt;
}

// Holds only the path, no cached document. Getters go through Get and Load; setters and
// DeleteValue load the whole document, change it in memory and hand all of it to Save, so other
// keys and names are carried over.
class FileRegistry final : public ProxyRegistry {
 public:
  explicit FileRegistry(std::string path) : path_(std::move(path)) {}

  Result<void> DeleteValue(std::string_view name) override {
    auto doc = Load();
    if (!doc) return Fail(doc.error());
    // operator[] inserts null for an absent key, which the is_object test below then catches. That
    // insertion stays in memory, because the not-found return comes before Save.
    auto& key = (*doc)[std::string(kInternetSettings)];
    if (!key.is_object() || !key.contains(std::string(name))) return Fail(ErrValueNotFound());
    key.erase(std::string(name));
    return Save(*doc);
  }
  Result<std::pair<std::string, ValueType>> GetStringValue(std::string_view name) override {
    auto v = Get(name);
    if (!v) return Fail(v.error());
    auto [type, data] = *v;
    // The tag and the JSON data must agree: {"type":"string","data":5} is a type error, not a
    // conversion.
    if ((type != ValueType::kString && type != ValueType::kExpandString) || !data.is_string())
      return Fail(ErrValueType());
    return std::pair{data.get<std::string>(), type};
  }
  Result<std::pair<uint64_t, ValueType>> GetIntegerValue(std::string_view name) override {
    auto v = Get(name);
    if (!v) return Fail(v.error());
    auto [type, data] = *v;
    // The parser marks only non-negative integers as unsigned, so -1 and 1.0 are rejected here.
    if ((type != ValueType::kDWord && type != ValueType::kQWord) || !data.is_number_unsigned())
      return Fail(ErrValueType());
    uint64_t n = data.get<uint64_t>();
    // 4294967295 is the largest dword; 4294967296 fails under that tag but is accepted as a qword.
    if (type == ValueType::kDWord && n > 0xFFFFFFFFull) return Fail(ErrValueType());
    return std::pair{n, type};
  }
  Result<void> SetDWordValue(std::string_view name, uint32_t value) override {
    return Set(name, ValueType::kDWord, nlohmann::json(static_cast<uint64_t>(value)));
  }
  Result<void> SetStringValue(std::string_view name, std::string_view value) override {
    return Set(name, ValueType::kString, nlohmann::json(std::string(value)));
  }

  // Also used by tests to plant values of the other types.
  Result<void> Set(std::string_view name, ValueType type, nlohmann::json data) {
    auto doc = Load();
    if (!doc) return Fail(doc.error());
    auto& key = (*doc)[std::string(kInternetSettings)];
    // An absent key is null at this point. Any non-object is replaced, since indexing a number or
    // string by name would throw.
    if (!key.is_object()) key = nlohmann::json::object();
    key[std::string(name)] = nlohmann::json{{"type", TypeName(type)}, {"data", std::move(data)}};
    return Save(*doc);
  }

 private:
  Result<std::pair<ValueType, nlohmann::json>> Get(std::string_view name) {
    auto doc = Load();
    if (!doc) return Fail(doc.error());
    auto key = doc->find(std::string(kInternetSettings));
    if (key == doc->end() || !key->is_object()) return Fail(ErrValueNotFound());
    auto v = key->find(std::string(name));
    if (v == key->end()) return Fail(ErrValueNotFound());
    // The order matters: each test guards the lookup after it, so a malformed entry becomes an
    // error and not an exception.
    if (!v->is_object() || !v->contains("type") || !(*v)["type"].is_string() || !v->contains("data"))
      return Fail(Error("registry store: damaged value " + std::string(name)));
    auto type = TypeOf((*v)["type"].get<std::string>());
    if (!type) return Fail(Error("registry store: unknown type of " + std::string(name)));
    return std::pair{*type, (*v)["data"]};
  }

  // A file that does not exist counts as an empty store: reads report value-not-found, and the
  // first Set creates it.
  Result<nlohmann::json> Load() {
    auto bytes = ReadSmallFile(path_, kMaxStoreBytes);
    if (!bytes) {
      if (platform::IsNotExist(bytes.error())) return nlohmann::json::object();
      return Fail(bytes.error());
    }
    // With exceptions off, bad JSON comes back as a discarded value. Failing here, even for an
    // empty file, also keeps Set from overwriting a damaged store.
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail(Error("registry store: damaged file " + path_));
    return doc;
  }
  Result<void> Save(const nlohmann::json& doc) {
    auto slash = path_.rfind('/');
    if (slash != std::string::npos) {
      // Directory 0700 and file 0600 limit access to the owner. A bare file name has no directory
      // part and skips this step.
      if (auto r = platform::MkdirAll(path_.substr(0, slash), 0700); !r) return r;
    }
    return platform::WriteFileAtomic(path_, doc.dump() + "\n", 0600);
  }

  std::string path_;
};

}  // namespace

const Error& ErrValueNotFound() {
  static const Error e("The system cannot find the file specified.");
  return e;
}

const Error& ErrValueType() {
  static const Error e("unexpected key value type");
  return e;
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is ignored in favour of HOME.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string DefaultFileRegistryPath() { return UserConfigDir() + "/zarvo/registry.json"; }

std::unique_ptr<ProxyRegistry> OpenFileRegistry(std::string path) {
  return std::make_unique<FileRegistry>(std::move(path));
}

// json_data is JSON text, so a string needs its own quotes. Data is not checked against type,
// which lets a test plant a mismatch for the getters to reject.
Result<void> SetFileRegistryValueForTest(const std::string& path, std::string_view name, ValueType type,
                                         std::string_view json_data) {
  FileRegistry r(path);
  auto data = nlohmann::json::parse(json_data, nullptr, false);
  if (data.is_discarded()) return Fail(Error("bad test value"));
  return r.Set(name, type, std::move(data));
}

}  // namespace zarvo::coreadapter::system
