// The protected per-user folder on Linux: mode 0700, owned by the user.
// Compiled into the setup helper as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/windows/config_dir.h"
#include "apps/windows/envelope.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

void SecureUserFolder(const fs::path& user, std::string_view) {
  if (::mkdir(user.c_str(), 0700) != 0 && errno != EEXIST) throw HostError("APP_CONFIG_PERMISSION");
  // The folder itself, never a link's target.
  int fd = ::open(user.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw HostError("APP_CONFIG_PERMISSION");
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // Only a folder that passed the owner check is changed.
  ok = ok && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!ok) throw HostError("APP_CONFIG_PERMISSION");
}

}  // namespace zarvo::desktop
