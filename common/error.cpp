#include "common/error.h"

#include <cerrno>

// The XSI form, which reports unknown numbers as a failure; C++ builds see only the GNU form.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen);

namespace Common {

std::string NativeErrorToString(int e) {
    char buffer[255];
    if (__xpg_strerror_r(e, buffer, sizeof(buffer)) != 0) {
        return "(strerror_r failed to format error)";
    }
    return std::string{buffer};
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
