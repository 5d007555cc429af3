#include "platform/Error.h"

#include <cstring>

namespace dudodozo::platform {

Error Error::fromErrno(int code, const std::string& what) {
    return Error{code, what + ": " + std::strerror(code)};
}

}  // namespace dudodozo::platform
