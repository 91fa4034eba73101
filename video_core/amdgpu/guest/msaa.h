#pragma once

namespace AmdGpu {

// When set at device creation, guest images that ask for several samples are made
// single-sampled everywhere. Written once, before any renderer thread starts.
inline bool no_msaa = false;

} // namespace AmdGpu
