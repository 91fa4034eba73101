#pragma once

namespace VelmoraStats {

// VELMORA_FRAME_STATS whose first character is '1'.
bool ReadEnabled();

// Set while the library loads, before any exported function runs; gates the statistics counters.
inline const bool enabled = ReadEnabled();

} // namespace VelmoraStats
