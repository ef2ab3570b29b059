/*
 * Takes a staged update package from the core's reply to a running installer, stopping with an
 * error reply at the first check that fails. InstallUpdate confines the path, locks the file, asks
 * the core again and has the platform verify the signature, and the lock passes on to the
 * installer. DecideUpdatePackage is separate from that flow and judges only the facts it is given.
 */
#include "apps/windows/updates.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

// The cast matters because tolower is undefined for negative char values, which UTF-8 bytes can
// be.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Element by element, case-sensitive; runs of separators count as one.
bool SameFolder(const fs::path& a, const fs::path& b) {
  // Works on the text alone, so links are not resolved; "/a/./b/../c" becomes "/a/c".
  auto na = a.lexically_normal(), nb = b.lexically_normal();
  // A normalized "/a/b/" keeps an empty last element, which would make it differ from "/a/b". The
  // root is its own parent, and that test ends the loop there.
  auto strip = [](fs::path p) {
    while (!p.empty() && !p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return p;
  };
  na = strip(na);
  nb = strip(nb);
  return std::equal(na.begin(), na.end(), nb.begin(), nb.end());
}

}  // namespace

std::optional<std::string> DecideUpdatePackage(const TrustFacts& f, std::string_view publisher,
                                               std::string_view pinned, int64_t now) {
  if (publisher.empty()) return "无法读取安装包或发布清单中的发布者。";
  // An untrusted root is let through here because the pinned fingerprint and the strict chain test
  // below decide about it.
  if (f.result != kTrustSuccess && f.result != kCertUntrustedRoot)
    return fmt::format("Windows 校验安装包数字签名失败（0x{:08X}）。", static_cast<uint32_t>(f.result));
  if (!f.has_certificate) return "Windows 未返回安装包的签名证书。";
  if (f.display_name.size() != publisher.size() || AsciiLower(f.display_name) != AsciiLower(publisher))
    return "安装包的发布者与签名清单不一致。";
  // Requiring 64 digits means an empty fingerprint cannot match an empty pin.
  if (f.sha256_hex.size() != 64 || AsciiLower(f.sha256_hex) != AsciiLower(pinned))
    return "安装包的签名证书指纹与客户端内置的发布证书不一致。";
  if (f.result == kTrustSuccess) return std::nullopt;
  // An empty list of steps counts as a failure, not as nothing wrong.
  bool steps_ok = !f.step_results.empty();
  for (int32_t r : f.step_results) steps_ok = steps_ok && (r == kTrustSuccess || r == kCertUntrustedRoot);
  // The status is compared for equality, so one additional error bit refuses the package. Both
  // ends of the validity period count as valid.
  const bool accepted = !f.provider_error && steps_ok && !f.signer_error && f.signer_chain_certificates == 1 &&
                        f.self_signed && !f.revoked && f.chain_error_status == 0x20 && f.simple_chains == 1 &&
                        f.chain_elements == 1 && f.not_before <= now && now <= f.not_after;
  if (!accepted) return "安装包签名证书未通过 Windows 证书链校验。";
  return std::nullopt;
}

std::string InstallUpdate(CoreRouter& router, UpdatePlatform& platform, const fs::path& staging, bool automatic,
                          std::atomic<int>& automatic_installs) {
  std::string first_text = router.CoreCall("updates.prepareInstall", "{}");
  auto first = nlohmann::json::parse(first_text);
  if (!ReplyOk(first)) return first_text;
  const auto& data = first.at("data");
  const std::string path_text = data.at("path").get<std::string>();
  const fs::path path = path_text;
  const std::string sha256 = data.contains("sha256") && data["sha256"].is_string() ? data["sha256"].get<std::string>() : "";
  // The parent must be the staging folder itself; a package in a subfolder of it is refused.
  if (!SameFolder(path.parent_path(), staging) || !platform.PackageName(path, sha256))
    return ErrorReply("UPDATE_PATH_INVALID", "更新包不在受控暂存目录。");
  if (!platform.SafePath(path)) return ErrorReply("UPDATE_PATH_INVALID", "更新包路径不安全。");
  // Locked before the second prepareInstall, so that the core's repeated check and the signature
  // check apply to the file that will be run.
  auto lock = platform.LockPackage(path);
  if (!lock) return ErrorReply("UPDATE_SIGNATURE_INVALID", "无法锁定更新包，当前版本保持运行。");
  auto second = nlohmann::json::parse(router.CoreCall("updates.prepareInstall", "{}"));
  bool same = ReplyOk(second) && second.contains("data") && second["data"].is_object() &&
              second["data"].contains("path") && second["data"]["path"] == path_text;
  if (!same || !lock->Unchanged(path, sha256))
    return ErrorReply("UPDATE_SIGNATURE_INVALID", "安装前更新包完整性复核失败。");
  const std::string publisher = data.at("publisherIdentity").get<std::string>();
  if (auto refused = platform.Verify(path, publisher, *lock)) return ErrorReply("UPDATE_SIGNATURE_INVALID", *refused);
  if (!automatic) return platform.RunInstaller(path, false, std::move(lock));
  // Back to its value on every way out, a raised failure included.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~Count() { n.fetch_sub(1); }
  } count(automatic_installs);
  // RunInstaller waits for the installer, so the counter stays raised for the whole run: 0, then
  // 1, then 0 again.
  return platform.RunInstaller(path, true, std::move(lock));
}

}  // namespace zarvo::desktop
