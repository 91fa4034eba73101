#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/switches.h"
#include "common/types.h"

namespace Vulkan::SwitchList {

// Bit i is set for every blank- or comma-separated piece of `text` that equals names[i] in any
// case; "1" or "all" set every bit. Other pieces are ignored; a null text sets nothing.
u32 Parse(const char* text, std::span<const std::string_view> names);

// `title` followed by " name" for each set bit, in the order of `names`; empty when none is set.
std::string Marker(std::string_view title, std::span<const std::string_view> names, u32 bits);

// Parses the variable and prints the marker as one line on standard output when any bit is set.
u32 ReadAndReport(Common::Switches::Name variable, std::string_view title,
                  std::span<const std::string_view> names);

} // namespace Vulkan::SwitchList
