// What the host's logic needs of the desktop shell: dialogs, the clipboard,
// opening pages and folders, and the methods the shell's windows answer.
// The shell implements it on its UI thread (GTK on Linux, the main window
// on Windows); a worker thread calling in waits, without a limit for what
// the user answers. Tests script it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::desktop {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  enum class Dialog { kPickSubscription, kPickScript, kExportBackup, kImportBackup };
  // The chosen file, or none when the user cancelled. Another failure of
  // the dialog is raised.
  virtual std::optional<std::filesystem::path> ChooseFile(Dialog dialog) = 0;

  enum class Copy { kCopied, kNoWindow, kNotPrepared, kBusy };
  // Puts UTF-8 `text` on the clipboard.
  virtual Copy CopyText(std::string_view text) = 0;
  // Opens an http(s) page in the system browser; false when that failed.
  virtual bool OpenUrl(std::string_view url) = 0;
  virtual bool OpenFolder(const std::filesystem::path& folder) = 0;

  // Methods answered by the shell's own windows and stores, each a reply
  // envelope: the subscription editor and the user centre (given the
  // parameter text as received), window operations, activation links,
  // and background pictures.
  virtual std::string InvokeEditor(std::string_view method, std::string_view params) = 0;
  virtual std::string InvokePortal(std::string_view method, std::string_view params) = 0;
  virtual std::string WindowOperation(std::string_view method) = 0;
  virtual std::string PollActivationLinks() = 0;
  virtual std::string Background(std::string_view method, std::string_view params) = 0;
};

}  // namespace zarvo::desktop
