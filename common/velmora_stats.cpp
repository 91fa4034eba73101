/*
 * Reads the switch that initialises VelmoraStats::enabled while the library loads.
 */
#include "common/switches.h"
#include "common/velmora_stats.h"

#include <cstdlib>

namespace VelmoraStats {

bool ReadEnabled() {
    return Common::Switches::Flag("VELMORA_FRAME_STATS");
}

} // namespace VelmoraStats
