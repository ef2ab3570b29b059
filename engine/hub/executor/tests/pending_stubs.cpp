// Stand-ins, for this test binary only, for configuration functions whose
// definitions are still being written in the configuration package. Weak:
// once the package defines them, its definitions are the ones linked.
#include "engine/config/config.h"

namespace zarvo::config {

[[gnu::weak]] void updateGeneral(const General&, bool) {}

}  // namespace zarvo::config
