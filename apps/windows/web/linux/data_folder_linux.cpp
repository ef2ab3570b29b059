// The data folder's Linux form: the folder name's digest through OpenSSL,
// folders made 0700, and a link or anything but a directory refused (the
// reparse-point check of the Windows form).
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include "apps/windows/envelope.h"
#include "apps/windows/web/web_params.h"

namespace zarvo::webwindows {

namespace fs = std::filesystem;

void MakeRealDirectory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw desktop::HostError("PORTAL_DIRECTORY_INVALID");
}

std::string ProfileFolderHash(std::string_view profile_id, std::string_view base_url) {
  std::string text = ProfileFolderText(profile_id, base_url);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw desktop::HostError("PORTAL_HASH_FAILED");
  return HexDigest(digest, size);
}

}  // namespace zarvo::webwindows
