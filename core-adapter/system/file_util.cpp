#include "core-adapter/system/file_util.h"

#include "platform/safefile.h"

namespace zarvo::coreadapter::system {

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  auto f = platform::RegularFile::Open(path, platform::RegularFile::Access::kRead, false);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  if (st->size > max_bytes) return Fail(Error("file too large: " + path));
  std::string out(st->size, '\0');
  auto n = f->ReadAt(out.data(), out.size(), 0);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

}  // namespace zarvo::coreadapter::system
