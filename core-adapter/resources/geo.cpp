/*
 * Finds, seeds, downloads, checks and replaces the geo database files of the data folder. A fixed
 * table gives the kinds, file names and aliases, and path lookup, seeding and updates all work
 * from it. Seeding unpacks built-in gzip data into a temporary file and links it to a name that is
 * still free. An update runs in a set order: check the URL, download within a size and time limit,
 * validate the bytes, compare them with the current file, then rename a flushed temporary file
 * over it. A failure before the rename leaves the old file in place.
 */
#include "core-adapter/resources/geo.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "core-adapter/resources/geo_seeds.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"
#include "engine/component/mmdb/mmdb.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::resources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMMDBAliases[] = {"Country.mmdb", "geoip.db"};
// GeoResources() takes the first four rows by position, so the bundle must stay last, and another
// updatable kind needs that count raised.
constexpr GeoResource kTable[] = {
    {"MMDB", "geoip.vexadb", kMMDBAliases},
    {"ASN", "ASN.mmdb", {}},
    {"GEOIP", "GeoIP.dat", {}},
    {"GEOSITE", "GeoSite.dat", {}},
    {"", "BundleHRS.7z", {}},
};

constexpr size_t kMaxGeoBytes = 128u << 20;

// The entries of dir in byte order of their names, with whether each is a
// folder (a link is not followed).
Result<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::FromCode(ec, "open " + dir));
  for (const fs::directory_entry& e : it) {
    std::error_code kind_ec;
    bool folder = e.symlink_status(kind_ec).type() == fs::file_type::directory;
    out.emplace_back(e.path().filename().string(), folder);
  }
  // Directory iteration has no specified order; sorting makes path() pick the same file on each
  // call. Uppercase sorts first, so Country.mmdb wins over geoip.db and geoip.vexadb.
  std::sort(out.begin(), out.end());
  return out;
}

bool anyMatch(const GeoResource& row, const std::vector<std::pair<std::string, bool>>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return !e.second && row.matchesFilename(e.first); });
}

// A fresh name beside the target: prefix and 16 hexadecimal digits.
std::string tempName(const std::string& dir, std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string name(prefix);
  for (int i = 0; i < 16; ++i) name += kHex[rd() & 15];
  // Seeds and updates pass the target's own folder, because a hard link or a plain rename works
  // within one file system.
  return (fs::path(dir) / name).string();
}

// Removes the temporary file on every way out unless released.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) (void)platform::RemoveFile(path);
  }
};

// Creates a fresh temporary file (a name taken meanwhile is tried again).
Result<platform::RegularFile> createTemp(const std::string& dir, std::string_view prefix, TempFile& keep) {
  for (int attempt = 0;; ++attempt) {
    std::string p = tempName(dir, prefix);
    if (platform::Lstat(p)) continue;
    auto f = platform::RegularFile::Open(p, platform::RegularFile::Access::kWrite, true, 0600);
    // Attempts 0, 1 and 2 go on to another name; from attempt 3 a failed open is returned.
    if (!f && attempt < 3) continue;
    if (!f) return Fail(std::move(f.error()));
    // Set once the file has been opened here; any earlier, the destructor could delete a file that
    // someone else created.
    keep.path = p;
    return f;
  }
}

// Gunzips gz into f.
Result<void> inflateInto(std::string_view gz, platform::RegularFile& f) {
  z_stream z{};
  // Adding 16 to the window size of 15 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(Error("gzip: invalid header"));
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // Each round offers an empty 64 KiB output buffer, so Z_BUF_ERROR means the input ran out
    // before the stream ended. The file may already hold part of the data by then; the caller
    // discards it.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Fail(Error(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid data"));
    }
    size_t n = out.size() - z.avail_out;
    if (n > 0) {
      if (auto w = f.Write(std::string_view(out.data(), n)); !w) {
        inflateEnd(&z);
        return Fail(std::move(w.error()));
      }
    }
  }
  inflateEnd(&z);
  return {};
}

}  // namespace

bool GeoResource::matchesFilename(std::string_view file) const {
  if (text::EqualFold(file, filename)) return true;
  return std::any_of(aliases.begin(), aliases.end(), [&](std::string_view a) { return text::EqualFold(file, a); });
}

std::string GeoResource::path(const std::string& dir) const {
  if (auto entries = listDir(dir)) {
    // Updates write to the path returned here, so a folder that holds Country.mmdb has that file
    // replaced under its own name and gains no geoip.vexadb beside it.
    for (const auto& [name, folder] : *entries)
      if (!folder && matchesFilename(name)) return (fs::path(dir) / name).string();
  }
  return (fs::path(dir) / std::string(filename)).string();
}

std::span<const GeoResource> GeoFileTable() { return kTable; }
std::span<const GeoResource> GeoResources() { return std::span<const GeoResource>(kTable).first(4); }

const GeoResource* FindGeoResource(std::string_view kind) {
  for (const GeoResource& r : GeoResources())
    if (r.name == kind) return &r;
  return nullptr;
}

SeedOpener BuiltinSeedOpener() {
  return [](std::string_view name) -> Result<std::string_view> {
    for (const BuiltinSeed& s : BuiltinGeoSeeds())
      if (s.name == name) return s.bytes;
    return Fail(Error("open " + std::string(name) + ": file does not exist"));
  };
}

Result<void> seedGeoResources(const std::string& dir, const SeedOpener& open) {
  if (!open) return {};
  // The folder is listed once, before the loop. The first failure ends the loop, but seeds already
  // installed stay, and the next run skips them as present.
  auto entries = listDir(dir);
  if (!entries) return Fail(std::move(entries.error()));
  for (const GeoResource& row : GeoFileTable()) {
    if (anyMatch(row, *entries)) continue;
    if (auto r = installSeedGeoResource(dir, row.filename, open); !r)
      return Fail(text::Errorf("补齐离线地理资源 %s 失败：%w", row.filename, r.error()));
  }
  return {};
}

Result<void> installSeedGeoResource(const std::string& dir, std::string_view filename, const SeedOpener& open) {
  auto seed = open("geo-seed/" + std::string(filename) + ".gz");
  if (!seed) return Fail(std::move(seed.error()));
  TempFile tmp;
  auto f = createTemp(dir, ".geo-seed-", tmp);
  if (!f) return Fail(std::move(f.error()));
  if (auto r = inflateInto(*seed, *f); !r) return r;
  // Flushed and closed before publishing, so the final name is not given to data still waiting to
  // be written.
  if (auto r = f->Sync(); !r) return r;
  if (auto r = f->Close(); !r) return r;
  if (auto r = publishSeedGeoResource(tmp.path, (fs::path(dir) / std::string(filename)).string()); !r) {
    // Someone else put the file there first: theirs stays.
    if (platform::Lstat((fs::path(dir) / std::string(filename)).string())) return {};
    return r;
  }
  return {};
}

Result<void> publishSeedGeoResource(const std::string& tmp, const std::string& final_path) {
  // A hard link never replaces: an existing name is an error.
  std::error_code ec;
  // Both names must lie on one file system. On failure tmp is left in place, and the TempFile in
  // installSeedGeoResource removes it.
  fs::create_hard_link(tmp, final_path, ec);
  if (ec) return Fail(Error::FromCode(ec, "link " + final_path));
  (void)platform::RemoveFile(tmp);
  return {};
}

Result<void> validateGeoResource(std::string_view kind, std::string_view bytes) {
  auto invalid = [&](const Error& cause) { return Fail(text::Errorf("%s 数据库格式无效：%w", kind, cause)); };
  if (kind == "MMDB" || kind == "ASN") {
    // libmaxminddb opens files only: the bytes go to a private scratch file.
    std::error_code ec;
    std::string scratch = fs::temp_directory_path(ec).string();
    if (ec) return invalid(Error::FromCode(ec));
    // Declared before the file and the database because locals are destroyed in reverse order:
    // both handles close first, then the scratch file is deleted, which some platforms refuse
    // while it is open.
    TempFile tmp;
    auto f = createTemp(scratch, ".geo-check-", tmp);
    if (!f) return invalid(f.error());
    if (auto w = f->Write(bytes); !w) return invalid(w.error());
    if (auto c = f->Close(); !c) return invalid(c.error());
    auto db = mmdb::Open(tmp.path);
    if (!db) return invalid(db.error());
    return {};
  }
  if (kind == "GEOIP" || kind == "GEOSITE") {
    auto loader = geodata::GetGeoDataLoader("standard");
    if (!loader) return invalid(loader.error());
    if (kind == "GEOIP") {
      if (auto l = (*loader)->LoadIPByBytes(bytes, "cn"); !l) return invalid(l.error());
    } else if (auto l = (*loader)->LoadSiteByBytes(bytes, "cn"); !l) {
      return invalid(l.error());
    }
    return {};
  }
  // The bundle's empty kind ends here as well, since it has no check.
  return Fail(Error("未知地理资源类型"));
}

Result<void> atomicWriteGeoResource(const std::string& path, std::string_view bytes) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has no parent path and means the current folder.
  if (dir.empty()) dir = ".";
  TempFile tmp;
  auto f = createTemp(dir, ".geo-update-", tmp);
  if (!f) return Fail(text::Errorf("创建地理资源临时文件失败：%w", f.error()));
  if (auto w = f->Write(bytes); !w) return Fail(text::Errorf("写入地理资源失败：%w", w.error()));
  if (auto s = f->Sync(); !s) return Fail(text::Errorf("同步地理资源失败：%w", s.error()));
  if (auto c = f->Close(); !c) return c;
  if (auto r = platform::Rename(tmp.path, path); !r)
    return Fail(text::Errorf("替换地理资源失败，旧文件保持不变（可能被运行中数据库占用，请退出程序后重试）：%w", r.error()));
  // After the rename the temporary name is free again; clearing it keeps the destructor from
  // deleting a file that has since taken that name.
  tmp.path.clear();
  return {};
}

Result<void> checkGeoRedirect(std::string_view from, std::string_view to, int redirects) {
  // A count of 5 passes and 6 is refused. Below, http to http and http to https are both allowed.
  if (redirects > 5) return Fail(Error("stopped after 5 redirects"));
  auto https = [](std::string_view u) { return u.size() >= 6 && text::EqualFold(u.substr(0, 6), "https:"); };
  if (https(from) && !https(to)) return Fail(Error("redirect from https to http refused"));
  return {};
}

namespace {

// The body, at most kMaxGeoBytes + 1 bytes of it.
async::Task<Result<std::string>> readGeoBody(http::ResponsePtr resp) {
  std::string body;
  std::vector<uint8_t> buf(1 << 16);
  while (body.size() <= kMaxGeoBytes) {
    // Reading one byte past the limit lets updateGeoResource tell a body of exactly 128 MiB
    // (134217728 bytes), which is accepted, from a longer one.
    size_t want = std::min(buf.size(), kMaxGeoBytes + 1 - body.size());
    auto n = co_await resp->Read(net::Bytes(buf.data(), want));
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return Fail(std::move(n.error()));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return body;
}

async::Task<Result<std::string>> fetchGeo(GeoDownload d) {
  // One time limit covers both the request and the body, so the context is released after the body
  // has been read, or on an earlier error. The parameter d is taken by value and so lives as long
  // as the coroutine.
  auto limited = async::WithTimeout(async::Context::Background(), d.limit);
  async::Context ctx = limited.first;
  std::map<std::string, std::vector<std::string>> header{{"User-Agent", {d.userAgent}}};
  std::vector<http::Option> options{http::WithCheckRedirect(
      [](const std::string& from, const std::string& to, int n) { return checkGeoRedirect(from, to, n); })};
  // Through the engine the request is an engine-internal flow; otherwise
  // a plain dial with the engine dialer's defaults (interface, mark).
  if (d.throughEngine)
    header["Connection"] = {"close"};
  else
    options.push_back([](http::option& o) { o.dialer = dialer::NewDialer(); });
  auto request = http::HttpRequest(ctx, d.url, "GET", std::move(header), "", std::move(options));
  auto resp = co_await std::move(request);
  if (!resp) {
    limited.second();
    co_return Fail(text::Errorf("地理资源下载失败：%w", resp.error()));
  }
  http::ResponsePtr r = *resp;
  if (r->StatusCode != 200) {
    r->Close();
    limited.second();
    co_return Fail(text::Errorf("地理资源下载返回 HTTP %d", r->StatusCode));
  }
  auto reading = readGeoBody(r);
  auto body = co_await std::move(reading);
  r->Close();
  limited.second();
  if (!body) co_return Fail(text::Errorf("读取地理资源失败：%w", body.error()));
  co_return std::move(*body);
}

}  // namespace

Result<bool> updateGeoResource(std::string_view kind, const GeoDownload& d) {
  if (auto ok = settings::validateTestURL(d.url); !ok) return Fail(Error("地理资源下载地址必须为有效 HTTP/HTTPS 地址"));
  auto body = runtime::WaitOnRuntime(fetchGeo(d), nullptr);
  if (!body) return Fail(std::move(body.error()));
  if (body->empty() || body->size() > kMaxGeoBytes) return Fail(Error("地理资源为空或超过 128MiB 上限"));
  if (auto v = validateGeoResource(kind, *body); !v) return Fail(std::move(v.error()));
  // The same bytes: nothing to replace, the file keeps its time.
  if (auto cur = platform::RegularFile::Open(d.path, platform::RegularFile::Access::kRead, false)) {
    // The size is compared first, so a file of another length is not read. If the file cannot be
    // opened or read in full, the code goes on to replace it. A false result tells the core that
    // its readers need no invalidation.
    if (auto st = cur->Stat(); st && st->size == body->size()) {
      std::string old(body->size(), '\0');
      if (auto n = cur->ReadAt(old.data(), old.size(), 0); n && *n == old.size() && old == *body) return false;
    }
  }
  // The handle on the current file was closed at the end of the if above, so it cannot block the
  // rename.
  if (auto w = atomicWriteGeoResource(d.path, *body); !w) return Fail(std::move(w.error()));
  return true;
}

}  // namespace zarvo::coreadapter::resources
