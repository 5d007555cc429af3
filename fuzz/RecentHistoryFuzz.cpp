// The recent slide history's journal and intent documents, accepted against a fixed deck binding.
#include "FuzzTarget.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo::fuzz {
namespace {

using Store = RecentHistoryStore;

const Store::DeckBinding& binding() {
    static const Store::DeckBinding deck{Store::deckDigest("/home/u/Decks/talk"), 66306, 1234,
                                         "deck.html"};
    return deck;
}

}  // namespace

std::vector<platform::Bytes> fuzzSeeds() {
    Store::Journal journal;
    journal.revisionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    journal.binding = binding();
    std::vector<platform::Bytes> seeds;
    if (auto text = Store::encode(journal)) seeds.push_back(platform::toBytes(*text));
    Store::Entry entry;
    entry.entryID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    entry.slideID = "s1";
    entry.beforeSectionHTML = "<section class=\"slide\" data-id=\"s1\">a</section>";
    entry.afterSectionHTML = "<section class=\"slide\" data-id=\"s1\">b</section>";
    entry.beforeDeckSHA256 = Store::deckDigest("a");
    entry.afterDeckSHA256 = Store::deckDigest("b");
    journal.undo.push_back(entry);
    if (auto text = Store::encode(journal)) seeds.push_back(platform::toBytes(*text));
    Store::Intent intent;
    intent.intentID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    intent.binding = binding();
    intent.oldDeckSHA256 = intent.sourceDeckSHA256 = intent.finalDeckSHA256 =
        Store::deckDigest("a");
    intent.old.journal = intent.source.journal = intent.final.journal = journal;
    intent.old.sha256 = intent.source.sha256 = intent.final.sha256 =
        Store::candidateDigest(journal);
    if (auto text = Store::encode(intent)) seeds.push_back(platform::toBytes(*text));
    return seeds;
}

}  // namespace dudodozo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dudodozo;
    auto bytes = fuzz::input(data, size);
    if (auto journal = fuzz::Store::acceptJournal(bytes, fuzz::binding())) {
        (void)fuzz::Store::encode(*journal);
    }
    (void)fuzz::Store::acceptIntent(bytes, fuzz::binding());
    return 0;
}
