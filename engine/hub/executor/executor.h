// Applies a parsed configuration to the running engine in one fixed order
// under one lock, opening the tunnel's status gate step by step (suspend,
// inner, running). The core layer's only entry is ZarvoApplyConfig.
#pragma once

#include <functional>
#include <memory>

#include "engine/common/errors/errors.h"
#include "engine/config/config.h"

namespace zarvo::executor {

// Runs after the providers are loaded, before the engine turns running; an
// error stops the apply there (the status stays inner).
using BeforeRunning = std::function<Result<void>()>;

// Call from a plain thread, never from a thread of the engine runtime: the
// apply waits there for the tasks it starts (providers, the web-UI
// download).
Result<void> ZarvoApplyConfig(std::shared_ptr<const config::Config> cfg, bool force,
                              BeforeRunning beforeRunning);

// Warns when the configuration opens the proxy to addresses beyond the
// private ranges without authentication. A forced apply does it itself; a
// caller that opens the proxy ports on its own (the core) calls this.
void WarnIfOpenProxy(const config::General& general);

// The engine's last step: closes the TUN inbound and lets the enhancer
// persist its fake-IP state.
void Shutdown();

}  // namespace zarvo::executor
