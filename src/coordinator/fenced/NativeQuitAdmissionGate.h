// NativeQuitAdmissionGate: while the application drains a deck for quit, page writes are not
// admitted. The quit attempt that drains holds the gate by its generation number; a later attempt
// can take the gate only after the earlier one released it.
//
// A value owned by the application delegate; read and changed on the main thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace dudodozo {

struct NativeQuitAdmissionGate {
    std::optional<std::int64_t> drainingGeneration;

    bool allowsWrite() const { return !drainingGeneration.has_value(); }
    // Takes the gate when no generation drains; false (nothing changes) otherwise.
    bool beginDrain(std::int64_t generation) {
        if (drainingGeneration) return false;
        drainingGeneration = generation;
        return true;
    }
    // Releases the gate when that generation holds it; false (nothing changes) otherwise.
    bool cancelDrain(std::int64_t generation) {
        if (drainingGeneration != generation) return false;
        drainingGeneration.reset();
        return true;
    }
    bool ownsDrain(std::int64_t generation) const { return drainingGeneration == generation; }

    bool operator==(const NativeQuitAdmissionGate&) const = default;
};

}  // namespace dudodozo
