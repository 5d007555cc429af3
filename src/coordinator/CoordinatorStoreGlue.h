// The small decisions between the coordinator core and the deck store: which files a native
// "save a copy" leaves out, how the store's outcome of a write becomes the coordinator's store
// result, how an interrupted transaction is recovered before a write (not while a server
// publication is still moving), how an export is published under the export publication fence,
// whether a deck checks its writes in automatically, and two computations of a version plan.
//
// Thread safety: all run on the caller's thread; the fence wait is bounded (10 seconds).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Json.h"
#include "store/source/CoordinatorResponse.h"
#include "store/FileStore.h"

namespace dudodozo {

// Only the exclusion rule lives here so far; the plan's captured contents (source snapshot,
// entries, history observation, projected story catalog) belong to the copy operation, which is
// not built yet.
struct CoordinatorNativeDeckCopyPlan {
    // True when a native copy leaves the deck-relative path out; `operational` is the copy
    // operation's own classification of the store's operational entries.
    static bool excluded(const std::string& path, bool operational);
};

struct CoordinatorRecoveryResult {
    bool found = false;
    bool completed = false;
    std::vector<std::string> paths;
    std::optional<std::string> error;
    bool operator==(const CoordinatorRecoveryResult&) const = default;
};

struct CoordinatorExportFailure {
    std::string code;
    std::string detail;
    static CoordinatorExportFailure publication(std::string text) {
        return {"export-publication-failed", std::move(text)};
    }
    // "[<code>] <detail>".
    std::string description() const { return "[" + code + "] " + detail; }
    bool operator==(const CoordinatorExportFailure&) const = default;
};

struct CoordinatorPublishedExport {
    CoordinatorStoreResult stored;
    std::string artifactSHA256;
    bool operator==(const CoordinatorPublishedExport&) const = default;
};

struct CoordinatorExportPublication {
    enum class Kind { published, recoveryPending, refused };
    Kind kind = Kind::refused;
    std::optional<CoordinatorPublishedExport> published;
    std::optional<CoordinatorStoreResult> recoveryPending;
    std::optional<CoordinatorExportFailure> refused;
    bool operator==(const CoordinatorExportPublication&) const = default;
};

struct ProductionCoordinatorStore {
    static CoordinatorStoreResult result(const FileStore::Outcome& outcome);
    // No recovery while a server publication is still moving; otherwise the store's recovery.
    static CoordinatorRecoveryResult recoverTransaction(
        const std::string& deckPath,
        const std::optional<std::string>& preparedRecoveryPrecondition);
    // Runs body under the deck's export publication fence (waiting at most 10 seconds). A fence
    // that cannot be taken, or a body that fails (its error text), refuses the publication.
    using PublicationBody =
        std::function<std::expected<CoordinatorExportPublication, std::string>()>;
    static CoordinatorExportPublication withExportPublicationFence(const std::string& deckPath,
                                                                   const PublicationBody& body);
};

// The name of the first sign that a server publication is still moving in the deck, or nothing.
std::optional<std::string> coordinatorPendingServerMovement(const std::string& deckPath);

namespace CoordinatorCore {

// False when the application keeps undo history only, or deck.config.json says "git": {"auto":
// false}; true otherwise.
bool gitAuto(const std::string& deckPath);

// The (0-based position, id) of each slide of `ids` that only one side has, or that both have
// with different texts.
std::vector<std::pair<int, std::string>> changedSlides(
    const std::vector<std::string>& ids, const std::map<std::string, std::string>& version,
    const std::map<std::string, std::string>& current);

// The language table's trimmed, non-empty "label" of the code, else the code in upper case.
std::string languageLabel(const platform::Json& languageTable, const std::string& code);

}  // namespace CoordinatorCore
}  // namespace dudodozo
