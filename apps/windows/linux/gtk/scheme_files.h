// Files of an installed folder served to a view under a private scheme:
// the path's parts below the one expected host (no "." or "..", no encoded
// separator), opened one component at a time without following links.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::desktophost {

std::optional<std::vector<std::string>> SchemePathParts(const char* uri, const char* expected_host);
int OpenBelow(int root_fd, const std::vector<std::string>& parts);
const char* MimeFor(const std::filesystem::path& p);
void FailRequest(WebKitURISchemeRequest* request, const char* message);
void FinishWithFd(WebKitURISchemeRequest* request, int fd, gint64 size, const char* mime);

}  // namespace zarvo::desktophost
