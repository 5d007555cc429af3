#include "platform/Contract.h"

#include <cstdio>
#include <cstdlib>

namespace dudodozo::platform {

void contractBroken(std::string_view what, const std::source_location& where) {
    std::fprintf(stderr, "contract broken: %.*s (%s:%u, %s)\n", static_cast<int>(what.size()),
                 what.data(), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name());
    std::fflush(stderr);
    std::abort();
}

}  // namespace dudodozo::platform
