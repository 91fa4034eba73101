/*
 * Fills in the values the engine's records carry: random identifiers and exit codes as hexadecimal
 * text. Both record constructors take their texts by value, move them into the members and draw a
 * fresh Uuid, so two records with equal contents still differ in id.
 */
#include "launcher/engine/records.h"

#include <cstdio>
#include <random>
#include <utility>

namespace Launcher {

Uuid Uuid::random() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    Uuid id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
        // Each 64-bit draw fills eight bytes, lowest byte first, so two draws cover all 16.
        const u64 word = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            id.bytes[i + j] = static_cast<u8>(word >> (j * 8));
        }
    }
    // Byte 6 gets 4 as its high half (the version) and byte 8 gets 10 as its top two bits (the
    // variant): 0xFF becomes 0x4F and 0xBF.
    id.bytes[6] = static_cast<u8>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<u8>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

DlcRecord::DlcRecord(std::string folderName_, std::filesystem::path folderPath_,
                     std::string title_, std::string contentId_, std::string label_,
                     std::optional<std::string> error_)
    : id(Uuid::random()), folderName(std::move(folderName_)), folderPath(std::move(folderPath_)),
      title(std::move(title_)), contentId(std::move(contentId_)), label(std::move(label_)),
      error(std::move(error_)) {}

std::string exitCodeHex(s32 exitCode) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<u32>(exitCode));
    return text;
}

CrashReportData::CrashReportData(s32 exitCode_, std::string exitHex_,
                                 std::vector<std::string> hints_,
                                 std::vector<std::string> detectedErrors_, std::string tailLines_,
                                 s32 signal_)
    : id(Uuid::random()), exitCode(exitCode_), exitHex(std::move(exitHex_)),
      hints(std::move(hints_)), detectedErrors(std::move(detectedErrors_)),
      tailLines(std::move(tailLines_)), signal(signal_) {}

} // namespace Launcher
