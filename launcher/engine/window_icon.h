#pragma once

// The game window's icon: an image scaled to a square and encoded as a 32-bit BMP with alpha.

#include <string>

#include "launcher/engine/platform.h"

namespace Launcher {

// `image` scaled to width x height, aspect ratio not kept.
RgbaImage scaleImage(const RgbaImage& image, int width, int height);

// A bottom-up BMP with a version 4 header and red, green, blue and alpha masks.
std::string encodeBmp(const RgbaImage& image);

} // namespace Launcher
