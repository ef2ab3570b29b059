// app/zarvo on Linux: the entry forms, one instance per user through the
// lock file and the instance socket, and the GTK user interface.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "apps/windows/folders.h"
#include "apps/windows/host/entry.h"
#include "apps/windows/host/linux/instance_linux.h"
#include "apps/windows/host/startup_log.h"
#include "apps/windows/linux/gtk/host_app.h"

namespace zarvo::desktophost {
namespace {

class LinuxEntry final : public EntryPlatform {
 public:
  LinuxEntry(int argc, char** argv, desktop::HostSystem& sys, StartupLogFile& log)
      : argc_(argc), argv_(argv), sys_(sys), log_(log), paths_(DefaultInstancePaths()), lock_(paths_), client_(paths_) {}

  int VerifyUpdatePackage(const std::string& package, const std::string&) override {
    // No Authenticode on Linux: every package that opens is refused.
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    ::close(fd);
    return 1;
  }
  Lock CreateInstanceLock() override { return lock_.Create(); }
  bool AcquireInstanceLock(std::chrono::milliseconds wait) override { return lock_.Acquire(wait); }
  bool PostQuitToRunning() override { return client_.Quit(std::chrono::milliseconds(2500)); }
  InstanceProbe& Probe() override { return client_; }
  // The running instance raises its own window when pinged (it owns the
  // display connection).
  void ShowRunningWindow() override {}
  ActivationLinkQueue& Links() override { return links_; }
  uint32_t RunUserInterface() override {
    if (!gtk_init_check(&argc_, &argv_)) {
      log_.Write("begin", LogLevel::kInfo, true);
      log_.Write("cannot open the display", LogLevel::kError);
      return 1;
    }
    // Lives until the process ends: invoke workers and the exit thread may
    // still run when the UI has returned, so nothing of it is destroyed.
    auto* app = new HostApp(sys_, log_, links_, paths_);
    return app->Run();
  }
  void ReleaseInstanceLock() override { lock_.Release(); }

 private:
  int argc_;
  char** argv_;
  desktop::HostSystem& sys_;
  StartupLogFile& log_;
  InstancePaths paths_;
  InstanceLock lock_;
  InstanceClient client_;
  ActivationLinkQueue links_;
};

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  EntryCommand command = ParseEntryCommand(args);
  auto sys = desktop::NewHostSystem();
  desktop::Folders folders(*sys);
  StartupLogFile log([&folders] { return folders.LogDirectory(); });
  uint32_t code = 1;
  try {
    LinuxEntry entry(argc, argv, *sys, log);
    code = RunEntry(command, entry);
  } catch (const std::system_error& e) {
    log.Write(e.what(), LogLevel::kError);
    code = 1;
  } catch (const std::exception& e) {
    log.Write(e.what(), LogLevel::kError);
    code = 1;
  } catch (...) {
    log.Write("unknown native startup failure", LogLevel::kError);
    code = 1;
  }
  return ExitStatus(code, false);
}

}  // namespace
}  // namespace zarvo::desktophost

int main(int argc, char** argv) {
  int status = zarvo::desktophost::Main(argc, argv);
  // The tray, the lock and the log are done; invoke workers and the exit
  // thread may still run, so the process ends at once, as the core does,
  // without running static destructors under them.
  std::fflush(nullptr);
  ::_exit(status);
}
