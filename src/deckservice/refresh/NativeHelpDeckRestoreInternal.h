// The steps of NativeHelpDeckRestore, for its own files and its tests: the shared file operations
// (release members read exactly, folders captured by identity, bounded reads, exclusive writes,
// moves that never replace), the example marks, the clearance with its recovery folder, and the
// restore's inventory rules.
#pragma once

#include <set>

#include "deckservice/refresh/NativeHelpDeckRestore.h"
#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/PathText.h"

namespace dudodozo::NativeHelpDeckRestore {

using Failure = NativeHelpDeckRestoreFailure;

inline std::unexpected<Failure> failWith(Failure failure) {
    return std::unexpected(std::move(failure));
}

inline constexpr std::size_t kMemberLimit = 64 * platform::kMiB;
inline constexpr std::size_t kTotalLimit = 512 * platform::kMiB;
inline constexpr std::size_t kMarksStoreLimit = 16 * platform::kMiB;
inline constexpr std::size_t kFeedbackStoreLimit = 65536;

// ---- Files -----------------------------------------------------------------------------------

struct ReleaseMember {
    platform::Bytes bytes;
    std::uint32_t permissions = 0;  // mode & 07777
};

// A kit member read exactly below the kit descriptor; failures are source failures naming label
// (else path).
HelpResult<ReleaseMember> readReleaseMember(int kitFD, const std::string& path,
                                            const std::optional<std::string>& label,
                                            bool declaredInventory);

HelpResult<RootIdentity> captureRoot(const std::string& path, const Failure& failure);
HelpResult<platform::fs::UniqueFd> openRoot(const RootIdentity& identity, const Failure& failure);

// The member paths of a release: named components, no backslash or NUL.
inline constexpr platform::PathRule kMemberPathRule{.backslash =
                                                        platform::PathRule::Backslash::refused};
// A member path by kMemberPathRule that is neither ".git" nor inside it.
bool safeRelativePath(std::string_view path);

// The entries of the folder except "." and "..": destination "the demo folder could not be
// listed" on failure.
HelpResult<std::vector<std::string>> names(int folderFD);
// The bytes of a regular file below the folder, at most maximum; none on any failure.
std::optional<platform::Bytes> readHeld(int folderFD, const std::string& path, std::size_t maximum);
// Writes name in the folder (0600, flushed): exclusively, or through a temporary renamed over it
// when replacing. False on any failure, with nothing of this call left behind.
bool writeHeld(int folderFD, const std::string& name, platform::ByteView bytes, bool replacing);
// The folders of pieces opened one inside the other (made 0700 first with create); none on any
// failure.
std::optional<std::vector<platform::fs::UniqueFd>> openFolders(
    int folderFD, const std::vector<std::string>& pieces, bool create);
// Renames path from one folder tree to the same path in the other, never replacing a name.
bool moveItem(const std::string& path, int from, int to, bool createDestination);
// "a/b/c" -> "a", "a/b".
std::vector<std::string> parentDirectories(const std::string& path);
// The object's "rootDevice" and "rootInode" are the deck's, in decimal.
bool boundTo(const platform::Json& object, const RootIdentity& deck);

// ---- Example marks ---------------------------------------------------------------------------

// The release's example marks checked against its file table, with "highlights" added; none when
// the release ships none.
HelpResult<std::optional<platform::Json>> shippedMarksEntry(int kitFD,
                                                            const platform::Json& releaseFiles);
// The bounded write with retries; the restore passes the digest of the deck.html it wrote.
HelpResult<ShippedMarksOutcome> writeShippedMarks(
    const platform::Json& entry, const RootIdentity& deck,
    const std::optional<platform::Bytes>& practice,
    const std::optional<std::string>& expectedSourceSHA256);
// The marks store's bytes for the entry, bound to the deck and to the digest of its deck.html.
std::optional<std::string> marksStoreText(const platform::Json& entry, const RootIdentity& deck,
                                          const std::string& sourceSHA256);

// ---- Clearance and recovery folder ------------------------------------------------------------

HelpResult<Clearance> clearToShipped(
    const RootIdentity& deck, const std::set<std::string>& shipped,
    const std::optional<platform::Json>& shippedMarks,
    const std::map<std::string, platform::Bytes>& replacing,
    const std::map<std::string, FileStore::WritePrecondition>& preconditions, Date date);
HelpResult<std::vector<std::string>> clearancePlan(
    int deckFD, const RootIdentity& deck, const std::set<std::string>& shipped,
    const std::optional<platform::Json>& shippedMarks);
bool onlyShippedFeedbackStore(int deckFD, const RootIdentity& deck,
                              const std::optional<platform::Json>& shippedMarks);
bool staysInPlace(const std::string& name, bool top);
HelpResult<std::vector<std::pair<std::string, platform::Bytes>>> differingPredecessors(
    int deckFD, const std::map<std::string, platform::Bytes>& replacing,
    const std::map<std::string, FileStore::WritePrecondition>& preconditions);
std::string noteText(Date date);
std::optional<platform::fs::UniqueFd> openRecovery(const Recovery& recovery);
bool writeRecord(const Recovery& recovery, const Clearance& clearance, std::string_view state,
                 const std::vector<std::string>& left);
std::vector<std::string> putBack(const Clearance& clearance, std::optional<int> deckFD,
                                 bool interrupted);
Failure refusal(const std::string& message, const Clearance& clearance, const RootIdentity& deck,
                bool interrupted);

// The date in the user's locale, long date and short time.
std::string localizedDate(Date date);

// ---- Restore inventory -------------------------------------------------------------------------

HelpResult<std::vector<std::string>> declaredInventory(const platform::Json& files);
HelpResult<std::set<std::string>> plannedDerivedPaths(
    const std::map<std::string, platform::Bytes>& bundled,
    const std::optional<platform::Bytes>& languageTable);
std::set<std::string> runtimeMembers(const platform::Json& files);

}  // namespace dudodozo::NativeHelpDeckRestore
