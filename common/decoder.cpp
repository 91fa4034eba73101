/*
 * Decodes x86-64 machine code with Zydis and formats it as Intel-syntax text. The instruction and
 * operands that decodeInstruction fills in are what disassembleInst takes.
 */
#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&m_decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& inst,
                                          ZydisDecodedOperand* operands, const void* data,
                                          u64 length) {
    return ZydisDecoderDecodeFull(&m_decoder, data, length, &inst, operands);
}

std::string DecoderImpl::disassembleInst(const ZydisDecodedInstruction& inst,
                                         const ZydisDecodedOperand* operands, u64 address) {
    char buffer[256]{};
    // Hidden operands are left out by the visible count; the address lets relative targets print
    // as absolute ones.
    ZydisFormatterFormatInstruction(&m_formatter, &inst, operands, inst.operand_count_visible,
                                    buffer, sizeof(buffer), address, ZYAN_NULL);
    return buffer;
}

} // namespace Common
