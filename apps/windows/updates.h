// Installing the update package the core staged: confined to the core's
// staging folder, locked against change, checked by the core a second time,
// its signature verified, then the installer started. The signature
// decision is a pure function over what the system's trust provider
// reports, so it is tested by table on any system.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/core_routing.h"

namespace zarvo::desktop {

inline constexpr int32_t kTrustSuccess = 0;
inline constexpr int32_t kCertUntrustedRoot = static_cast<int32_t>(0x800B0109u);

// What the trust provider and the signer's chain report about a package.
struct TrustFacts {
  int32_t result = kTrustSuccess;  // the verification's result code
  bool has_certificate = false;    // a signer and the first certificate of its chain
  std::string display_name;        // the certificate's simple display name (UTF-8)
  std::string sha256_hex;          // of the certificate's encoded form
  bool provider_error = false;
  std::vector<int32_t> step_results;
  bool signer_error = false;
  int signer_chain_certificates = 0;
  bool self_signed = false;
  bool revoked = false;
  uint32_t chain_error_status = 0;
  int simple_chains = 0;
  int chain_elements = 0;
  int64_t not_before = 0, not_after = 0;  // Unix seconds
};

// None when the package is acceptable, else the user's message.
std::optional<std::string> DecideUpdatePackage(const TrustFacts& facts, std::string_view publisher,
                                               std::string_view pinned_thumbprint, int64_t now);

// What installing needs of the system.
class UpdatePlatform {
 public:
  class Lock {
   public:
    virtual ~Lock() = default;
    // After the core's second check: the package is still the one locked
    // (Linux: the path names the locked file, same device, inode, size and
    // time, and its SHA-256 read through the lock equals `sha256`).
    virtual bool Unchanged(const std::filesystem::path& path, std::string_view sha256) = 0;
  };
  virtual ~UpdatePlatform() = default;
  // The staged file's name is one the core gives packages (Windows: ".exe";
  // Linux: "<sha256>.tar.gz" of the reply's `sha256`).
  virtual bool PackageName(const std::filesystem::path& path, std::string_view sha256) = 0;
  // Readable attributes and no link or reparse point.
  virtual bool SafePath(const std::filesystem::path& path) = 0;
  // Read access that keeps the file from being written, renamed or deleted
  // (Linux: an O_RDONLY|O_NOFOLLOW descriptor); none when it cannot.
  virtual std::unique_ptr<Lock> LockPackage(const std::filesystem::path& path) = 0;
  // The signature check of an installation; none when acceptable.
  virtual std::optional<std::string> Verify(const std::filesystem::path& path, std::string_view publisher,
                                            Lock& lock) = 0;
  // Starts the installer and waits for it; a reply envelope.
  virtual std::string RunInstaller(const std::filesystem::path& path, bool automatic, std::unique_ptr<Lock> lock) = 0;
  // The command-line check: 0 acceptable, 1 not, 2 the package cannot be
  // opened.
  virtual int VerifyCommandLine(const std::filesystem::path& path, std::string_view publisher) = 0;
};

std::unique_ptr<UpdatePlatform> NewUpdatePlatform();

// "updates.install". `automatic_installs` is back to its value on every
// way out.
std::string InstallUpdate(CoreRouter& router, UpdatePlatform& platform, const std::filesystem::path& staging,
                          bool automatic, std::atomic<int>& automatic_installs);

}  // namespace zarvo::desktop
