/*
 * Checks how PM4 command packets are decoded from raw dwords: header fields and packet length,
 * debug markers inside Nop packets, a few packet bodies, and the names of opcodes and events. Most
 * tests lay a packet type over a plain u32 array with reinterpret_cast, so the expected values
 * depend on the exact word layout. The coloured marker test also writes, building a packet for
 * each text length and reading it back both as a colour and as a label.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/pm4_cmds.h"

namespace {

using namespace AmdGpu;

TEST(PM4Header, DecodesTypeCountOpcodeAndLength) {
    struct Case {
        u32 raw;
        u32 type;
        u32 count;
        PM4ItOpcode opcode;
        u32 words;
    };
    // The count field is the number of body dwords minus one, so a packet is count + 2 dwords
    // long: 0x3E gives 64. The wrap happens in the 14-bit body size, before the header is added:
    // 0x3FFF + 1 becomes 0, leaving 1 dword, whereas 0x3FFE gives 0x3FFF + 1 = 0x4000.
    const Case cases[] = {
        {0xC0001000, 3, 0, PM4ItOpcode::Nop, 2},
        {0xC0021000, 3, 2, PM4ItOpcode::Nop, 4},
        {0xC0016900, 3, 1, PM4ItOpcode::SetContextReg, 3},
        {0xC0027600, 3, 2, PM4ItOpcode::SetShReg, 4},
        {0xC03E1000, 3, 0x3E, PM4ItOpcode::Nop, 64},
        // The count wraps: the next dword is a new header.
        {0xFFFF1000, 3, 0x3FFF, PM4ItOpcode::Nop, 1},
        {0xFFFF6900, 3, 0x3FFF, PM4ItOpcode::SetContextReg, 1},
        {0xFFFE6900, 3, 0x3FFE, PM4ItOpcode::SetContextReg, 0x4000},
        // Type 2 fillers are one dword whatever their other bits hold.
        {0x80000000, 2, 0, static_cast<PM4ItOpcode>(0), 1},
        {0xBFFF1000, 2, 0x3FFF, PM4ItOpcode::Nop, 1},
    };
    for (const auto& c : cases) {
        const PM4Header header{c.raw};
        EXPECT_EQ(header.type(), c.type) << std::hex << c.raw;
        EXPECT_EQ(header.count(), c.count) << std::hex << c.raw;
        EXPECT_EQ(header.opcode(), c.opcode) << std::hex << c.raw;
        EXPECT_EQ(header.NumWords(), c.words) << std::hex << c.raw;
    }
    EXPECT_EQ(PM4Type3Header(PM4ItOpcode::SetContextReg, 1), 0xC0016900u);
    // Shader type and predicate are the two lowest bits, both set here and both clear when left to
    // their defaults above.
    EXPECT_EQ(PM4Type3Header(PM4ItOpcode::DispatchDirect, 4, PM4ShaderType::Compute, true),
              0xC0041503u);
    const PM4Header dispatch{0xC0041503};
    EXPECT_EQ(dispatch.shader_type(), PM4ShaderType::Compute);
    EXPECT_TRUE(dispatch.predicate());
}

TEST(PM4Nop, MarkerNeedsTwoBodyDwords) {
    using Payload = PM4CmdNop::PayloadType;
    struct Case {
        u32 header;
        u32 d1;
        std::optional<Payload> marker;
    };
    // The count is checked before d1: 0x68750002 is a marker with count 1 and nothing with count
    // 0.
    const Case cases[] = {
        {0xC0001000, 0x68750002, std::nullopt}, // count 0: never a marker
        {0xC0001000, 0x68750001, std::nullopt},
        {0xC0011000, 0x68750002, Payload::DebugMarkerPop},
        {0xC0021000, 0x6875000E, Payload::DebugColorMarkerPush},
        {0xC0011000, 0x68750776, Payload::PatchedFlip},
        {0xFFFF1000, 0x68750001, std::nullopt}, // one dword: d1 is the next packet
    };
    for (const auto& c : cases) {
        const u32 words[] = {c.header, c.d1, 0, 0};
        EXPECT_EQ(reinterpret_cast<const PM4CmdNop*>(words)->Marker(), c.marker)
            << std::hex << c.header << " " << c.d1;
    }
}

// The colour of a coloured push marker sits where the writer puts it and the walker reads it,
// outside the text and outside the label the walker takes, for every text length.
TEST(PM4Nop, ColorMarkerKeepsItsColorApartFromTheLabel) {
    // Eighty lengths run through each remainder of the divisions by 4 and 8 below many times, so
    // the rounding edges are covered.
    for (u32 length = 0; length < 80; ++length) {
        // This becomes the header count, so the packet is body + 2 dwords. For length 5 it is (17
        // >> 2) + (21 >> 3) * 2 = 4 + 4 = 8, making 10 dwords.
        const u32 body = ((length + 12) >> 2) + (((length + 16) >> 3) * 2);
        std::vector<u32> packet(body + 2, 0);
        packet[0] = PM4Type3Header(PM4ItOpcode::Nop, body);
        packet[1] = static_cast<u32>(PM4CmdNop::PayloadType::DebugColorMarkerPush);
        const std::string text(length, 'x');
        std::memcpy(&packet[2], text.c_str(), length + 1);

        auto* nop = reinterpret_cast<PM4CmdNop*>(packet.data());
        // The call takes no text length, so the colour's place must follow from the packet; the
        // header has to be written first.
        nop->SetMarkerColor(0xFF00FF80);
        ASSERT_EQ(nop->MarkerColor(), 0xFF00FF80u) << length;

        // The label is 2 bytes per count, roughly half of the body. For length 5 that is 16 bytes,
        // enough for the text and its terminator.
        const u32 label_bytes = 2 * nop->header.count();
        const std::string label(reinterpret_cast<const char*>(&packet[2]), label_bytes);
        EXPECT_EQ(label.substr(0, length + 1), std::string(text.c_str(), length + 1)) << length;
        // 0x80 is the lowest byte of the colour and cannot come from the text of x characters, so
        // finding it would mean that the label overlaps the colour.
        EXPECT_EQ(label.find('\x80'), std::string::npos) << length;
    }
}

TEST(PM4Bodies, DecodeTheWordsTheFlipPatchWrites) {
    // WRITE_DATA of one dword to memory.
    const u32 write[] = {0xC0033700, 0x00000500, 0x1000, 0x2, 7};
    const auto* data = reinterpret_cast<const PM4CmdWriteData*>(write);
    EXPECT_EQ(data->dst_sel(), 5u);
    EXPECT_EQ(data->Address(), 0x200001000ull);
    // The count of 3 covers the control word, two address words and one data word, so the number
    // of data dwords is count - 2.
    EXPECT_EQ(data->num_data(), 1u);
    EXPECT_EQ(data->data()[0], 7u);

    // EVENT_WRITE_EOP with a 32-bit write and an interrupt after it.
    const u32 eop[] = {0xC0044700, 0x28 | 0x500 | (0x3F << 12), 0xABC0, 0x22001234, 9, 0};
    const auto* event = reinterpret_cast<const PM4CmdEventWriteEop*>(eop);
    EXPECT_EQ(event->event_control.event_type(), EventType::BottomOfPipeTs);
    EXPECT_EQ(event->event_control.event_index(), EventIndex::EopReserved);
    EXPECT_EQ(event->event_control.cache_actions(), 0x3Fu);
    // The fourth dword is shared: its low 16 bits, 0x1234, are address bits 47:32, while bits 25
    // and 29 supply the interrupt and data selects checked next.
    EXPECT_EQ(event->Address(), 0x12340000ABC0ull);
    EXPECT_EQ(event->int_sel(), InterruptSelect::IrqWhenWriteConfirm);
    EXPECT_EQ(event->data_sel(), PM4CmdEventWriteEop::DataSelect::Data32Low);

    // The register offset keeps bits 15:0 only.
    const u32 uconfig[] = {0xC0017900, 0x40000258, 1};
    EXPECT_EQ(reinterpret_cast<const PM4CmdSetData*>(uconfig)->reg_offset(), 0x258u);
}

TEST(PM4Names, NameTheEnumeratorsBelow0x80) {
    EXPECT_EQ(NameOf(PM4ItOpcode::SetUconfigReg), "SetUconfigReg");
    EXPECT_EQ(NameOf(PM4ItOpcode::Nop), "Nop");
    // WriteConstRam and DrawIndexIndirectCountMulti are enumerators yet have empty names, just
    // like the bare value 0x14, so an empty name does not prove an opcode unknown.
    EXPECT_EQ(NameOf(PM4ItOpcode::WriteConstRam), "");
    EXPECT_EQ(NameOf(PM4ItOpcode::DrawIndexIndirectCountMulti), "");
    EXPECT_EQ(NameOf(static_cast<PM4ItOpcode>(0x14)), "");
    EXPECT_EQ(fmt::format("{} {} {}", EventType::PixelPipeStatDump, EventIndex::ZpassDone,
                          SourceSelect::VgtStrmoutBufferFilledSize),
              "PixelPipeStatDump ZpassDone VgtStrmoutBufferFilledSize");
    // The brackets make the empty result visible: an unnamed event prints nothing, without the
    // numeric fallback that DataFormat has.
    EXPECT_EQ(fmt::format("[{}]", static_cast<EventType>(0x09)), "[]");
}

} // namespace
