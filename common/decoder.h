#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

// x86-64 decoder and Intel-syntax formatter, shared process-wide through `Decoder`.
class DecoderImpl {
public:
    DecoderImpl();

    // Decodes one instruction from at most `length` bytes; a failed status is negative.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands,
                                 const void* data, u64 length = 15);

    // The instruction's text, relative targets resolved against `address`.
    std::string disassembleInst(const ZydisDecodedInstruction& inst,
                                const ZydisDecodedOperand* operands, u64 address);

private:
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
};

using Decoder = Singleton<DecoderImpl>;

} // namespace Common
