#pragma once

// The records the engine hands to the interface: scanned add-ons and crash data.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace Launcher {

// A random (version 4) identifier.
struct Uuid {
    std::array<u8, 16> bytes{};

    static Uuid random();
    bool operator==(const Uuid&) const = default;
};

// One add-on folder found by the add-on scan.
struct DlcRecord {
    DlcRecord(std::string folderName, std::filesystem::path folderPath, std::string title,
              std::string contentId, std::string label, std::optional<std::string> error);

    Uuid id;
    std::string folderName;
    std::filesystem::path folderPath;
    std::string title;
    std::string contentId;
    std::string label;
    // Why the add-on cannot be used; none for a usable one.
    std::optional<std::string> error;

    bool isValid() const {
        return !error.has_value();
    }
};

// "0x" and the 32-bit pattern of an exit code in upper-case hexadecimal: -1 gives 0xFFFFFFFF.
std::string exitCodeHex(s32 exitCode);

// What the crash sheet shows after an abnormal exit.
struct CrashReportData {
    CrashReportData(s32 exitCode, std::string exitHex, std::vector<std::string> hints,
                    std::vector<std::string> detectedErrors, std::string tailLines,
                    s32 signal = 0);

    Uuid id;
    // The exit status, or for a child ended by a signal the signal's number.
    s32 exitCode;
    std::string exitHex;
    std::vector<std::string> hints;
    std::vector<std::string> detectedErrors;
    std::string tailLines;
    // The signal that ended the game; 0 when it exited.
    s32 signal;
};

} // namespace Launcher
