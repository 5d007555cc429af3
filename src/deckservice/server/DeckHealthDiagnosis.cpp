#include "deckservice/server/DeckHealthDiagnosis.h"

#include "platform/Json.h"

namespace dudodozo::DeckHealthDiagnosis {

DeckHealthDisposition disposition(const std::string& probeJSON) {
    auto probe = platform::parseJson(probeJSON);
    if (!probe || !probe->is_object()) return {DeckHealthDisposition::Kind::indeterminate, {}};
    const auto slides = platform::int64Member(*probe, "slides").value_or(0);
    const bool runtime = platform::boolMember(*probe, "runtime").value_or(false);
    const bool presenter = platform::boolMember(*probe, "presenter").value_or(false);
    const bool grid = platform::boolMember(*probe, "grid").value_or(false);
    if (slides != 0 && runtime && presenter && grid)
        return {DeckHealthDisposition::Kind::silent, {}};
    std::vector<std::string> faults;
    if (slides == 0) faults.push_back("no <section class=\"slide\"> elements were found");
    if (!runtime) faults.push_back("deck-runtime.js did not load, so arrows and E do nothing");
    if (!presenter) faults.push_back("presenter.js did not load, so P does nothing");
    if (!grid) faults.push_back("sorter.js did not load, so G does nothing");
    return {DeckHealthDisposition::Kind::warning, std::move(faults)};
}

}  // namespace dudodozo::DeckHealthDiagnosis
