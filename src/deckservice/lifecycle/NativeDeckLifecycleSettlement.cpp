// The settlement record of a deck created from a web-chat turn.
#include <algorithm>

#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

using platform::Json;
using Failure = NativeDeckLifecycleFailure;

constexpr std::string_view kIncompleteBinding = "The native creation binding is incomplete";

NativeDeckLifecycleResult<std::string> serialized(const Json& value) {
    auto text = platform::writeCanonicalJson(value);
    if (!text) return lifecycleFailure(Failure::recovery(text.error().message));
    return std::move(*text);
}

}  // namespace

NativeDeckLifecycleResult<platform::Bytes> webLLMSettlement(const Journal& journal) {
    if (!journal.webLLMBinding || journal.webLLMBinding->size() > 16'384)
        return lifecycleFailure(Failure::recovery(std::string(kIncompleteBinding)));
    auto binding = platform::parseJson(platform::ByteView(*journal.webLLMBinding));
    if (!binding) return lifecycleFailure(Failure::recovery(binding.error().message));
    if (!binding->is_object() || !journal.webLLMCommit || !journal.webLLMMessage ||
        journal.history != NativeDeckInitialHistory::git)
        return lifecycleFailure(Failure::recovery(std::string(kIncompleteBinding)));

    Json target = Json::object();
    std::size_t files = 0;
    for (const DurableStageEntry& entry : journal.durableTree) {
        bool exact = std::find(journal.exactPaths.begin(), journal.exactPaths.end(), entry.path) !=
                     journal.exactPaths.end();
        if (!exact || entry.kind != kEntryFile) continue;
        if (!entry.sha256) {
            return lifecycleFailure(
                Failure::recovery("The exact initial target manifest is incomplete"));
        }
        target[entry.path] = *entry.sha256;
        ++files;
    }
    if (files != journal.exactPaths.size() || files > 1024)
        return lifecycleFailure(
            Failure::recovery("The exact initial target manifest is incomplete"));

    auto empty = serialized(Json::object());
    auto targetText = serialized(target);
    if (!empty || !targetText) return std::unexpected(!empty ? empty.error() : targetText.error());
    Json record = Json::object();
    record["binding"] = std::move(*binding);
    record["commit"] = *journal.webLLMCommit;
    record["kind"] = "draft";
    record["message"] = *journal.webLLMMessage;
    record["root"] = Json{{"device", journal.deckDevice}, {"inode", journal.deckInode}};
    record["settlementID"] = journal.transaction;
    record["sourceManifestID"] = platform::sha256Hex(*empty);
    record["targetManifestID"] = platform::sha256Hex(*targetText);
    record["targetSHA256"] = std::move(target);
    record["transactionID"] = journal.transaction;
    auto unsealed = serialized(record);
    if (!unsealed) return std::unexpected(unsealed.error());
    record["settlementSHA256"] = platform::sha256Hex(*unsealed);
    auto sealed = serialized(record);
    if (!sealed) return std::unexpected(sealed.error());
    return platform::Bytes(sealed->begin(), sealed->end());
}

}  // namespace dudodozo::NativeDeckLifecycle
