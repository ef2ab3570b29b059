// A stand-in desktop host for the native tests, copied as app/zarvo. It
// takes the host's own instance lock and serves the host's own instance
// socket (apps/windows/host/linux), so the launcher and the setup helper
// meet the real server. stub.txt beside it says what it does, one
// "key value" a line:
//   socket now|fifo   serve the socket at once (default), or once a byte
//                     came through the FIFO "go" beside it
//   quit obey|ignore  end on the quit request (default), or stay
//   exit <code>       its exit code when it ends (default 0)
// It writes "started <pid>" to stub.log beside it once it holds the lock,
// "serving" once its socket is open, and "ping" and "quit" for each such
// request; its standard error goes to stub.err (the launcher's own
// standard error stays the test's to read).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/windows/host/linux/instance_linux.h"

namespace {

namespace fs = std::filesystem;
namespace host = zarvo::desktophost;

void Record(const fs::path& log, const std::string& line) {
  std::ofstream(log, std::ios::app) << line << "\n" << std::flush;
}

}  // namespace

int main() {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  int err = ::open((dir / "stub.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err >= 0) {
    ::dup2(err, STDERR_FILENO);
    ::close(err);
  }
  std::map<std::string, std::string> control;
  std::ifstream in(dir / "stub.txt");
  for (std::string key, value; in >> key >> value;) control[key] = value;
  const fs::path log = dir / "stub.log";
  const int code = control.contains("exit") ? std::stoi(control["exit"]) : 0;
  const bool obey = control["quit"] != "ignore";

  host::InstancePaths paths = host::DefaultInstancePaths();
  host::InstanceLock lock(paths);
  if (lock.Create() != zarvo::desktophost::EntryPlatform::Lock::kOwned) return 70;
  Record(log, "started " + std::to_string(::getpid()));
  if (control["socket"] == "fifo") {
    char c;
    int go = ::open((dir / "go").c_str(), O_RDONLY | O_CLOEXEC);
    if (go < 0 || ::read(go, &c, 1) != 1) return 71;
    ::close(go);
  }

  std::set<int> watched;
  bool done = false;
  host::InstanceServer server(
      paths,
      [&](const zarvo::instance::frames::Request& r) -> uint32_t {
        if (r.message == zarvo::instance::frames::kPingMessage) {
          Record(log, "ping");
          return zarvo::instance::frames::kHandOverTag;
        }
        if (r.message == zarvo::instance::frames::kQuitMessage) {
          Record(log, "quit");
          done = done || obey;
        }
        return 0;
      },
      host::InstanceServer::Watch{[&](int fd) { watched.insert(fd); }, [&](int fd) { watched.erase(fd); }});
  Record(log, "serving");
  while (!done) {
    std::vector<pollfd> fds;
    for (int fd : watched) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const pollfd& p : fds)
      if (p.revents) server.OnReadable(p.fd);
  }
  lock.Release();
  return code;
}
