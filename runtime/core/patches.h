#pragma once

// The patch file ("Q7PATCH2": byte writes at image offsets, with pointer rebasing and code
// caves) and the byte-signature finder that the game hooks use.

#include "common/types.h"
#include "runtime/core/boot_image.h"

struct VelmoraSignature {
    const char* pattern; // "55 48 ?? e5": lower-case byte tokens or "??"
    u32 site_offset;
};

// Applies the file to the image or fails the loader; a code cave grows the segment list.
void apply_patches(const char* path, BootSegment** segments, u64* segment_count, u8* image,
                   u64 image_size, const BootRelocation* relocations, u64 relocation_count,
                   u64 page_size);

extern "C" {
// Image offset of the signature's site, or all bits set when the pattern is malformed, absent
// or found more than once.
u64 velmoraport_signature_find(const u8* image, u64 image_size, const VelmoraSignature* signature);
}
