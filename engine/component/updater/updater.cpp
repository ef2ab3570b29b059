/*
 * Downloads an archive of UI files and puts its content into the UI folder, provided that folder
 * is missing or empty. AutoDownloadUI checks the folder under the updater's lock and calls
 * downloadUI, which fetches the archive into memory, extracts it to a temporary folder, empties
 * the UI folder and moves the result in. The order matters: the UI folder is touched only after
 * download and extraction have both succeeded. Failures travel up as Result values, and
 * AutoDownloadUI logs them instead of passing them on.
 */
#include "engine/component/updater/updater.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/http/http.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace zarvo::updater {

namespace fs = std::filesystem;

namespace {

// Covers the request and the reading of the body together, as the timer is released only when
// downloadForBytes is done.
constexpr auto kDownloadTimeout = std::chrono::seconds(90);

// Guards only the pointer g_default; each updater has its own lock for its work.
std::mutex g_default_mu;
std::shared_ptr<UIUpdater> g_default;

// Gives "op path: reason" and keeps the system code, so callers can still test the error with
// Is().
Error PathError(std::string_view op, const std::string& p, std::error_code ec) {
  return Errorf("{} {}: {}", op, p, Error::FromCode(ec));
}

// A folder's entries in name order (as Go's ReadDir lists them).
Result<std::vector<fs::directory_entry>> ReadDir(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir, ec));
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop stops
  // and the check below sees the error.
  for (fs::directory_iterator end; it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return Fail(PathError("readdirent", dir, ec));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

void prepareUIPath(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  log::Infoln("dir %s does not exist, creating", dir);
  fs::create_directories(dir, ec);
  if (ec) log::Warnln("create dir %s error: %s", dir, Error::FromCode(ec).Text());
}

// Uses symlink_status so that a link is seen as a link and never followed. The first failure stops
// the copy, and what was already copied stays.
Result<void> copyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) return Fail(PathError("lstat", src.string(), ec));
  if (fs::is_symlink(st)) {
    fs::path link = fs::read_symlink(src, ec);
    if (!ec) fs::create_symlink(link, dst, ec);
    if (ec) return Fail(PathError("symlink", dst.string(), ec));
    return {};
  }
  if (fs::is_directory(st)) {
    fs::create_directories(dst.parent_path(), ec);
    // An existing folder is reused, so trees merge; only clashing files and links fail.
    if (!ec && !fs::is_directory(dst)) fs::create_directory(dst, src, ec);  // src's mode, less the umask
    if (ec) return Fail(PathError("mkdir", dst.string(), ec));
    auto entries = ReadDir(src.string());
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      auto r = copyTree(e.path(), dst / e.path().filename());
      if (!r) return r;
    }
    return {};
  }
  if (!fs::is_regular_file(st))
    return Fail(PathError("CopyFS", src.string(), std::make_error_code(std::errc::invalid_argument)));
  // Exclusive: an existing target is an error, never overwritten.
  fs::copy_file(src, dst, fs::copy_options::none, ec);
  if (ec) return Fail(PathError("Copy", dst.string(), ec));
  return {};
}

}  // namespace

// The name is appended after the base folder is settled, so "" and "dash" give ui/dash under the
// home folder.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view externalUI, std::string_view externalUIURL,
                                        std::string_view externalUIName) {
  bool autoDownload = false;
  std::string uiPath;
  std::string home = path::Path().HomeDir();
  if (!externalUI.empty()) {
    autoDownload = true;
    uiPath = path::Path().Resolve(externalUI);
  } else {
    uiPath = joinPath(home, "ui");
  }
  if (!externalUIName.empty()) {
    autoDownload = true;
    uiPath = joinPath(uiPath, externalUIName);
  }
  return std::make_shared<UIUpdater>(std::string(externalUIURL), std::move(uiPath), autoDownload);
}

std::shared_ptr<UIUpdater> DefaultUiUpdater() {
  std::lock_guard lk(g_default_mu);
  return g_default;
}

void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard lk(g_default_mu);
  g_default = std::move(u);
}

async::Task<void> UIUpdater::AutoDownloadUI(async::Context ctx) {
  // Held until the download ends, so a second call can't find the folder still empty and fetch the
  // archive again.
  async::LockHold hold = co_await mutex_.Hold();
  if (!hold || !autoDownloadUI_) co_return;
  std::error_code ec;
  fs::directory_iterator it(externalUIPath_, ec);
  // A missing folder sets ec and is treated like an empty one.
  if (!ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  auto download = downloadUI(std::move(ctx));
  auto done = co_await std::move(download);
  if (!done) log::Errorln("Error downloading UI: %s", done.error().Text());
}

async::Task<Result<void>> UIUpdater::downloadUI(async::Context ctx) {
  auto fetch = downloadForBytes(std::move(ctx), externalUIURL_);
  auto data = co_await std::move(fetch);
  if (!data) co_return Fail(text::Errorf("can't download file: %w", data.error()));
  auto body = std::make_shared<std::string>(std::move(*data));
  std::string uiPath = externalUIPath_;
  // File work runs on the blocking pool; the apply waits for it.
  auto job = async::Offload([body, uiPath]() -> Result<void> {
    std::string tmp = path::Path().Resolve("downloadUI.tmp");
    std::error_code ec;
    // Leftovers of an interrupted run would otherwise be moved into the UI together with the new
    // files.
    fs::remove_all(tmp, ec);
    // The destructor removes the temporary folder on every return below, failed or not.
    struct RemoveAtEnd {
      std::string dir;
      ~RemoveAtEnd() {
        std::error_code e;
        fs::remove_all(dir, e);
      }
    } removeAtEnd{tmp};
    log::Debugln("extractedFolder: %s", tmp);
    if (auto r = extract(*body, tmp); !r) return Fail(text::Errorf("can't extract compressed file: %w", r.error()));
    log::Debugln("cleanupFolder: %s", uiPath);
    // A missing UI folder is fine here, because prepareUIPath creates it next.
    if (auto r = cleanup(uiPath); !r && !Is(r.error(), std::errc::no_such_file_or_directory))
      return Fail(text::Errorf("cleanup exist file error: %w", r.error()));
    prepareUIPath(uiPath);
    log::Debugln("moveFolder from %s to %s", tmp, uiPath);
    if (auto r = moveDir(tmp, uiPath); !r) return Fail(text::Errorf("move UI folder failed: %w", r.error()));
    return {};
  });
  Result<void> done = co_await std::move(job);
  co_return done;
}

// The HTTP status isn't examined: an error page comes back as ordinary bytes, and extract refuses
// it by its type.
async::Task<Result<std::string>> downloadForBytes(async::Context ctx, std::string url) {
  auto limited = async::WithTimeout(ctx, kDownloadTimeout);
  async::Context rctx = limited.first;
  async::CancelFunc cancel = limited.second;
  auto req = http::HttpRequest(rctx, std::move(url), "GET", {}, "");
  auto resp = co_await std::move(req);
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  http::ResponsePtr r = *resp;
  // Once there is a response, every return goes through here, so it is closed and the timer
  // released exactly once.
  auto finish = [&](Result<std::string> out) {
    r->Close();
    cancel();
    return out;
  };
  const int64_t limit = CurrentLimits().archiveSize;
  auto tooLarge = [limit] { return text::Errorf("response body is larger than the limit of %d bytes", limit); };
  // Only a shortcut that refuses before reading. An absent or unreadable length falls through to
  // the count in the loop.
  if (std::string cl = r->Get("Content-Length"); !cl.empty() && !r->Uncompressed) {
    if (auto n = text::ParseUint(cl, 10, 64); n && *n > static_cast<uint64_t>(limit))
      co_return finish(Fail(tooLarge()));
  }
  std::string body;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) {
      // The end of the body arrives as an error value and is the normal way out.
      if (Is(n.error(), errs::EOF_())) break;
      co_return finish(Fail(n.error()));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Checked after each read, so memory overshoots the limit by at most one 64 KiB buffer. A body
    // of exactly the limit passes.
    if (body.size() > static_cast<uint64_t>(limit)) co_return finish(Fail(tooLarge()));
  }
  co_return finish(std::move(body));
}

Result<void> cleanup(const std::string& folder) {
  auto entries = ReadDir(folder);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::error_code ec;
    fs::remove_all(e.path(), ec);
    if (ec) return Fail(PathError("unlinkat", e.path().string(), ec));
  }
  return {};
}

Result<void> moveDir(const std::string& src, const std::string& dst) {
  auto entries = ReadDir(src);
  if (!entries) return Fail(entries.error());
  fs::path from = src;
  // is_directory() follows links, so a lone link to a folder is excluded explicitly and moved as a
  // plain entry.
  if (entries->size() == 1 && (*entries)[0].is_directory() && !(*entries)[0].is_symlink()) {
    from = (*entries)[0].path();
    log::Debugln("match the singleRoot: %s", from.string());
    entries = ReadDir(from.string());
    if (!entries) return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    fs::path name = e.path().filename();
    fs::path to = fs::path(dst) / name;
    std::error_code ec;
    fs::rename(e.path(), to, ec);
    if (!ec) continue;
    // Only a move between file systems falls back to copying. Any other error stops here, and
    // entries already moved stay in dst.
    if (ec != std::errc::cross_device_link) return Fail(PathError("rename", e.path().string(), ec));
    auto copied = copyAll(e.path().string(), to.string());
    std::error_code ignored;
    // The source entry is removed whether or not the copy worked; the copy's own error is returned
    // afterwards.
    fs::remove_all(e.path(), ignored);
    if (!copied) return copied;
  }
  return {};
}

Result<void> copyAll(const std::string& src, const std::string& dst) { return copyTree(src, dst); }

}  // namespace zarvo::updater
