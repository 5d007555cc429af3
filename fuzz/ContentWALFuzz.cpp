// The closed decoder of the content write-ahead record.
#include "FuzzTarget.h"
#include "platform/Crypto.h"
#include "store/history/DeckContentOperationWALV3.h"

namespace dudodozo::fuzz {
namespace {

std::string sha(const std::string& text) {
    return platform::hexEncode(platform::Sha256::digest(text));
}

DeckContentWALMutation write(const std::string& path, const std::string& bytes,
                             DeckContentWALPredecessor predecessor) {
    return DeckContentWALMutation{
        path, std::move(predecessor),
        DeckContentWALMutationAction::write(
            *DeckContentWALWriteTarget::make(platform::toBytes(bytes), std::nullopt, 0644))};
}

}  // namespace

std::vector<platform::Bytes> fuzzSeeds() {
    DeckContentOperationWALV3 r;
    r.receiptID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.root = {10, 20};
    r.selectedSource = {"deck.html", 10, 20, 10, 30, sha("old"), 0644, sha("new")};
    r.sourceMutations = {
        write("deck.html", "new", DeckContentWALPredecessor::exactly({10, 30, sha("old"), 0644})),
        write("notes/en.md", "notes", DeckContentWALPredecessor::absent(10, 40)),
    };
    r.derivedMutations = {
        write("deck-presented.html", "presented", DeckContentWALPredecessor::absent(10, 20)),
    };
    r.historySettlement = {"7c9e6679-7425-40de-944b-e07fc1f90ae7", sha("a"), sha("b")};
    r.message = "Edit slide s1";
    r.commit = true;
    std::vector<platform::Bytes> seeds;
    if (auto encoded = r.encoded()) seeds.push_back(platform::toBytes(*encoded));
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    if (auto record = DeckContentOperationWALV3::decode(fuzz::input(data, size))) {
        (void)record->encoded();
    }
    return 0;
}
