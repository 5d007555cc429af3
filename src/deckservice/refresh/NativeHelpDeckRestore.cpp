// The help deck restore: the release's starter files, its two help-deck documents and the derived
// outputs computed from them written as one store transaction under exact preconditions, after
// the folder was cleared into a recovery folder; the example marks written after it landed.
#include "deckservice/refresh/NativeHelpDeckRestore.h"

#include <algorithm>

#include "deckservice/refresh/NativeHelpDeckRestoreInternal.h"
#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreMutate.h"

namespace dudodozo::NativeHelpDeckRestore {
namespace {

using platform::Bytes;
using platform::Json;

constexpr std::size_t kInventoryLimit = 4096;
constexpr std::size_t kPieceLimit = 4;
constexpr std::size_t kPieceBytesLimit = 256;

const std::vector<std::pair<std::string, std::string>>& helpDeckDocuments() {
    static const std::vector<std::pair<std::string, std::string>> documents{
        {"profile-docs/mac/AGENTS.md", "AGENTS.md"}, {"DESIGN.md", "DESIGN.md"}};
    return documents;
}

std::unexpected<Failure> unsupportedInventory() {
    return failWith(
        Failure::source("the selected release's help-deck inventory is incomplete or unsupported"));
}

std::vector<std::string> splitKeepingEmpty(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        out.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// The release entry of path matches the bytes and permission bits read.
bool matchesRelease(const Json& files, const std::string& path, const ReleaseMember& member) {
    const Json* entry = RuntimeRules::member(files, path);
    if (!entry || !entry->is_object()) return false;
    auto sha = platform::stringMember(*entry, "sha256");
    auto mode = RuntimeRules::jsonInteger(RuntimeRules::member(*entry, "mode"));
    return sha && *sha == platform::sha256Hex(member.bytes) && mode &&
           *mode == static_cast<std::int64_t>(member.permissions);
}

HelpResult<NativeDeckRegistrySnapshot> registrySnapshot(const std::string& registryPath,
                                                        const std::string& prefix) {
    auto snapshot = NativeDeckRegistry(registryPath).snapshot();
    if (!snapshot) return failWith(Failure::destination(prefix + snapshot.error().description()));
    return std::move(*snapshot);
}

bool starterStillNames(const NativeDeckRegistrySnapshot& snapshot,
                       const NativeDeckRegistrySnapshot& expected, const RootIdentity& deck) {
    const NativeDeckRegistryEntry* entry = snapshot.entry(std::string(starterSlug));
    return snapshot == expected && entry && entry->canonicalRoot == deck.path;
}

std::set<std::string> parentsOf(const std::map<std::string, Bytes>& writes) {
    std::set<std::string> out;
    for (const auto& [path, bytes] : writes)
        for (const auto& parent : parentDirectories(path))
            out.insert(parent);
    return out;
}

}  // namespace

HelpResult<std::vector<std::string>> declaredInventory(const Json& files) {
    std::vector<std::string> names;
    if (!files.is_object()) return unsupportedInventory();
    for (const auto& [key, value] : files.items()) {
        if (!key.starts_with("starter/")) continue;
        const std::string name = key.substr(8);
        auto pieces = splitKeepingEmpty(name);
        if (pieces.size() > kPieceLimit) return unsupportedInventory();
        for (const auto& piece : pieces) {
            if (piece.empty() || piece == "." || piece == ".." || piece.front() == '.' ||
                piece.size() >= kPieceBytesLimit ||
                piece.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
                return unsupportedInventory();
            }
        }
        if (!safeRelativePath(name) || name == "deck-presented.html" || name == "AGENTS.md" ||
            name == "DESIGN.md" ||
            (name.find('/') == std::string::npos && name.starts_with("notes-") &&
             name.ends_with(".js"))) {
            return unsupportedInventory();
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (!std::binary_search(names.begin(), names.end(), "deck.html") ||
        names.size() > kInventoryLimit) {
        return unsupportedInventory();
    }
    for (const auto& name : names)
        for (const auto& parent : parentDirectories(name))
            if (std::binary_search(names.begin(), names.end(), parent))
                return unsupportedInventory();
    return names;
}

HelpResult<std::set<std::string>> plannedDerivedPaths(const std::map<std::string, Bytes>& bundled,
                                                      const std::optional<Bytes>& languageTable) {
    std::set<std::string> planned{"deck-presented.html"};
    std::set<std::string> notes;
    if (languageTable) {
        auto table = platform::parseJson(*languageTable);
        if (!table || !table->is_object()) {
            return failWith(Failure::source(
                "release-owned native derivation input template/deck-langs.json is invalid"));
        }
        for (const auto& [key, value] : table->items()) {
            if (key.starts_with("_") || !value.is_object()) continue;
            auto file = platform::stringMember(value, "file");
            if (file && bundled.contains(*file)) notes.insert("notes-" + key + ".js");
        }
    } else {
        for (const auto& [name, bytes] : bundled) {
            if (name.find('/') != std::string::npos || !name.starts_with("presenter-notes-") ||
                !name.ends_with(".md"))
                continue;
            std::string middle = name.substr(16, name.size() - 16 - 3);
            if (middle.empty()) continue;
            for (auto& c : middle)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            notes.insert("notes-" + middle + ".js");
        }
    }
    for (const auto& path : notes) {
        if (!safeLeaf(path) || bundled.contains(path)) return unsupportedInventory();
        planned.insert(path);
    }
    return planned;
}

std::set<std::string> runtimeMembers(const Json& files) {
    std::set<std::string> out;
    if (!files.is_object()) return out;
    for (const auto& [key, value] : files.items()) {
        if (!key.starts_with("template/")) continue;
        const std::string rest = key.substr(9);
        if (safeRelativePath(rest) && NativeRuntimeVerifier::includesNativeTemplateMember(rest))
            out.insert(rest);
    }
    return out;
}

HelpResult<NativeHelpDeckRestoreProof> restore(const RestoreRequest& request) {
    // 1. The deck and the kit, by identity.
    auto deck = captureRoot(
        request.deckRoot, Failure::destination("the managed help deck is not one real directory"));
    if (!deck) return std::unexpected(deck.error());
    const Failure notKit = Failure::source("the selected kit is not one real directory");
    auto kitIdentity = captureRoot(request.kitRoot, notKit);
    if (!kitIdentity) return std::unexpected(kitIdentity.error());
    auto kit = openRoot(*kitIdentity, notKit);
    if (!kit) return std::unexpected(kit.error());

    // 2, 3. The registry still binds "starter" to this folder, which still selects deck.html.
    auto registry =
        registrySnapshot(request.registryPath, "the strict starter registry cannot be verified: ");
    if (!registry) return std::unexpected(registry.error());
    if (!starterStillNames(*registry, request.expectedRegistrySnapshot, *deck)) {
        return failWith(
            Failure::destination("the strict starter registry authority changed before restore"));
    }
    auto source = DeckSourceSnapshot::capture(deck->path);
    if (!source) {
        return failWith(Failure::destination("the managed help-deck source cannot be verified: " +
                                             source.error().description()));
    }
    if (source->name != "deck.html" || source->rootDevice != deck->device ||
        source->rootInode != deck->inode) {
        return failWith(
            Failure::destination("the managed help deck no longer selects exact deck.html source"));
    }

    // 4-8. The release: its record, derivation inputs, documents, example marks and starter.
    auto recordMember = readReleaseMember(kit->get(), "dudodozo-release.json", std::nullopt, false);
    if (!recordMember) return std::unexpected(recordMember.error());
    auto record = platform::parseJson(recordMember->bytes);
    const Json* runtime = record ? RuntimeRules::member(*record, "runtimeManifest") : nullptr;
    const Json* filesPointer = runtime ? RuntimeRules::member(*runtime, "files") : nullptr;
    if (platform::sha256Hex(recordMember->bytes) != request.expectedReleaseManifestSHA256 ||
        !filesPointer || !filesPointer->is_object()) {
        return failWith(
            Failure::source("dudodozo-release.json does not match the selected release authority"));
    }
    const Json files = *filesPointer;

    std::map<std::string, Bytes> releaseInputs;
    for (const auto& path : request.requiredDerivedKitPaths) {
        auto member = readReleaseMember(kit->get(), path, std::nullopt, false);
        if (!member) return std::unexpected(member.error());
        if (!matchesRelease(files, path, *member)) {
            return failWith(
                Failure::source("release-owned native derivation input " + path + " changed"));
        }
        releaseInputs[path] = std::move(member->bytes);
    }
    std::map<std::string, Bytes> documents;
    for (const auto& [kitPath, deckPath] : helpDeckDocuments()) {
        auto member = readReleaseMember(kit->get(), kitPath, std::nullopt, false);
        if (!member) return std::unexpected(member.error());
        if (!matchesRelease(files, kitPath, *member)) {
            return failWith(
                Failure::source("release-owned help-deck document " + kitPath + " changed"));
        }
        documents[deckPath] = std::move(member->bytes);
    }
    auto shippedMarks = shippedMarksEntry(kit->get(), files);
    if (!shippedMarks) return std::unexpected(shippedMarks.error());
    auto inventory = declaredInventory(files);
    if (!inventory) return std::unexpected(inventory.error());
    const auto tooLarge = [] {
        return failWith(Failure::source("the bundled help-deck inventory exceeds its size bound"));
    };
    std::size_t total = 0;
    for (const auto& [path, bytes] : documents)
        total += bytes.size();
    if (total > kTotalLimit) return tooLarge();
    std::map<std::string, Bytes> starter;
    for (const auto& name : *inventory) {
        auto member = readReleaseMember(kit->get(), "starter/" + name, name, true);
        if (!member) return std::unexpected(member.error());
        total += member->bytes.size();
        if (total > kTotalLimit) return tooLarge();
        if (!matchesRelease(files, "starter/" + name, *member)) {
            return failWith(
                Failure::source("bundled help-deck member " + name + " fails release validation"));
        }
        starter[name] = std::move(member->bytes);
    }
    kit->reset();

    // 9, 10. The paths the plan may and must hold, and what each must be now.
    auto languages = releaseInputs.find("template/deck-langs.json");
    auto planned = plannedDerivedPaths(starter, languages == releaseInputs.end()
                                                    ? std::nullopt
                                                    : std::optional<Bytes>(languages->second));
    if (!planned) return std::unexpected(planned.error());
    std::set<std::string> required = *planned;
    required.insert("deck.html");
    std::set<std::string> permitted = required;
    for (const auto& [name, bytes] : starter)
        permitted.insert(name);
    std::set<std::string> exact = permitted;
    for (const auto& [path, bytes] : documents)
        exact.insert(path);

    const FileStore::StableRootIdentity root{deck->device, deck->inode};
    std::map<std::string, FileStore::WritePrecondition> preconditions;
    const DeckSourceClaim claim = source->claim();
    for (const auto& path : exact) {
        if (path == "deck.html") {
            preconditions[path] =
                FileStore::WritePrecondition::exact(claim.device, claim.inode, claim.sha256);
            continue;
        }
        auto precondition = FileStore::captureWritePrecondition(deck->path, path, root, true);
        if (!precondition) {
            return failWith(Failure::destination(
                "cannot bind the current managed-help predecessor for " + path));
        }
        preconditions[path] = *precondition;
    }

    // 11, 12. The derived outputs, and the final writes.
    auto plan = request.initializeDerivedWithReleaseInputs
                    ? request.initializeDerivedWithReleaseInputs(starter, releaseInputs)
                    : std::expected<std::map<std::string, Bytes>, std::string>(
                          std::unexpected(std::string("no derivation was given")));
    if (!plan)
        return failWith(Failure::source("native help-deck derivation refused: " + plan.error()));
    std::size_t planBytes = 0;
    bool planValid = plan->contains("deck.html");
    for (const auto& path : required)
        planValid = planValid && plan->contains(path);
    for (const auto& [path, bytes] : *plan) {
        planValid = planValid && permitted.contains(path) && safeRelativePath(path);
        planBytes += bytes.size();
    }
    if (!planValid || planBytes > kTotalLimit) {
        return failWith(
            Failure::source("native help-deck derivation returned an incomplete or unsafe plan"));
    }
    for (const auto& [path, bytes] : *plan) {
        auto shipped = starter.find(path);
        if (shipped != starter.end() && shipped->second != bytes) {
            return failWith(
                Failure::source("native help-deck derivation altered release-owned source bytes"));
        }
    }
    std::map<std::string, Bytes> finalWrites = starter;
    for (const auto& [path, bytes] : *plan)
        finalWrites[path] = bytes;
    for (const auto& [path, bytes] : documents)
        finalWrites[path] = bytes;
    std::set<std::string> finalPaths;
    for (const auto& [path, bytes] : finalWrites)
        finalPaths.insert(path);
    if (finalPaths != exact) {
        return failWith(
            Failure::source("native help-deck mutation set disagrees with the validated plan"));
    }

    // 13. Nothing changed while planning.
    auto again = registrySnapshot(request.registryPath,
                                  "the strict starter registry cannot be reverified: ");
    if (!again) return std::unexpected(again.error());
    if (!starterStillNames(*again, request.expectedRegistrySnapshot, *deck)) {
        return failWith(Failure::destination(
            "the strict starter registry changed during native restore planning"));
    }
    auto sourceAgain = DeckSourceSnapshot::capture(deck->path);
    if (!sourceAgain || !(*sourceAgain == *source)) {
        return failWith(Failure::destination(
            "the managed help-deck source changed during native restore planning"));
    }

    // 14, 15. What the release owns stays; everything else is cleared aside.
    std::set<std::string> shipped = exact;
    for (const auto& path : runtimeMembers(files))
        shipped.insert(path);
    const std::string planSourceSHA = platform::sha256Hex(finalWrites.at("deck.html"));
    std::optional<Json> marks = *shippedMarks;
    if (marks && marks->contains("annotation") && (*marks)["annotation"].is_object())
        (*marks)["annotation"]["baseRevision"] = planSourceSHA;
    auto clearance = clearToShipped(*deck, shipped, marks, finalWrites, preconditions,
                                    std::chrono::system_clock::now());
    if (!clearance) return std::unexpected(clearance.error());

    // 16-18. One transaction, after the fresh history boundary.
    std::map<std::string, FileStore::FileMutation> mutations;
    for (const auto& [path, bytes] : finalWrites)
        mutations[path] = FileStore::FileMutation::write(bytes, 0644);
    HistorySettle settle;
    if (request.prepareFreshHistoryBoundary) {
        auto prepared = request.prepareFreshHistoryBoundary(mutations);
        if (!prepared) {
            return failWith(
                refusal("the fresh Demo Undo boundary could not be prepared: " + prepared.error(),
                        *clearance, *deck, false));
        }
        settle = std::move(*prepared);
    }
    auto outcome = FileStore::mutate({
        .deckPath = deck->path,
        .mutations = mutations,
        .message = request.message,
        .commit = true,
        .preconditions = preconditions,
        .sourceTopology = FileStore::SourceTopology{deck->device, deck->inode, "deck.html"},
        .expectedRoot = root,
        .establishingParents = parentsOf(finalWrites),
    });

    // 19-21. Settle the boundary, then report.
    const bool landed = outcome.source == FileStore::SourceState::saved && !outcome.error;
    std::optional<std::string> undoHistoryFailure;
    if (settle) {
        if (auto settled = settle(landed); !settled) undoHistoryFailure = settled.error();
    }
    if (!landed) {
        const bool interrupted =
            outcome.history == FileStore::HistoryState::pending || !outcome.wrote.empty();
        return failWith(refusal(outcome.error.value_or("the exact help-deck restore was refused"),
                                *clearance, *deck, interrupted));
    }
    if (clearance->recovery) (void)writeRecord(*clearance->recovery, *clearance, "restored", {});

    NativeHelpDeckRestoreProof proof;
    proof.deckRoot = deck->path;
    proof.exactPaths.assign(exact.begin(), exact.end());
    proof.committed = outcome.committed;
    switch (outcome.history) {
        case FileStore::HistoryState::recorded:
            proof.history = "recorded";
            break;
        case FileStore::HistoryState::pending:
            proof.history = "pending";
            break;
        case FileStore::HistoryState::disabled:
            proof.history = "disabled";
            break;
        case FileStore::HistoryState::failed:
            proof.history = "failed";
            break;
    }
    proof.historyReason = outcome.historyReason;
    if (outcome.historyFailure) {
        proof.historyFailure = NativeHelpDeckRestoreHistoryFailure{
            outcome.historyFailure->code, outcome.historyFailure->message,
            outcome.historyFailure->receiptID};
    }
    proof.undoHistoryFailure = undoHistoryFailure;
    if (clearance->recovery) {
        proof.recoveryPath = clearance->recovery->path;
        proof.recovery = clearance->recovery;
    }
    proof.clearedPaths = clearance->moved;
    proof.keptVersions = clearance->copied;
    proof.feedbackCopiesStayedBecause = DemoFeedbackCopiesStay{};
    if (*shippedMarks) {
        auto written = writeShippedMarks(**shippedMarks, *deck, std::nullopt, planSourceSHA);
        proof.exampleMarksMissing = !written.has_value();
    }
    return proof;
}

}  // namespace dudodozo::NativeHelpDeckRestore
