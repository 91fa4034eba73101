/*
 * Stands in for the render trace by appending each reported count and anomaly to one process-wide
 * record that tests can read.
 */
#include "render_trace_fake.h"

namespace Vulkan::RenderTrace {

Seen& Trace() {
    static Seen seen;
    return seen;
}
void Count(Counter counter, u64 amount) {
    Trace().counts.emplace_back(static_cast<u32>(counter), amount);
}
void RecordAnomaly(Anomaly anomaly, const char* detail, bool capture) {
    Trace().anomalies.emplace_back(static_cast<u32>(anomaly), detail, capture);
}

} // namespace Vulkan::RenderTrace
