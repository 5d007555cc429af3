// The web-turn admission ledger carried by a receipt row.
#include "FuzzTarget.h"
#include "platform/Json.h"
#include "store/deck/DeckWebTurnAdmission.h"

namespace dudodozo::fuzz {

std::vector<platform::Bytes> fuzzSeeds() {
    using Admission = DeckWebTurnAdmission;
    const std::string deck = Admission::rootDigest("/decks/talk");
    Admission::Envelope envelope{std::string(Admission::schema),         "66306", "1234", deck,
                                 "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "1",     "0",    {}};
    std::vector<platform::Bytes> seeds;
    for (const char* session : {"a", "b"}) {
        if (auto row = Admission::row(envelope)) {
            seeds.push_back(platform::toBytes(*platform::writeJson(*row)));
        }
        Admission::Binding binding{
            session, "turn-1", deck, std::string(64, 'a'), {{"chart.png", std::string(64, 'b')}}};
        auto next =
            Admission::applying(Admission::Mutation::issue(binding, std::nullopt), envelope);
        if (next) envelope = *next;
    }
    if (auto row = Admission::row(envelope)) {
        seeds.push_back(platform::toBytes(*platform::writeJson(*row)));
    }
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    auto row = platform::parseJson(fuzz::input(data, size));
    if (!row) return 0;
    if (auto envelope = DeckWebTurnAdmission::decode(*row)) {
        (void)DeckWebTurnAdmission::encoded(*envelope);
    }
    return 0;
}
