// The recovery parent inventory: its file (state folder, lock, formats, durable replacement) and
// the claims and batches the application asks of it.
#include "deckservice/lifecycle/NativeDeckRecoveryParentInventory.h"

#include <algorithm>
#include <map>
#include <ostream>

#include <fcntl.h>

#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "deckservice/lifecycle/NativeDeckRecoveryParentInventoryInternal.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/Json.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Json;
using Claim = NativeDeckRecoveryParentClaim;
using Failure = NativeDeckRecoveryParentInventoryFailure;
template <class T = void>
using Result = NativeDeckRecoveryParentInventoryResult<T>;

constexpr std::size_t kReadChunk = 16'384;

std::unexpected<Failure> failed(Failure failure) {
    return std::unexpected(std::move(failure));
}

std::string errnoText(const platform::Error& error) {
    return fs::errorText(error.code);
}

bool canonicalLess(const Claim& a, const Claim& b) {
    if (a.authority.path != b.authority.path) return a.authority.path < b.authority.path;
    return a.id < b.id;
}

bool privateFile(const fs::FileStatus& status) {
    return status.isRegular() && status.owner == fs::effectiveUserId() && status.linkCount == 1 &&
           (status.mode & 0022) == 0;
}

Json claimToJSON(const Claim& claim) {
    Json json = Json::object();
    json["id"] = claim.id;
    json["authority"] = claim.authority.toJSON();
    if (claim.reservation) json["reservation"] = claim.reservation->toJSON();
    return json;
}

struct Payload {
    std::int64_t schema = 0;
    std::vector<Claim> claims;
};

std::optional<Payload> decodeCurrent(const Json& json) {
    auto schema = platform::int64Member(json, "schema");
    auto claims = json.is_object() ? json.find("claims") : json.end();
    if (!schema || claims == json.end() || !claims->is_array()) return std::nullopt;
    Payload payload{*schema, {}};
    for (const Json& element : *claims) {
        auto id = platform::stringMember(element, "id");
        auto authorityIt = element.is_object() ? element.find("authority") : element.end();
        if (!id || authorityIt == element.end()) return std::nullopt;
        auto authority = NativeDeckParentAuthority::fromJSON(*authorityIt);
        if (!authority) return std::nullopt;
        Claim claim{*id, *authority, std::nullopt};
        auto reservationIt = element.find("reservation");
        if (reservationIt != element.end() && !reservationIt->is_null()) {
            auto reservation = NativeDeckPublicationReservation::fromJSON(*reservationIt);
            if (!reservation) return std::nullopt;
            claim.reservation = std::move(*reservation);
        }
        payload.claims.push_back(std::move(claim));
    }
    return payload;
}

std::optional<std::vector<Claim>> decodeLegacy(const Json& json) {
    auto schema = platform::int64Member(json, "schema");
    auto parents = json.is_object() ? json.find("parents") : json.end();
    if (schema != 1 || parents == json.end() || !parents->is_array()) return std::nullopt;
    std::vector<NativeDeckParentAuthority> authorities;
    for (const Json& element : *parents) {
        auto authority = NativeDeckParentAuthority::fromJSON(element);
        if (!authority) return std::nullopt;
        authorities.push_back(std::move(*authority));
    }
    for (std::size_t i = 1; i < authorities.size(); ++i) {
        if (!(authorities[i - 1].path < authorities[i].path)) return std::nullopt;
    }
    std::vector<Claim> claims;
    for (auto& authority : authorities)
        claims.push_back({"legacy-v1:" + authority.path, std::move(authority), std::nullopt});
    return claims;
}

Result<std::vector<Claim>> validated(std::vector<Claim> claims) {
    const Failure invalid =
        Failure::invalid("the pending-parent inventory has invalid or duplicate claims");
    std::vector<Claim> sorted = claims;
    std::stable_sort(sorted.begin(), sorted.end(), canonicalLess);
    if (sorted != claims) return failed(invalid);
    std::set<std::string> ids;
    for (const Claim& claim : claims) {
        if (claim.id.empty() || claim.id.find('\0') != std::string::npos ||
            claim.id.size() > 4096 || !ids.insert(claim.id).second ||
            !claim.authority.isWellFormed() || (claim.reservation && !claim.reservation->isValid()))
            return failed(invalid);
    }
    std::map<std::string, NativeDeckParentAuthority> seen;
    for (const Claim& claim : claims) {
        auto [it, inserted] = seen.emplace(claim.authority.path, claim.authority);
        if (!inserted && it->second != claim.authority)
            return failed(
                Failure::changed("one publication parent has conflicting remembered identities"));
    }
    return claims;
}

Result<platform::Bytes> readAllBytes(int fd, std::size_t expected) {
    platform::Bytes bytes;
    bytes.reserve(expected);
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
        auto n = fs::readSome(fd, chunk);
        if (!n) {
            return failed(Failure::unavailable("cannot read the pending-parent inventory: " +
                                               errnoText(n.error())));
        }
        if (*n == 0) break;
        if (bytes.size() + *n > NativeDeckRecoveryParentInventory::kMaximumInventoryBytes)
            return failed(Failure::invalid("the pending-parent inventory exceeds its size bound"));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (bytes.size() != expected)
        return failed(Failure::changed("the pending-parent inventory changed while read"));
    return bytes;
}

// A lifecycle failure met inside an inventory operation.
Failure fromLifecycle(const NativeDeckLifecycleFailure& failure) {
    return Failure::unavailable(failure.description());
}

}  // namespace

std::string_view NativeDeckRecoveryParentInventoryFailure::code() const {
    switch (kind) {
        case Kind::unavailable:
            return "native-deck-recovery-inventory-unavailable";
        case Kind::invalid:
            return "native-deck-recovery-inventory-invalid";
        case Kind::changed:
            return "native-deck-recovery-parent-changed";
    }
    return "native-deck-recovery-inventory-unavailable";
}

std::string NativeDeckRecoveryParentInventoryFailure::description() const {
    return "[" + std::string(code()) + "] " + detail;
}

std::ostream& operator<<(std::ostream& out,
                         const NativeDeckRecoveryParentInventoryFailure& failure) {
    return out << failure.description();
}

std::vector<NativeDeckRecoveryParentAdmission>
NativeDeckRecoveryParentBatch::publicationAdmissions() const {
    std::vector<NativeDeckParentAuthority> authorities = parents;
    authorities.insert(authorities.end(), missingParents.begin(), missingParents.end());
    for (const auto& blocked : blockedParents)
        authorities.push_back(blocked.authority);
    std::vector<NativeDeckRecoveryParentAdmission> admissions;
    for (const NativeDeckParentAuthority& authority : authorities) {
        NativeDeckRecoveryParentAdmission admission{authority, {}, false};
        bool any = false;
        for (const Claim& claim : claims) {
            if (claim.authority != authority) continue;
            any = true;
            if (claim.reservation) {
                admission.knownMissingReservations.push_back(*claim.reservation);
            } else {
                admission.hasUnknownMissingReservations = true;
            }
        }
        if (!any) admission.hasUnknownMissingReservations = true;
        admissions.push_back(std::move(admission));
    }
    return admissions;
}

namespace NativeDeckRecoveryParentInventory {

std::string inventoryPath(const std::string& registryPath) {
    return registryPath + std::string(kInventorySuffix);
}

// ---- The file ---------------------------------------------------------------------------------

Result<OpenStateParent> openStateParent(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return failed(Failure::invalid("the pending-parent inventory path is invalid"));
    std::string standardized = platform::paths::standardize(path);
    std::string leaf = fs::lastComponent(standardized);
    if (standardized == "/" || leaf.empty() || leaf == "." || leaf == ".." ||
        leaf.find('/') != std::string::npos)
        return failed(Failure::invalid("the pending-parent inventory must name one file"));
    std::string folder = fs::deletingLastComponent(standardized);
    if (folder.empty()) folder = ".";
    if (auto created = fs::createDirectories(folder, 0700); !created) {
        return failed(Failure::unavailable("cannot create the pending-parent state directory: " +
                                           created.error().message));
    }
    auto real = fs::realPath(folder);
    if (!real)
        return failed(Failure::unavailable("cannot resolve the pending-parent state directory"));
    auto fd = fs::open(*real, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return failed(Failure::unavailable("cannot open the pending-parent state directory: " +
                                           errnoText(fd.error())));
    }
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(AT_FDCWD, *real);
    if (!byDescriptor || !byName || !byDescriptor->isDirectory() || !byName->isDirectory() ||
        byDescriptor->device != byName->device || byDescriptor->inode != byName->inode ||
        byDescriptor->owner != fs::effectiveUserId() || (byDescriptor->mode & 0022) != 0)
        return failed(
            Failure::invalid("the pending-parent state directory is not owner-controlled"));
    return OpenStateParent{std::move(*fd), *real, leaf};
}

Result<void> withInventoryLock(OpenStateParent parent, const InventoryBody<void>& body) {
    const std::string lockLeaf = parent.leaf + ".lock";
    auto fd = fs::openAt(parent.descriptor.get(), lockLeaf, O_RDWR | O_CREAT, 0600);
    if (!fd)
        return failed(
            Failure::unavailable("cannot open the pending-parent lock: " + errnoText(fd.error())));
    const Failure notOwned =
        Failure::invalid("the pending-parent lock is not one app-owned regular file");
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(parent.descriptor.get(), lockLeaf);
    if (!byDescriptor || !byName || !byDescriptor->isRegular() || !byName->isRegular() ||
        byDescriptor->device != byName->device || byDescriptor->inode != byName->inode ||
        byDescriptor->owner != fs::effectiveUserId() || byDescriptor->linkCount != 1 ||
        !fs::fchmod(fd->get(), 0600))
        return failed(notOwned);
    auto lock = fs::FileLock::acquire(std::move(*fd), fs::LockMode::exclusive, fs::LockWait::block);
    if (!lock) return failed(notOwned);
    return body(parent);
}

Result<std::vector<Claim>> read(const OpenStateParent& parent) {
    const int folder = parent.descriptor.get();
    auto fd = fs::openAt(folder, parent.leaf, O_RDONLY);
    if (!fd) {
        if (fd.error().code == ENOENT) return std::vector<Claim>{};
        return failed(Failure::unavailable("cannot open the pending-parent inventory: " +
                                           errnoText(fd.error())));
    }
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(folder, parent.leaf);
    if (!byDescriptor || !byName || !privateFile(*byDescriptor) || !byName->isRegular() ||
        byDescriptor->device != byName->device || byDescriptor->inode != byName->inode ||
        byDescriptor->size > static_cast<std::int64_t>(kMaximumInventoryBytes))
        return failed(
            Failure::invalid("the pending-parent inventory is not one app-owned regular file"));
    auto bytes = readAllBytes(fd->get(), static_cast<std::size_t>(byDescriptor->size));
    if (!bytes) return std::unexpected(bytes.error());
    const Failure badSchema =
        Failure::invalid("the pending-parent inventory has an invalid schema or ordering");
    auto json = platform::parseJson(platform::ByteView(*bytes));
    std::vector<Claim> claims;
    std::optional<Payload> current = json ? decodeCurrent(*json) : std::nullopt;
    bool currentUsable =
        current &&
        (current->schema == 3 ||
         (current->schema == 2 &&
          std::none_of(current->claims.begin(), current->claims.end(),
                       [](const Claim& claim) { return claim.reservation.has_value(); })));
    if (currentUsable) {
        claims = std::move(current->claims);
    } else {
        auto legacy = json ? decodeLegacy(*json) : std::nullopt;
        if (!legacy) return failed(badSchema);
        claims = std::move(*legacy);
    }
    return validated(std::move(claims));
}

Result<void> write(std::vector<Claim> claims, const OpenStateParent& parent) {
    std::stable_sort(claims.begin(), claims.end(), canonicalLess);
    std::set<std::string> ids;
    for (const Claim& claim : claims) {
        if (!ids.insert(claim.id).second)
            return failed(
                Failure::invalid("the pending-parent inventory contains duplicate claims"));
    }
    const int folder = parent.descriptor.get();
    if (claims.empty()) {
        auto removed = fs::unlinkAt(folder, parent.leaf);
        if (!removed && removed.error().code != ENOENT) {
            return failed(Failure::unavailable("cannot retire the pending-parent inventory: " +
                                               errnoText(removed.error())));
        }
        if (auto synced = fs::syncDirectory(folder); !synced) {
            return failed(Failure::unavailable("cannot synchronize pending-parent retirement: " +
                                               errnoText(synced.error())));
        }
        return {};
    }
    Json payload = Json::object();
    payload["schema"] = 3;
    payload["claims"] = Json::array();
    for (const Claim& claim : claims)
        payload["claims"].push_back(claimToJSON(claim));
    auto text = platform::writeJson(payload);
    if (!text)
        return failed(Failure::invalid("the pending-parent inventory exceeds its size bound"));
    text->push_back('\n');
    if (text->size() > kMaximumInventoryBytes)
        return failed(Failure::invalid("the pending-parent inventory exceeds its size bound"));
    auto uuid = platform::randomUUID();
    if (!uuid)
        return failed(Failure::unavailable("cannot create a pending-parent candidate: " +
                                           uuid.error().message));
    const std::string candidate = "." + parent.leaf + ".candidate-" + *uuid;
    auto fd = fs::openAt(folder, candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        return failed(Failure::unavailable("cannot create a pending-parent candidate: " +
                                           errnoText(fd.error())));
    }
    auto abandon = [&](Failure failure) -> Result<void> {
        fd->reset();
        (void)fs::unlinkAt(folder, candidate);
        return failed(std::move(failure));
    };
    if (auto written = fs::writeAll(fd->get(), platform::asBytes(*text)); !written) {
        return abandon(Failure::unavailable("cannot write the pending-parent inventory: " +
                                            errnoText(written.error())));
    }
    auto publishFailure = [&](const platform::Error& error) {
        return abandon(Failure::unavailable("cannot publish the pending-parent inventory: " +
                                            errnoText(error)));
    };
    if (auto mode = fs::fchmod(fd->get(), 0600); !mode) return publishFailure(mode.error());
    if (auto synced = fs::fullSync(fd->get()); !synced) return publishFailure(synced.error());
    if (auto renamed = fs::renameAt(folder, candidate, folder, parent.leaf); !renamed)
        return publishFailure(renamed.error());
    fd->reset();
    if (!fs::syncDirectory(folder)) {
        return failed(Failure::unavailable(
            "pending-parent publication is visible but its directory sync failed"));
    }
    return {};
}

// ---- Claims and batches -------------------------------------------------------------------------

Result<Claim> remember(const NativeDeckParentAuthority& authority,
                       const std::optional<NativeDeckPublicationReservation>& reservation,
                       const std::string& inventoryPath) {
    if (reservation && !reservation->isValid())
        return failed(Failure::invalid("the publication reservation is malformed"));
    auto captured = NativeDeckLifecycle::captureParentAuthority(authority.path);
    if (!captured || *captured != authority)
        return failed(
            Failure::changed("the lifecycle publication parent changed before claim recording"));
    auto uuid = platform::randomUUID();
    if (!uuid) return failed(Failure::unavailable(uuid.error().message));
    Claim claim{*uuid, authority, reservation};
    auto state = openStateParent(inventoryPath);
    if (!state) return std::unexpected(state.error());
    auto done = withInventoryLock(std::move(*state), [&](OpenStateParent& parent) -> Result<void> {
        auto claims = read(parent);
        if (!claims) return std::unexpected(claims.error());
        auto same = std::find_if(claims->begin(), claims->end(), [&](const Claim& stored) {
            return stored.authority.path == authority.path;
        });
        if (same != claims->end() && same->authority != authority)
            return failed(Failure::changed("a remembered publication parent was replaced"));
        claims->push_back(claim);
        return write(std::move(*claims), parent);
    });
    if (!done) return std::unexpected(done.error());
    return claim;
}

Result<Claim> remember(const NativeDeckPublicationParentIntent& intent,
                       const std::string& inventoryPath) {
    return remember(intent.authority, intent.reservation, inventoryPath);
}

Result<Claim> rememberParentRoot(const std::string& parentRoot, const std::string& inventoryPath) {
    auto authority = NativeDeckLifecycle::captureParentAuthority(parentRoot);
    if (!authority) return failed(Failure::changed(authority.error().description()));
    return remember(*authority, std::nullopt, inventoryPath);
}

Result<NativeDeckRecoveryParentBatch> pending(const std::string& defaultParentRoot,
                                              const std::string& inventoryPath) {
    auto defaultParent = NativeDeckLifecycle::captureParentAuthority(defaultParentRoot);
    if (!defaultParent) return failed(Failure::changed(defaultParent.error().description()));
    auto state = openStateParent(inventoryPath);
    if (!state) return std::unexpected(state.error());
    NativeDeckRecoveryParentBatch batch;
    auto done = withInventoryLock(std::move(*state), [&](OpenStateParent& parent) -> Result<void> {
        auto claims = read(parent);
        if (!claims) return std::unexpected(claims.error());
        std::map<std::string, NativeDeckParentAuthority> byPath;
        for (const Claim& claim : *claims) {
            auto [it, inserted] = byPath.emplace(claim.authority.path, claim.authority);
            if (!inserted && it->second != claim.authority)
                return failed(Failure::changed(
                    "one publication parent has conflicting remembered identities"));
        }
        auto known = byPath.find(defaultParent->path);
        if (known != byPath.end() && known->second != *defaultParent)
            return failed(
                Failure::changed("the managed deck parent replaced a remembered identity"));
        byPath[defaultParent->path] = *defaultParent;
        for (const auto& [path, authority] : byPath) {
            const bool isDefault = authority == *defaultParent;
            auto inspection = NativeDeckLifecycle::inspectRecoveryParentAuthority(authority);
            if (!inspection) return failed(Failure::changed(inspection.error().description()));
            switch (inspection->kind) {
                case NativeDeckParentInspection::Kind::present:
                    batch.parents.push_back(authority);
                    break;
                case NativeDeckParentInspection::Kind::missing:
                    if (isDefault)
                        return failed(Failure::changed(
                            "the managed deck parent became unavailable during discovery"));
                    batch.missingParents.push_back(authority);
                    break;
                case NativeDeckParentInspection::Kind::blocked:
                    if (isDefault)
                        return failed(
                            Failure::changed("the managed deck parent cannot be inspected"));
                    batch.blockedParents.push_back({authority, inspection->cause});
                    break;
            }
        }
        batch.claims = std::move(*claims);
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return batch;
}

Result<void> retireRecovered(const std::vector<Claim>& claims, const std::string& inventoryPath) {
    auto state = openStateParent(inventoryPath);
    if (!state) return std::unexpected(state.error());
    return withInventoryLock(std::move(*state), [&](OpenStateParent& parent) -> Result<void> {
        auto stored = read(parent);
        if (!stored) return std::unexpected(stored.error());
        std::vector<Claim> kept;
        for (const Claim& claim : *stored) {
            if (std::find(claims.begin(), claims.end(), claim) == claims.end()) {
                kept.push_back(claim);
                continue;
            }
            auto observed = NativeDeckLifecycle::observeParentAuthority(claim.authority);
            if (!observed || *observed == NativeDeckParentAvailability::missing)
                return failed(
                    Failure::changed("a missing or changed publication parent cannot be retired"));
        }
        return write(std::move(kept), parent);
    });
}

Result<void> dismissMissingClaims(const std::vector<Claim>& claims, const std::string& registryPath,
                                  const std::string& inventoryPath) {
    bool exact = !claims.empty() &&
                 inventoryPath == NativeDeckRecoveryParentInventory::inventoryPath(registryPath);
    for (std::size_t i = 0; exact && i < claims.size(); ++i) {
        exact = claims[i].authority == claims.front().authority &&
                std::count(claims.begin(), claims.end(), claims[i]) == 1 &&
                (!claims[i].reservation || claims[i].reservation->registryPath == registryPath);
    }
    if (!exact) return failed(Failure::invalid("the selected pending setup record is not exact"));
    std::optional<Failure> inner;
    auto locked = NativeDeckLifecycle::withMissingRecoveryClaimDismissalLock(
        registryPath, [&]() -> NativeDeckLifecycleResult<void> {
            auto state = openStateParent(inventoryPath);
            if (!state) {
                inner = state.error();
                return {};
            }
            auto done =
                withInventoryLock(std::move(*state), [&](OpenStateParent& parent) -> Result<void> {
                    auto stored = read(parent);
                    if (!stored) return std::unexpected(stored.error());
                    for (const Claim& claim : claims) {
                        if (std::find(stored->begin(), stored->end(), claim) == stored->end())
                            return failed(Failure::changed(
                                "the selected pending setup records changed before dismissal"));
                    }
                    for (const Claim& claim : claims) {
                        auto observed =
                            NativeDeckLifecycle::observeParentAuthority(claim.authority);
                        if (!observed || *observed == NativeDeckParentAvailability::present)
                            return failed(Failure::changed(
                                "the selected folder is no longer definitely missing"));
                    }
                    std::vector<Claim> kept;
                    for (const Claim& claim : *stored) {
                        if (std::find(claims.begin(), claims.end(), claim) == claims.end())
                            kept.push_back(claim);
                    }
                    return write(std::move(kept), parent);
                });
            if (!done) inner = done.error();
            return {};
        });
    if (!locked) return failed(fromLifecycle(locked.error()));
    if (inner) return failed(std::move(*inner));
    return {};
}

}  // namespace NativeDeckRecoveryParentInventory
}  // namespace dudodozo
