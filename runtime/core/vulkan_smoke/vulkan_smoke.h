#pragma once

// --vulkan-only: instance and device on the first physical device, a 4096-byte buffer filled on
// the graphics queue and read back. Prints one verdict line; 0 for PASS, 1 otherwise.
int vulkan_smoke();
