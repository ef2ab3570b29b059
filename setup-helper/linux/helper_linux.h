// The Linux form's `--ui`, over the desktop host's instance lock and socket
// (apps/windows/instance).
#pragma once

#include "apps/windows/instance/client_linux.h"
#include "setup-helper/setup_helper.h"

namespace zarvo::setuphelper {

// Asks the host behind the socket at `paths` to quit: a free (or missing)
// lock is 0; a socket of another user is denied (5); the server must be an
// executable named `request.image_name` of this user, gets the quit frame
// and has `request.exit_wait_ms` to end (0, else 2). A held lock without
// such a server within `request.search_ms` is 2. There is one lock per
// user, so two hosts (4) cannot qualify.
int RequestUiCloseAt(const instance::InstancePaths& paths, const UiCloseRequest& request);

}  // namespace zarvo::setuphelper
