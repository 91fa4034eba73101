#pragma once

namespace Serialization {
struct Archive;
class Writer;
class Reader;
} // namespace Serialization
