// Archive extraction. Entries are read with libarchive from memory and
// written through libarchive's disk writer from a fresh entry that carries
// only the checked target, the kind and the masked mode: nothing of an
// archive's own header (owners, times, link targets, set-id bits) reaches
// the disk.
// The package header comes first: on Windows Asio must include the socket
// headers before libarchive's windows.h does.
#include "engine/component/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/common/text/format.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace zarvo::updater {

namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

std::atomic<int64_t> g_archive_size{Limits{}.archiveSize};
std::atomic<int64_t> g_extracted_size{Limits{}.extractedSize};
std::atomic<int64_t> g_entries{Limits{}.entries};

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

Error ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s && *s ? s : "archive read error");
}

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The disk side: no owners, times or ACLs restored, the umask applies.
// Links are never written, so the fresh destination holds none to follow
// (a symbolic-link check would also refuse a home under a linked folder).
WritePtr NewDiskWriter() {
  WritePtr w(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return w;
}

enum class Kind { Dir, File, Skip };

// Drives one open archive into dest. Zip: folders 0777, links skipped, any
// other entry a file. Tar: files and folders only, other kinds ignored.
Result<void> Unpack(archive* r, const std::string& dest, bool zip) {
  WritePtr w = NewDiskWriter();
  const Limits limits = CurrentLimits();
  int64_t written = 0;
  int64_t entries = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    archive_entry* in = nullptr;
    int rc = archive_read_next_header(r, &in);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(ArchiveError(r));
    if (++entries > limits.entries) return Fail(text::Errorf("archive holds more than %d entries", limits.entries));
    const char* name = archive_entry_pathname(in);
    std::string target = joinPath(dest, name ? name : "");
    if (!name || !inDest(target, dest)) return Fail(text::Errorf("invalid file path: %s", target));

    Kind kind = Kind::Skip;
    unsigned mode = archive_entry_perm(in) & 0777;
    auto type = archive_entry_filetype(in);
    bool linked = archive_entry_hardlink(in) != nullptr || archive_entry_symlink(in) != nullptr;
    if (zip) {
      if (type == AE_IFDIR) {
        kind = Kind::Dir;
        mode = 0777;
      } else if (type != AE_IFLNK && !linked) {
        kind = Kind::File;
      }
    } else if (!linked) {
      if (type == AE_IFDIR) kind = Kind::Dir;
      else if (type == AE_IFREG) kind = Kind::File;
    }
    if (kind == Kind::Skip) continue;

    EntryPtr out(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(out.get(), target.c_str());
    archive_entry_set_filetype(out.get(), kind == Kind::Dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(out.get(), mode);
    rc = archive_write_header(w.get(), out.get());
    if (kind == Kind::Dir) {
      // A folder that cannot be made shows up with its first file.
      archive_write_finish_entry(w.get());
      continue;
    }
    if (rc < ARCHIVE_WARN) return Fail(ArchiveError(w.get()));
    for (;;) {
      la_ssize_t n = archive_read_data(r, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail(ArchiveError(r));
      written += n;
      if (written > limits.extractedSize)
        return Fail(text::Errorf("archive expands beyond the limit of %d bytes", limits.extractedSize));
      if (archive_write_data(w.get(), buf.data(), static_cast<size_t>(n)) != n) return Fail(ArchiveError(w.get()));
    }
    if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) return Fail(ArchiveError(w.get()));
  }
  if (archive_write_close(w.get()) < ARCHIVE_WARN) return Fail(ArchiveError(w.get()));
  return {};
}

}  // namespace

Limits CurrentLimits() { return Limits{g_archive_size.load(), g_extracted_size.load(), g_entries.load()}; }

void SetLimitsForTesting(Limits l) {
  g_archive_size = l.archiveSize;
  g_extracted_size = l.extractedSize;
  g_entries = l.entries;
}

std::string String(compressionType t) {
  switch (t) {
    case compressionType::typeZip: return "zip";
    case compressionType::typeTarGzip: return "tar.gz";
    default: return "unknown";
  }
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : Elements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

std::string joinPath(std::string_view base, std::string_view name) {
  std::string s(base);
  if (!s.empty() && !name.empty()) s += '/';
  s += name;
  return cleanPath(s);
}

bool inDest(std::string_view p, std::string_view dest) {
  std::string target = cleanPath(p);
  std::string base = cleanPath(dest);
  bool ta = target.front() == '/', ba = base.front() == '/';
  if (ta != ba) return false;
  auto te = Elements(target), be = Elements(base);
  if (base == ".") be.clear();
  if (target == ".") te.clear();
  // Relative to the base, the path must not start by climbing.
  if (be.size() > te.size()) return false;
  for (size_t i = 0; i < be.size(); ++i)
    if (te[i] != be[i]) return false;
  for (size_t i = be.size(); i < te.size(); ++i) {
    if (te[i] == "..") return false;
    if constexpr (kWindowsPaths) {
      if (te[i].find_first_of(":\\") != std::string_view::npos || path::IsReservedDeviceName(te[i])) return false;
    }
  }
  return true;  // "." (the base itself) is local
}

compressionType detectType(std::string_view data) {
  if (data.size() < 4) return compressionType::typeUnknown;
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return compressionType::typeZip;
  if (static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b)
    return compressionType::typeTarGzip;
  return compressionType::typeUnknown;
}

Result<void> extract(std::string_view data, const std::string& dest) {
  compressionType t = detectType(data);
  log::Debugln("compression Type: %s", String(t));
  switch (t) {
    case compressionType::typeZip: return unzip(data, dest);
    case compressionType::typeTarGzip: return untgz(data, dest);
    default: return Fail(Error("unknown or unsupported file type"));
  }
}

Result<void> unzip(std::string_view data, const std::string& dest) {
  // The seekable reader trusts the central directory, as the archive's
  // own index: entries come in its order.
  ReadPtr r(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(r.get());
  if (archive_read_open_memory(r.get(), data.data(), data.size()) != ARCHIVE_OK) return Fail(ArchiveError(r.get()));
  return Unpack(r.get(), dest, true);
}

Result<void> untgz(std::string_view data, const std::string& dest) {
  ReadPtr r(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open_memory(r.get(), data.data(), data.size()) != ARCHIVE_OK) return Fail(ArchiveError(r.get()));
  return Unpack(r.get(), dest, false);
}

}  // namespace zarvo::updater
