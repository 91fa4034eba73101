/*
 * Checks the buffer helpers that need no device: names and memory usage for each memory type, the
 * parsing of the stream placement setting, the rounding of regions to atoms and the choice of a
 * memory type index. They are pure functions, so the cases are independent and may be reordered or
 * extended freely.
 */
#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"

namespace {

using VideoCore::MemoryType;
using VideoCore::StreamPlacement;
using Vulkan::MemoryUsage;

TEST(Buffer, TypeNamesAndStreamPlacement) {
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::DeviceLocal), "DeviceLocal");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::HostUncached), "HostUncached");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::HostCached), "HostCached");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Stream), "Stream");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Sparse), "Sparse");
    EXPECT_EQ(VideoCore::BufferTypeName(static_cast<MemoryType>(5)), "Invalid");

    // Matching is exact and case-sensitive: "Device" and "hostx" are not recognised. Whatever is
    // not recognised falls back to Cached, the same as an unset value.
    const struct {
        const char* value;
        StreamPlacement placement;
    } cases[] = {
        {nullptr, StreamPlacement::Cached}, {"cached", StreamPlacement::Cached},
        {"Cached", StreamPlacement::Cached}, {"fast", StreamPlacement::Cached},
        {"device", StreamPlacement::Device}, {"host", StreamPlacement::Host},
        {"Device", StreamPlacement::Cached}, {"hostx", StreamPlacement::Cached},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoCore::StreamPlacementFrom(c.value), c.placement)
            << (c.value ? c.value : "(unset)");
    }

    // Placement matters for Stream alone. HostCached keeps Download even when Device is asked for,
    // whereas Stream turns into Stream, Upload or Download according to the placement.
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::DeviceLocal, StreamPlacement::Cached),
              MemoryUsage::DeviceLocal);
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::HostUncached, StreamPlacement::Cached),
              MemoryUsage::Upload);
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::HostCached, StreamPlacement::Device),
              MemoryUsage::Download);
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::Stream, StreamPlacement::Device),
              MemoryUsage::Stream);
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::Stream, StreamPlacement::Host),
              MemoryUsage::Upload);
    EXPECT_EQ(VideoCore::MemoryUsageFor(MemoryType::Stream, StreamPlacement::Cached),
              MemoryUsage::Download);
}

// The size is rounded up to whole atoms and the alignment becomes a common multiple of the
// requested one and the atom, so two regions never share an atom. An alignment of 0 counts as no
// request and gives the atom itself.
TEST(Buffer, NonCoherentRegionsTakeWholeAtoms) {
    using VideoCore::StreamBuffer;
    EXPECT_EQ(StreamBuffer::AtomRounded(100, 16, 64), std::make_pair(u64{128}, u64{64}));
    EXPECT_EQ(StreamBuffer::AtomRounded(100, 0, 64), std::make_pair(u64{128}, u64{64}));
    EXPECT_EQ(StreamBuffer::AtomRounded(128, 256, 64), std::make_pair(u64{128}, u64{256}));
    // 48 is no divisor of 64, so taking the larger of the two would break the requested alignment;
    // 192 is the smallest multiple of both.
    EXPECT_EQ(StreamBuffer::AtomRounded(1, 48, 64), std::make_pair(u64{64}, u64{192}));
}

// Bit i of the mask permits type i. A type matches when it has all the wanted flags; extra flags
// do not rule it out, which is why type 1 serves a plain eHostVisible request.
TEST(Buffer, FindMemoryTypeTakesTheLowestMatchingIndex) {
    using MP = vk::MemoryPropertyFlagBits;
    vk::PhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = 3;
    props.memoryTypes[0].propertyFlags = MP::eDeviceLocal;
    props.memoryTypes[1].propertyFlags = MP::eHostVisible | MP::eHostCoherent;
    props.memoryTypes[2].propertyFlags = MP::eHostVisible | MP::eHostCoherent | MP::eHostCached;
    EXPECT_EQ(VideoCore::FindMemoryType(props, MP::eHostVisible, 0b111), 1u);
    EXPECT_EQ(VideoCore::FindMemoryType(props, MP::eHostVisible, 0b101), 2u);
    EXPECT_EQ(VideoCore::FindMemoryType(props, MP::eHostCached, 0b111), 2u);
    // With no flags wanted the mask alone decides, and bit 0 is clear.
    EXPECT_EQ(VideoCore::FindMemoryType(props, {}, 0b110), 1u);
    EXPECT_EQ(VideoCore::FindMemoryType(props, MP::eLazilyAllocated, 0b111), std::nullopt);
    // Type 0 has the flag but is masked out, so the result is empty rather than a type that lacks
    // the flag.
    EXPECT_EQ(VideoCore::FindMemoryType(props, MP::eDeviceLocal, 0b110), std::nullopt);
}

} // namespace
