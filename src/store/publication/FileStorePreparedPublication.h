// FileStorePreparedPublication: landing rendered exports in a deck folder as one crash-safe
// store transaction, and keeping what they replace.
//
// An export is rendered into candidate files next to their final places; publishPrepared checks
// every candidate, writes a prepared journal into ".dudodozo-journal" (through an exclusive,
// fully synced stage), lands each candidate by a rename within its folder (reached through
// descriptors that refuse symbolic links), hands the written paths to history and removes the
// journal. With a recovery precondition (version 3) the prior content of each replaced
// destination is first kept: a visible "-previous-" copy of a PDF or PowerPoint file, and an
// owner-only claimed backup whose identity is written into the journal before the prior bytes
// are copied into it, so that recovery can finish or roll back the publication; the backups are
// retired once the journal is gone. A journal stage that a crash left behind is removed by the
// next publication, once recovery has left no journal that could own it.
//
// publishPrepared takes the store lock for its whole run; the caller holds the export
// publication fence around it (fence first, store lock second). The other members run with the
// store lock held by their caller. Nothing throws.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/publication/FileStoreHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

enum class PreparedMovementDisposition { landed, restored };

// "dudodozo: export presented", "dudodozo: export handout", "dudodozo: export pptx".
const std::set<std::string>& preparedExportHistoryMessages();

// Publishes the candidates (destination relative path -> candidate's absolute path).
Outcome publishPrepared(const std::string& deckPath,
                        const std::map<std::string, std::string>& files, const std::string& message,
                        bool commit, const std::optional<std::string>& recoveryPrecondition);

// Makes the visible previous version of source (digest its SHA-256) in parent under
// visibleName. Answers none on success, else the failure's message.
std::optional<std::string> preservePriorExportVersion(const std::string& source,
                                                      const std::string& parent,
                                                      const std::string& visibleName,
                                                      const std::string& digest);

// Fills a claimed backup with the destination's bytes, proving backup, folder and deck folder
// again around every chunk; heldDescriptor is the backup already open, or -1.
bool copyClaimedPreparedBackup(const std::string& deckPath, const std::string& destination,
                               const std::string& backup, const platform::Json& row,
                               int heldDescriptor);
// Creates the owner-only backup of a present prior row, writes its claim into the journal
// (published over the bytes last written, expected) and fills it. Answers the claimed row and
// the journal bytes published; none on any failure.
std::optional<std::pair<platform::Json, platform::Bytes>> createClaimedPreparedBackup(
    const std::string& deckPath, const std::string& relativePath, const std::string& destination,
    const std::string& backup, const platform::Json& row, const platform::Json& journal,
    const platform::Bytes& expected);

// Which way a completed movement went, judged from the pending history record named by
// receiptID and what lies on disk; none when it cannot be told.
std::optional<PreparedMovementDisposition> preparedMovementDisposition(
    const std::string& deckPath, const std::string& receiptID, const std::vector<std::string>& rels,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& targetSHA256,
    const std::map<std::string, platform::Json>& prior, const PendingHistory& record);

}  // namespace dudodozo::FileStore
