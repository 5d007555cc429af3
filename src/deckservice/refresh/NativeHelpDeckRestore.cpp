#include "deckservice/refresh/NativeHelpDeckRestore.h"

namespace dudodozo {

std::optional<NativeHelpDeckRestore::Failure> NativeHelpDeckRestore::installShippedMarks(
    const std::string& /*kitRoot*/, const std::string& /*deckRoot*/) {
    return Failure{"example-marks-unavailable"};
}

}  // namespace dudodozo
