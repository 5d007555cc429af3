// Small helpers shared by the deck git service's operations; not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/git/service/NativeDeckGitService.h"
#include "store/transaction/FileStoreFence.h"

namespace dudodozo::gitservice {

using Failure = NativeDeckGitService::Failure;

inline std::unexpected<Failure> fail(Failure failure) {
    return std::unexpected(std::move(failure));
}

bool isUtf8(platform::ByteView bytes);
// text without the given characters at either end.
std::string trimmed(std::string_view text, std::string_view characters);
// Trimmed of line breaks ("\n", "\r").
std::string trimmedLines(std::string_view text);
// Trimmed of white space and line breaks.
std::string trimmedSpace(std::string_view text);
// The bytes as text when they are UTF-8.
std::optional<std::string> utf8Text(platform::ByteView bytes);
// Splits at the separator, dropping empty pieces.
std::vector<std::string> split(std::string_view text, char separator);
// The base-10 signed 64-bit value of the whole text (an optional sign, digits only).
std::optional<std::int64_t> parseInt64(std::string_view text);
// A new random lower-case UUID, or other("…") when the generator fails.
NativeDeckGitService::Result<std::string> newTransactionID();
// HEAD names a branch that has no commit yet: "symbolic-ref -q HEAD" names a "refs/heads/"
// branch and "show-ref --verify --quiet" of it exits 1. prefix goes before each command.
NativeDeckGitService::Result<bool> unbornBranch(
    const NativeDeckGitService& service, const NativeDeckGitService::RootIdentity& root,
    const std::vector<std::string>& prefix,
    const std::optional<DudodozoGitIsolation::Environment>& environment);
// "--no-optional-locks status --porcelain=v1 -z --untracked-files=all".
const std::vector<std::string>& checkInStatusWords();
// The deck's publication fence within 10 seconds; other(the fence's description) when not.
NativeDeckGitService::Result<std::unique_ptr<FileStore::PublicationFence>> takeFence(
    const std::string& root);
// The "wrote" list of a response body.
platform::Json jsonList(const std::vector<std::string>& texts);

}  // namespace dudodozo::gitservice
