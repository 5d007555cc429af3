#include "store/source/CoordinatorResponse.h"

namespace dudodozo {

std::string CoordinatorResponse::json() const {
    if (!body.is_object()) return std::string(fallbackJSON);
    auto text = platform::writeJson(body);
    return text ? std::move(*text) : std::string(fallbackJSON);
}

}  // namespace dudodozo
