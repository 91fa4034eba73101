#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/guest/pixel_format.h"

namespace Shader::IR {

// Conversions the guest's number formats need beyond what a host format does. Integer results
// travel as their bit patterns in F32 values.
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conv);
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conv);
Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conv);
Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conv);

// 11_11_10 (fields of 10, 11, 11 bits from bit 0) and 10_10_10_2 (2, 10, 10, 10) hold their
// fields in the reverse order of the 10_11_11 and 2_10_10_10 layouts a host unpack or format
// reads; these move a word between the two. Other formats pass unchanged.
U32 GuestToHostFields(IREmitter& ir, const U32& word, AmdGpu::DataFormat format);
U32 HostToGuestFields(IREmitter& ir, const U32& word, AmdGpu::DataFormat format);

F32 ApplyGammaToLinear(IREmitter& ir, const F32& value);
F32 ApplyLinearToGamma(IREmitter& ir, const F32& value);
// sRGB decoding of the colour components of an F32x4; alpha stays.
Value ApplyForceDegamma(IREmitter& ir, const Value& value);

} // namespace Shader::IR
