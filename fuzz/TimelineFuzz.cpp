// The history timeline's snapshot decoder and the rebuild of a timeline from what it accepts.
#include <tuple>

#include "FuzzTarget.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "store/history/DeckHistoryTimeline.h"
#include "store/history/HistoryJson.h"

namespace dudodozo::fuzz {
namespace {

std::string digest(const std::string& seed) {
    return platform::sha256Hex(seed);
}

// deck.html going from state `from` to state `to`, manifests named after the states.
std::optional<DeckHistoryTimelineEntry> step(const std::string& id, const std::string& from,
                                             const std::string& to) {
    auto blob = [](const std::string& seed) {
        return DeckHistoryPathState::blob(
            DeckHistoryBlobReference::create(digest(seed), 10, 0644).value());
    };
    auto change = DeckHistoryPathChange::create("deck.html", blob(from), blob(to));
    if (!change) return std::nullopt;
    auto entry = DeckHistoryTimelineEntry::create(id, "i1", DeckHistoryTransactionKind::slideEdit,
                                                  std::nullopt, digest("m" + from),
                                                  digest("m" + to), {*change});
    if (!entry) return std::nullopt;
    return *entry;
}

}  // namespace

std::vector<platform::Bytes> fuzzSeeds() {
    std::vector<platform::Bytes> seeds;
    auto timeline = DeckHistoryTimeline::create(digest("ma"), 32);
    if (!timeline) return seeds;
    auto keep = [&] {
        if (auto text = platform::writeCanonicalJson(timeline->snapshot().toJSON())) {
            seeds.push_back(platform::toBytes(*text));
        }
    };
    keep();
    for (auto [id, from, to] : {std::tuple{"e1", "a", "b"}, {"e2", "b", "c"}}) {
        if (auto entry = step(id, from, to)) (void)timeline->append(*entry, false);
    }
    keep();
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    auto json = platform::parseJson(fuzz::input(data, size));
    if (!json) return 0;
    if (auto snapshot = DeckHistoryTimelineSnapshot::fromJSON(*json)) {
        (void)platform::writeCanonicalJson(snapshot->toJSON());
        (void)DeckHistoryTimeline::fromSnapshot(*snapshot);
    }
    return 0;
}
