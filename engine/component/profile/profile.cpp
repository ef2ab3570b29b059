#include "engine/component/profile/profile.h"
