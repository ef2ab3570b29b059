#include "engine/component/pool/pool.h"
