// The Windows form of the single instance: the kernel mutex
// "Local\zarvo-ui-<SID>", the main window found by its title "Zarvo" and
// its image "zarvo.exe", the ping and the WM_COPYDATA hand-over, and the
// activation procedure subclassed onto the main window.
#pragma once

#include <windows.h>

#include <string>

#include "apps/windows/host/activation.h"
#include "apps/windows/host/entry.h"

namespace zarvo::desktophost {

inline constexpr UINT kActivationPingMessage = WM_APP + 0x5E;
inline constexpr UINT kQuitRequestMessage = WM_APP + 0x49;

// A top-level window titled "Zarvo" whose process image is zarvo.exe.
HWND FindRunningUiWindow();

// The second start's view of the running instance through its window.
class WindowProbe final : public InstanceProbe {
 public:
  Ms Now() override;
  void Sleep(Ms ms) override;
  bool Find() override;
  std::optional<uint32_t> Ping(Ms timeout) override;
  std::optional<uint32_t> HandOver(std::u16string_view link, Ms timeout) override;
  HWND Window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

class Win32Entry : public EntryPlatform {
 public:
  explicit Win32Entry(std::wstring sid) : sid_(std::move(sid)) {}
  ~Win32Entry() override;

  Lock CreateInstanceLock() override;
  bool AcquireInstanceLock(std::chrono::milliseconds wait) override;
  bool PostQuitToRunning() override;
  InstanceProbe& Probe() override { return probe_; }
  void ShowRunningWindow() override;
  ActivationLinkQueue& Links() override { return links_; }
  void ReleaseInstanceLock() override;

 private:
  std::wstring sid_;
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
  WindowProbe probe_;
  ActivationLinkQueue links_;
};

// The subclass procedure that answers the ping and the hand-over; its
// reference data is the ActivationLinkQueue.
LRESULT CALLBACK ActivationWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR data);

}  // namespace zarvo::desktophost
