// DeckHealthDiagnosis: reads the small probe a loaded deck page answers (how many slides it has,
// whether the runtime, presenter and slide-sorter scripts loaded) and says whether the page is
// healthy or which of its parts failed.
//
// Pure: safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace dudodozo {

struct DeckHealthDisposition {
    enum class Kind {
        warning,        // the faults found, in `faults`
        indeterminate,  // the probe could not be read: change nothing
        silent,         // the page is healthy
    };
    Kind kind = Kind::indeterminate;
    std::vector<std::string> faults;
    bool operator==(const DeckHealthDisposition&) const = default;
};

namespace DeckHealthDiagnosis {

DeckHealthDisposition disposition(const std::string& probeJSON);

}  // namespace DeckHealthDiagnosis
}  // namespace dudodozo
