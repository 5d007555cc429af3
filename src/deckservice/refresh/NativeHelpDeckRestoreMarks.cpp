// The help deck's example marks: read from the release and checked against its file table, bound
// to one demo folder and to the current bytes of its deck.html, and written as the deck's private
// marks store in one store transaction, never over a store that exists.
#include <algorithm>

#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreMutate.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

using platform::Json;

constexpr int kAttempts = 3;

const std::set<std::string>& shippedMarksKeys() {
    static const std::set<std::string> keys{"annotation", "annotationRevision", "revision",
                                            "review", "nextMark"};
    return keys;
}

std::unexpected<Failure> marksChanged() {
    return failWith(
        Failure::source("release-owned demo marks starter-marks/corvantis.json changed"));
}

bool isLowerSHA256(const Json* value) {
    return value && value->is_string() && RuntimeRules::isSHA256Text(value->get<std::string>());
}

// The rules of the example table: a draft review, positive annotation revision, non-negative
// revision and a paint layer with strokes, a picture and the digest it was drawn on.
bool validExample(const Json& example) {
    if (!example.is_object()) return false;
    for (const auto& [key, value] : example.items())
        if (!shippedMarksKeys().contains(key)) return false;
    if (const Json* review = RuntimeRules::member(example, "review");
        review && (!review->is_string() || review->get<std::string>() != "draft")) {
        return false;
    }
    if (RuntimeRules::member(example, "annotationRevision")) {
        auto revision = platform::int64Member(example, "annotationRevision");
        if (!revision || *revision <= 0) return false;
    }
    if (RuntimeRules::member(example, "revision")) {
        auto revision = platform::int64Member(example, "revision");
        if (!revision || *revision < 0) return false;
    }
    const Json* annotation = RuntimeRules::member(example, "annotation");
    if (!annotation || !annotation->is_object()) return false;
    const Json* strokes = RuntimeRules::member(*annotation, "strokes");
    auto png = platform::stringMember(*annotation, "png");
    const Json* callouts = RuntimeRules::member(*annotation, "callouts");
    return strokes && strokes->is_array() && png && !png->empty() &&
           isLowerSHA256(RuntimeRules::member(*annotation, "baseRevision")) &&
           (!callouts || callouts->is_array());
}

// The entry as stored: exampleRevision set to the entry's annotationRevision, or removed.
Json storedEntry(const Json& entry) {
    Json out = entry;
    if (const Json* revision = RuntimeRules::member(entry, "annotationRevision"))
        out["exampleRevision"] = *revision;
    else
        out.erase("exampleRevision");
    return out;
}

int storeVersion(const Json& annotation) {
    if (RuntimeRules::member(annotation, "rasterInk")) return 3;
    if (const Json* strokes = RuntimeRules::member(annotation, "strokes")) {
        for (const auto& stroke : *strokes) {
            const Json* cuts = RuntimeRules::member(stroke, "cuts");
            if (cuts && cuts->is_array() && !cuts->empty()) return 3;
        }
    }
    const Json* callouts = RuntimeRules::member(annotation, "callouts");
    return callouts && callouts->is_array() && !callouts->empty() ? 2 : 1;
}

enum class BoundMarksWrite { written, sourceChanged, practiceSlideChanged };

FileStore::StableRootIdentity stable(const RootIdentity& deck) {
    return FileStore::StableRootIdentity{deck.device, deck.inode};
}

HelpResult<BoundMarksWrite> boundShippedMarks(const Json& entry, const RootIdentity& deck,
                                              const std::optional<platform::Bytes>& practice,
                                              const std::optional<std::string>& expectedSHA256) {
    const auto unreadable = [] {
        return failWith(
            Failure::destination("the demo's deck.html could not be read for its example marks"));
    };
    auto before = FileStore::captureWritePrecondition(deck.path, "deck.html", stable(deck), false);
    if (!before || before->kind != FileStore::WritePrecondition::Kind::exact) return unreadable();
    auto root =
        openRoot(deck, Failure::destination("the managed help deck is not one real directory"));
    if (!root) return std::unexpected(root.error());
    auto source = readHeld(root->get(), "deck.html", kMemberLimit);
    root->reset();
    if (!source) return unreadable();
    const std::string sourceSHA = platform::sha256Hex(*source);
    if (sourceSHA != before->sha256) return BoundMarksWrite::sourceChanged;
    if (expectedSHA256 && *expectedSHA256 != before->sha256) {
        return failWith(Failure::transaction(
            "the restored deck changed before its example marks were written"));
    }
    if (practice) {
        auto slide = practiceSlide(*source);
        if (!slide || *slide != *practice) return BoundMarksWrite::practiceSlideChanged;
    }
    auto text = marksStoreText(entry, deck, sourceSHA);
    if (!text) return failWith(Failure::source("the demo's example marks could not be prepared"));

    const std::string store(shippedMarksStore);
    auto outcome = FileStore::mutate({
        .deckPath = deck.path,
        .mutations = {{store, FileStore::FileMutation::write(platform::toBytes(*text))}},
        .message = std::string(shippedMarksMessage),
        .commit = false,
        .preconditions = {{store, FileStore::WritePrecondition::absent()}, {"deck.html", *before}},
        .expectedRoot = stable(deck),
    });
    if (outcome.source == FileStore::SourceState::saved && !outcome.error)
        return BoundMarksWrite::written;
    auto after = FileStore::captureWritePrecondition(deck.path, "deck.html", stable(deck), false);
    if (!after || *after != *before) return BoundMarksWrite::sourceChanged;
    return failWith(Failure::transaction("the demo's example marks were not written: " +
                                         outcome.error.value_or("refused")));
}

// Captures the kit root, opens it and reads the release record's file table.
struct KitRelease {
    platform::fs::UniqueFd kit;
    Json files;
};

HelpResult<KitRelease> openRelease(const std::string& kitRoot,
                                   const std::optional<std::string>& expectedSHA256) {
    const Failure notKit = Failure::source("the selected kit is not one real directory");
    auto identity = captureRoot(kitRoot, notKit);
    if (!identity) return std::unexpected(identity.error());
    auto kit = openRoot(*identity, notKit);
    if (!kit) return std::unexpected(kit.error());
    auto record = readReleaseMember(kit->get(), "dudodozo-release.json", std::nullopt, false);
    if (!record) return std::unexpected(record.error());
    const auto mismatch = [] {
        return failWith(
            Failure::source("dudodozo-release.json does not match the selected release authority"));
    };
    if (expectedSHA256 && platform::sha256Hex(record->bytes) != *expectedSHA256) return mismatch();
    auto json = platform::parseJson(record->bytes);
    const Json* runtime = json ? RuntimeRules::member(*json, "runtimeManifest") : nullptr;
    const Json* files = runtime ? RuntimeRules::member(*runtime, "files") : nullptr;
    if (!files || !files->is_object()) return mismatch();
    return KitRelease{std::move(*kit), *files};
}

// The retry loop of every marks write.
HelpResult<ShippedMarksOutcome> writeWithRetries(const Json& entry, const RootIdentity& deck,
                                                 const std::optional<platform::Bytes>& practice,
                                                 const std::optional<std::string>& expectedSHA256,
                                                 bool* practiceChanged) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto store = FileStore::captureWritePrecondition(deck.path, std::string(shippedMarksStore),
                                                         stable(deck), true);
        if (!store) {
            return failWith(Failure::destination("the demo's marks store could not be checked"));
        }
        if (store->kind != FileStore::WritePrecondition::Kind::absent)
            return ShippedMarksOutcome::present;
        auto bound = boundShippedMarks(entry, deck, practice, expectedSHA256);
        if (!bound) return std::unexpected(bound.error());
        if (*bound == BoundMarksWrite::written) return ShippedMarksOutcome::written;
        if (*bound == BoundMarksWrite::practiceSlideChanged) {
            if (practiceChanged) *practiceChanged = true;
            return ShippedMarksOutcome::notShipped;
        }
    }
    return failWith(Failure::transaction(
        "the demo's example marks were not written: its deck.html kept changing"));
}

// "device:inode" of a demo folder.
std::string onceKey(const RootIdentity& deck) {
    return std::to_string(deck.device) + ":" + std::to_string(deck.inode);
}

std::vector<std::string> onceList(platform::UserDefaults& defaults) {
    std::vector<std::string> out;
    auto value = defaults.getJson(std::string(shippedMarksOnceKey));
    if (!value) return out;
    if (value->is_string()) return {value->get<std::string>()};
    if (!value->is_array()) return out;
    for (const auto& item : *value) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

HelpResult<ShippedMarksOnceOutcome> shippedMarksOnce(const std::string& kitRoot,
                                                     const RootIdentity& deck) {
    auto release = openRelease(kitRoot, std::nullopt);
    if (!release) return std::unexpected(release.error());
    auto entry = shippedMarksEntry(release->kit.get(), release->files);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return ShippedMarksOnceOutcome::notShipped;
    auto starter = readReleaseMember(release->kit.get(), "starter/deck.html", std::nullopt, false);
    if (!starter) return std::unexpected(starter.error());
    const Json* starterEntry = RuntimeRules::member(release->files, "starter/deck.html");
    auto starterSHA = starterEntry ? platform::stringMember(*starterEntry, "sha256") : std::nullopt;
    if (!starterSHA || *starterSHA != platform::sha256Hex(starter->bytes))
        return failWith(Failure::source("release-owned demo starter/deck.html changed"));
    release->kit.reset();

    auto root = openRoot(deck, Failure::destination("the demo is not one real directory"));
    if (!root) return std::unexpected(root.error());
    auto demoSource = readHeld(root->get(), "deck.html", kMemberLimit);
    root->reset();
    auto shipped = practiceSlide(starter->bytes);
    auto demo = demoSource ? practiceSlide(*demoSource) : std::nullopt;
    if (!shipped || !demo || *demo != *shipped) return ShippedMarksOnceOutcome::slideDiffers;

    bool practiceChanged = false;
    auto written = writeWithRetries(**entry, deck, shipped, std::nullopt, &practiceChanged);
    if (!written) return std::unexpected(written.error());
    if (practiceChanged) return ShippedMarksOnceOutcome::slideDiffers;
    return *written == ShippedMarksOutcome::written ? ShippedMarksOnceOutcome::written
                                                    : ShippedMarksOnceOutcome::present;
}

}  // namespace

HelpResult<std::optional<Json>> shippedMarksEntry(int kitFD, const Json& releaseFiles) {
    const std::string path(shippedMarksSource);
    const Json* fileEntry = RuntimeRules::member(releaseFiles, path);
    if (!fileEntry || !fileEntry->is_object()) return std::optional<Json>();
    auto member = readReleaseMember(kitFD, path, std::nullopt, false);
    if (!member) return std::unexpected(member.error());
    auto sha = platform::stringMember(*fileEntry, "sha256");
    auto mode = RuntimeRules::jsonInteger(RuntimeRules::member(*fileEntry, "mode"));
    if (!sha || *sha != platform::sha256Hex(member->bytes) || !mode ||
        *mode != static_cast<std::int64_t>(member->permissions)) {
        return marksChanged();
    }
    auto example = platform::parseJson(member->bytes);
    if (!example || !validExample(*example)) return marksChanged();
    (*example)["highlights"] = Json::array();
    return std::optional<Json>(std::move(*example));
}

std::optional<std::string> marksStoreText(const Json& entry, const RootIdentity& deck,
                                          const std::string& sourceSHA256) {
    Json slide = storedEntry(entry);
    if (!slide.contains("annotation") || !slide["annotation"].is_object()) return std::nullopt;
    slide["annotation"]["baseRevision"] = sourceSHA256;
    Json store = {{"version", storeVersion(slide["annotation"])},
                  {"rootDevice", std::to_string(deck.device)},
                  {"rootInode", std::to_string(deck.inode)},
                  {"slides", {{std::string(shippedMarksSlide), slide}}}};
    auto text = platform::writeCanonicalJson(store);
    if (!text || text->size() > kMarksStoreLimit) return std::nullopt;
    return *text;
}

HelpResult<ShippedMarksOutcome> writeShippedMarks(
    const Json& entry, const RootIdentity& deck, const std::optional<platform::Bytes>& practice,
    const std::optional<std::string>& expectedSourceSHA256) {
    return writeWithRetries(entry, deck, practice, expectedSourceSHA256, nullptr);
}

std::optional<platform::Bytes> practiceSlide(platform::ByteView deckSource) {
    const std::string text = platform::toString(deckSource);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    static const auto openings = platform::Regex::compile(
        R"((?is)<!--.*?(?:-->|\z)|<(script|style|textarea|title|template)\b[^>]*>.*?(?:</\1\s*>|\z)|(<section\b(?:[^>"']|"[^"]*"|'[^']*')*>))");
    static const auto practiceID = platform::Regex::compile(
        R"((?i:\sdata-id)\s*=\s*(?:"practice-draft"|'practice-draft'|practice-draft(?=[\s>/])))");
    if (!openings || !practiceID) return std::nullopt;
    auto matches = openings->allMatches(text);
    if (!matches) return std::nullopt;
    std::optional<platform::TextRange> tag;
    for (const auto& match : *matches) {
        auto opening = match.group(2);
        if (!opening) continue;
        auto found = practiceID->firstMatch(text.substr(opening->offset, opening->length));
        if (!found) return std::nullopt;
        if (!*found) continue;
        if (tag) return std::nullopt;  // a second practice slide: ambiguous
        tag = opening;
    }
    if (!tag) return std::nullopt;
    const std::size_t close = text.find("</section>", tag->end());
    if (close == std::string::npos) return std::nullopt;
    std::string slide = text.substr(tag->offset, close + 10 - tag->offset);

    // The shipped footer carries the slide's page number, which moves with the slides around it.
    const std::string footer = "(<div class=\"foot\"><span>" +
                               platform::Regex::escapedPattern(shippedFooterLabel) +
                               "</span><span>)([0-9]+)(</span></div>\\s*</section>)\\z";
    auto footerPattern = platform::Regex::compile(footer);
    if (!footerPattern) return std::nullopt;
    auto page = footerPattern->firstMatch(slide);
    if (page && *page) {
        auto digits = (*page)->group(2);
        slide.replace(digits->offset, digits->length, "0");
    }
    return platform::toBytes(slide);
}

bool isShippedMarks(platform::ByteView storeBytes, const Json& entry, const RootIdentity& deck) {
    auto store = platform::parseJson(storeBytes);
    if (!store || !store->is_object()) return false;
    static const std::set<std::string> keys{"version", "rootDevice", "rootInode", "slides"};
    for (const auto& [key, value] : store->items())
        if (!keys.contains(key)) return false;
    if (!boundTo(*store, deck)) return false;
    const Json* slides = RuntimeRules::member(*store, "slides");
    if (!slides || !slides->is_object() || slides->size() != 1) return false;
    const Json* slide = RuntimeRules::member(*slides, shippedMarksSlide);
    if (!slide || !slide->is_object()) return false;
    return *slide == storedEntry(entry);
}

HelpResult<ShippedMarksOutcome> installShippedMarks(
    const std::string& kitRoot, const std::string& deckRoot,
    const std::optional<std::string>& expectedReleaseManifestSHA256) {
    auto release = openRelease(kitRoot, expectedReleaseManifestSHA256);
    if (!release) return std::unexpected(release.error());
    auto entry = shippedMarksEntry(release->kit.get(), release->files);
    release->kit.reset();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return ShippedMarksOutcome::notShipped;
    auto deck = captureRoot(deckRoot, Failure::destination("the demo is not one real directory"));
    if (!deck) return std::unexpected(deck.error());
    return writeWithRetries(**entry, *deck, std::nullopt, std::nullopt, nullptr);
}

HelpResult<ShippedMarksOnceOutcome> installShippedMarksOnce(const std::string& kitRoot,
                                                            const std::string& deckRoot,
                                                            platform::UserDefaults& defaults) {
    auto deck = captureRoot(deckRoot, Failure::destination("the demo is not one real directory"));
    if (!deck) return std::unexpected(deck.error());
    const std::string key = onceKey(*deck);
    std::vector<std::string> seen = onceList(defaults);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
        return ShippedMarksOnceOutcome::lookedAtBefore;
    auto outcome = shippedMarksOnce(kitRoot, *deck);
    if (!outcome) return outcome;
    seen.push_back(key);
    if (seen.size() > 64) seen.erase(seen.begin(), seen.end() - 64);
    // A list that cannot be stored only means the demo is looked at again next time.
    (void)defaults.setJson(std::string(shippedMarksOnceKey), Json(seen));
    return outcome;
}

}  // namespace dudodozo::NativeHelpDeckRestore
