// The Windows form of update installation: the package locked by a handle
// that shares reading only, the Authenticode facts gathered from
// WinVerifyTrust and the signer's chain for DecideUpdatePackage, and the
// installer started through the shell.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <shellapi.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/updates.h"
#include "platform/windows/win_text.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

// The thumbprint of the certificate that signs the installers; a build
// setting with this value as its default.
#ifndef ZARVO_UPDATE_PUBLISHER_SHA256
#define ZARVO_UPDATE_PUBLISHER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

int64_t UnixSeconds(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

class HandleLock final : public UpdatePlatform::Lock {
 public:
  explicit HandleLock(HANDLE h) : h_(h) {}
  ~HandleLock() override { CloseHandle(h_); }
  // The share mode keeps the file from being written, renamed or deleted.
  bool Unchanged(const fs::path&, std::string_view) override { return true; }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

TrustFacts GatherTrust(const fs::path& path, HANDLE file) {
  TrustFacts f;
  std::wstring wpath = path.wstring();
  WINTRUST_FILE_INFO fi{};
  fi.cbStruct = sizeof fi;
  fi.pcwszFilePath = wpath.c_str();
  fi.hFile = file;
  WINTRUST_DATA wd{};
  wd.cbStruct = sizeof wd;
  wd.dwUIChoice = WTD_UI_NONE;
  wd.fdwRevocationChecks = WTD_REVOKE_NONE;
  wd.dwUnionChoice = WTD_CHOICE_FILE;
  wd.pFile = &fi;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  wd.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  f.result = static_cast<int32_t>(WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd));
  if (CRYPT_PROVIDER_DATA* pd = WTHelperProvDataFromStateData(wd.hWVTStateData)) {
    f.provider_error = pd->dwError != 0;
    for (DWORD i = 0; i < pd->cdwTrustStepErrors; ++i) f.step_results.push_back(static_cast<int32_t>(pd->padwTrustStepErrors[i]));
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(pd, 0, FALSE, 0);
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (signer && cert && cert->pCert) {
      f.has_certificate = true;
      f.signer_error = signer->dwError != 0;
      f.signer_chain_certificates = static_cast<int>(signer->csCertChain);
      f.self_signed = cert->fSelfSigned != FALSE;
      f.revoked = cert->dwRevokedReason != 0;
      wchar_t name[512] = {};
      CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
      f.display_name = platform::win::Narrow(name);
      BYTE hash[32];
      DWORD len = sizeof hash;
      if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pCert->pbCertEncoded,
                                cert->pCert->cbCertEncoded, hash, &len)) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (DWORD i = 0; i < len; ++i) {
          f.sha256_hex.push_back(kHex[hash[i] >> 4]);
          f.sha256_hex.push_back(kHex[hash[i] & 15]);
        }
      }
      f.not_before = UnixSeconds(cert->pCert->pCertInfo->NotBefore);
      f.not_after = UnixSeconds(cert->pCert->pCertInfo->NotAfter);
      if (const CERT_CHAIN_CONTEXT* chain = signer->pChainContext) {
        f.chain_error_status = chain->TrustStatus.dwErrorStatus;
        f.simple_chains = static_cast<int>(chain->cChain);
        f.chain_elements = chain->cChain > 0 ? static_cast<int>(chain->rgpChain[0]->cElement) : 0;
      }
    }
  }
  wd.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
  return f;
}

class WindowsUpdates final : public UpdatePlatform {
 public:
  bool PackageName(const fs::path& path, std::string_view) override { return path.extension().wstring() == L".exe"; }
  bool SafePath(const fs::path& path) override {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  std::unique_ptr<Lock> LockPackage(const fs::path& path) override {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<HandleLock>(h);
  }
  std::optional<std::string> Verify(const fs::path& path, std::string_view publisher, Lock& lock) override {
    auto* l = static_cast<HandleLock*>(&lock);
    if (publisher.empty() || !l) return "无法读取安装包或发布清单中的发布者。";
    return DecideUpdatePackage(GatherTrust(path, l->handle()), publisher, ZARVO_UPDATE_PUBLISHER_SHA256,
                               static_cast<int64_t>(std::time(nullptr)));
  }
  std::string RunInstaller(const fs::path& path, bool automatic, std::unique_ptr<Lock> lock) override {
    std::wstring file = path.wstring(), dir = path.parent_path().wstring();
    const wchar_t* switches = automatic ? L"/SP- /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /ZARVORELAUNCH"
                                        : L"/SP- /SILENT /NORESTART /ZARVORELAUNCH";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = switches;
    info.lpDirectory = dir.c_str();
    info.nShow = automatic ? SW_HIDE : SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      if (GetLastError() == ERROR_CANCELLED)
        return ErrorReply("UPDATE_INSTALL_CANCELLED", "已取消更新所需的 Windows 管理员授权。");
      return ErrorReply("UPDATE_INSTALL_FAILED", "无法启动安装器，当前版本保持运行。");
    }
    lock.reset();  // the installer runs with the package unlocked
    if (!info.hProcess) return OkReply(StartedData());
    DWORD code = 1;
    bool done = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (done && code == 0) return OkReply(StartedData());
    return ErrorReply("UPDATE_INSTALL_FAILED", "Windows 安装器未完成更新，请重试。");
  }
  int VerifyCommandLine(const fs::path& path, std::string_view publisher) override {
    auto lock = LockPackage(path);
    if (!lock) return 2;
    return Verify(path, publisher, *lock) ? 1 : 0;
  }

 private:
  static nlohmann::json StartedData() {
    nlohmann::json data = nlohmann::json::object();
    data["started"] = true;
    return data;
  }
};

}  // namespace

std::unique_ptr<UpdatePlatform> NewUpdatePlatform() { return std::make_unique<WindowsUpdates>(); }

}  // namespace zarvo::desktop
