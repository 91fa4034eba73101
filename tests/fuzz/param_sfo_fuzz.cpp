// The launcher's param.sfo reader: the parser over the bytes, and the add-on scan over a folder
// whose one add-on holds them.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "launcher/engine/sfo_parser.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// dlc/addon/sce_sys/param.sfo leads to the input file.
std::filesystem::path AddonFolder(const char* input) {
    char name[] = "/tmp/param_sfo_fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::abort();
    }
    const std::filesystem::path dlc = std::filesystem::path{name} / "dlc";
    std::filesystem::create_directories(dlc / "addon" / "sce_sys");
    std::filesystem::create_symlink(input, dlc / "addon" / "sce_sys" / "param.sfo");
    return dlc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static fuzz::InputFile input;
    static const std::filesystem::path dlc = AddonFolder(input.Hold(data, 0));
    const auto parsed = Launcher::SfoParser::parse({data, size});
    if (const auto* values = std::get_if<Launcher::SfoValues>(&parsed)) {
        for (const auto& [key, value] : *values) {
            if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
                std::abort();
            }
        }
    }
    input.Hold(data, size);
    const auto records = Launcher::SfoParser::scanDlcDirectory(dlc);
    if (records.size() != 1 || (records[0].isValid() && records[0].label.size() != 16)) {
        std::abort();
    }
    return 0;
}
