#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "platform/filewatch.h"

namespace zarvo::platform {

namespace {
using SteadyClock = std::chrono::steady_clock;

std::pair<std::string, std::string> SplitDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

struct FileWatcher::Impl {
  int ino = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  Callback cb;
  std::chrono::milliseconds quiet{};
  // watch descriptor -> (base name -> path as given)
  std::map<int, std::map<std::string, std::string>> watches;

  ~Impl() {
    if (thread.joinable()) {
      char b = 1;
      (void)!write(stop_pipe[1], &b, 1);
      thread.join();
    }
    if (ino >= 0) close(ino);
    if (stop_pipe[0] >= 0) close(stop_pipe[0]);
    if (stop_pipe[1] >= 0) close(stop_pipe[1]);
  }

  void Run() {
    std::map<std::string, SteadyClock::time_point> due;  // path -> report time
    alignas(inotify_event) char buf[8192];
    for (;;) {
      int timeout = -1;
      auto now = SteadyClock::now();
      for (auto& [p, t] : due) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        if (ms < 0) ms = 0;
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      }
      pollfd fds[2] = {{ino, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int n = poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && (fds[1].revents & POLLIN)) return;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        for (;;) {
          ssize_t len = read(ino, buf, sizeof buf);
          if (len <= 0) break;
          for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->len == 0) continue;
            auto w = watches.find(ev->wd);
            if (w == watches.end()) continue;
            auto f = w->second.find(ev->name);
            if (f == w->second.end()) continue;
            due[f->second] = SteadyClock::now() + quiet;
          }
        }
      }
      now = SteadyClock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->second <= now) {
          std::string path = it->first;
          it = due.erase(it);
          cb(path);
        } else {
          ++it;
        }
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths, Callback cb,
                                                        std::chrono::milliseconds quiet) {
  auto impl = std::make_unique<Impl>();
  impl->cb = std::move(cb);
  impl->quiet = quiet;
  impl->ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ino < 0) return Fail(Error::FromErrno(errno));
  if (pipe2(impl->stop_pipe, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
  for (auto& path : paths) {
    auto [dir, base] = SplitDir(path);
    int wd = inotify_add_watch(impl->ino, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    if (wd < 0) return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "inotify_add_watch"));
    impl->watches[wd][base] = path;
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

}  // namespace zarvo::platform
