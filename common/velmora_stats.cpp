#include "common/switches.h"
#include "common/velmora_stats.h"

#include <cstdlib>

namespace VelmoraStats {

bool ReadEnabled() {
    const char* value = Common::Switches::Read("VELMORA_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}

} // namespace VelmoraStats
