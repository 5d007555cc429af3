// The install journal, the installer lock and the file primitives shared by install, recovery
// and rollback.
#include <algorithm>
#include <cstring>

#include "install/FilesystemDurability.h"
#include "install/KitInstaller.h"
#include "model/KitPublicationLock.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace fs = platform::fs;
using platform::Json;
using platform::Result;

namespace {

KitInstallFailure durabilityFailure(const FilesystemDurability::Failure& failure) {
    return KitInstallFailure(KitInstallOperation::durability, failure.path, failure.description());
}

platform::Error journalError(const std::string& what) {
    return platform::Error::other("install journal: " + what);
}

Result<std::string> stringKey(const Json& json, const char* key) {
    auto value = platform::stringMember(json, key);
    if (!value) return platform::fail(journalError(std::string("\"") + key + "\" is missing"));
    return *value;
}

Result<std::optional<KitInstaller::ReleaseSnapshot>> optionalSnapshot(const Json& json,
                                                                      const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::optional<KitInstaller::ReleaseSnapshot>();
    auto snapshot = KitInstaller::ReleaseSnapshot::fromJSON(*it);
    if (!snapshot) return platform::fail(snapshot.error());
    return std::optional<KitInstaller::ReleaseSnapshot>(*snapshot);
}

}  // namespace

std::string toString(KitInstaller::TransactionKind kind) {
    return kind == KitInstaller::TransactionKind::install ? "install" : "rollback";
}

std::string toString(KitInstaller::PriorDisposition disposition) {
    return disposition == KitInstaller::PriorDisposition::lkg ? "lkg" : "quarantine";
}

Json KitInstaller::ReleaseSnapshot::toJSON() const {
    return Json{{"release", release.toJSON()}, {"manifestSHA256", manifestSHA256}};
}

Result<KitInstaller::ReleaseSnapshot> KitInstaller::ReleaseSnapshot::fromJSON(const Json& json) {
    if (!json.is_object()) return platform::fail(journalError("a snapshot is not an object"));
    auto it = json.find("release");
    if (it == json.end()) return platform::fail(journalError("a snapshot has no release"));
    auto release = KitReleaseIdentity::fromJSON(*it);
    if (!release) return platform::fail(release.error());
    auto digest = stringKey(json, "manifestSHA256");
    if (!digest) return platform::fail(digest.error());
    return ReleaseSnapshot{*release, *digest};
}

Json KitInstaller::Journal::toJSON() const {
    Json out = Json::object();
    out["schema"] = schema;
    out["phase"] = phase;
    out["kind"] = dudodozo::toString(kind);
    out["destination"] = destination;
    out["stage"] = stage;
    out["lkg"] = lkg;
    out["tombstone"] = tombstone;
    out["quarantine"] = quarantine;
    out["candidate"] = candidate.toJSON();
    if (prior) out["prior"] = prior->toJSON();
    out["priorDisposition"] = dudodozo::toString(priorDisposition);
    if (retiredLKG) out["retiredLKG"] = retiredLKG->toJSON();
    out["retiredLKGWasPresent"] = retiredLKGWasPresent;
    return out;
}

Result<KitInstaller::Journal> KitInstaller::Journal::decode(platform::ByteView bytes) {
    auto json = platform::parseJson(bytes);
    if (!json) return platform::fail(json.error());
    if (!json->is_object()) return platform::fail(journalError("not a JSON object"));
    Journal journal;
    auto schema = platform::int64Member(*json, "schema");
    if (!schema) return platform::fail(journalError("\"schema\" is missing"));
    journal.schema = *schema;
    std::string* texts[] = {&journal.phase, &journal.destination, &journal.stage,
                            &journal.lkg,   &journal.tombstone,   &journal.quarantine};
    const char* keys[] = {"phase", "destination", "stage", "lkg", "tombstone", "quarantine"};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        auto value = stringKey(*json, keys[i]);
        if (!value) return platform::fail(value.error());
        *texts[i] = *value;
    }
    auto kind = stringKey(*json, "kind");
    if (!kind) return platform::fail(kind.error());
    if (*kind == "install") {
        journal.kind = TransactionKind::install;
    } else if (*kind == "rollback") {
        journal.kind = TransactionKind::rollback;
    } else {
        return platform::fail(journalError("unknown kind \"" + *kind + "\""));
    }
    auto disposition = stringKey(*json, "priorDisposition");
    if (!disposition) return platform::fail(disposition.error());
    if (*disposition == "lkg") {
        journal.priorDisposition = PriorDisposition::lkg;
    } else if (*disposition == "quarantine") {
        journal.priorDisposition = PriorDisposition::quarantine;
    } else {
        return platform::fail(journalError("unknown priorDisposition \"" + *disposition + "\""));
    }
    auto candidate = json->find("candidate");
    if (candidate == json->end()) return platform::fail(journalError("\"candidate\" is missing"));
    auto candidateSnapshot = ReleaseSnapshot::fromJSON(*candidate);
    if (!candidateSnapshot) return platform::fail(candidateSnapshot.error());
    journal.candidate = *candidateSnapshot;
    auto prior = optionalSnapshot(*json, "prior");
    if (!prior) return platform::fail(prior.error());
    journal.prior = *prior;
    auto retired = optionalSnapshot(*json, "retiredLKG");
    if (!retired) return platform::fail(retired.error());
    journal.retiredLKG = *retired;
    auto wasPresent = platform::boolMember(*json, "retiredLKGWasPresent");
    if (!wasPresent) return platform::fail(journalError("\"retiredLKGWasPresent\" is missing"));
    journal.retiredLKGWasPresent = *wasPresent;
    return journal;
}

std::string KitInstaller::normalizedDestination(const std::string& destinationPath) {
    std::string path = destinationPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string KitInstaller::sharedLockPath(const std::string& destination) {
    return KitPublicationLock::path(destination);
}
std::string KitInstaller::journalPath(const std::string& destination) {
    return destination + ".install-journal.json";
}
std::string KitInstaller::lkgPath(const std::string& destination) {
    return destination + ".lkg";
}
std::string KitInstaller::stagePath(const std::string& destination, const std::string& token) {
    return destination + ".stage-" + token;
}
std::string KitInstaller::retiredLKGPath(const std::string& destination, const std::string& token) {
    return lkgPath(destination) + ".retired-" + token;
}
std::string KitInstaller::quarantinePath(const std::string& destination, const std::string& token) {
    return destination + ".quarantine-" + token;
}

KitResult<std::string> KitInstaller::makeToken() {
    auto uuid = platform::randomUUID();
    if (!uuid) return failKit(uuid.error());
    std::string token = *uuid;
    std::transform(token.begin(), token.end(), token.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    return token;
}

KitResult<KitInstaller::AdvisoryLock> KitInstaller::AdvisoryLock::acquire(
    const std::string& lockPath) {
    // Never through a link: a dangling one would create its target outside the install root, and
    // one to an existing file would lock that file instead. O_NONBLOCK: no wait on a FIFO.
    auto fd = fs::open(lockPath, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (!fd) {
        return failKit(
            KitInstallFailure(KitInstallOperation::lock, lockPath, std::strerror(fd.error().code)));
    }
    if (auto status = fs::fstat(fd->get()); !status || !status->isRegular()) {
        return failKit(KitInstallFailure(KitInstallOperation::lock, lockPath,
                                         std::strerror(status ? EINVAL : status.error().code)));
    }
    auto lock = fs::FileLock::acquire(std::move(*fd), fs::LockMode::exclusive, fs::LockWait::block);
    if (!lock) {
        return failKit(KitInstallFailure(KitInstallOperation::lock, lockPath,
                                         std::strerror(lock.error().code)));
    }
    return AdvisoryLock(std::move(*lock));
}

bool KitInstaller::isOccupied(const std::string& path) {
    auto status = fs::statAt(AT_FDCWD, path);
    return status || status.error().code != ENOENT;
}

std::optional<KitInstaller::ReleaseSnapshot> KitInstaller::validatedSnapshot(
    const std::string& path, bool allowIncidentalInventory, KitFileManager& fm) {
    if (!fm.fileExists(path)) return std::nullopt;
    auto identity = release(path);
    if (!identity) return std::nullopt;
    if (!validate(path, *identity, fm, allowIncidentalInventory)) return std::nullopt;
    auto bytes = readKitFile(path + "/" + kReleaseRecordName, kMaxKitRecordBytes);
    if (!bytes) return std::nullopt;
    return ReleaseSnapshot{*identity, manifestDigest(*bytes)};
}

KitResult<void> KitInstaller::persist(const Journal& journal, const std::string& destination) {
    std::string path = journalPath(destination);
    auto text = platform::writeJson(journal.toJSON());
    Result<void> written =
        text ? fs::writeFileAtomically(path, platform::asBytes(*text), {.mode = 0644})
             : Result<void>(platform::fail(text.error()));
    if (!written) {
        return failKit(
            KitInstallFailure(KitInstallOperation::journal, path, written.error().message));
    }
    if (auto synced = FilesystemDurability::synchronizeRegularFile(path); !synced) {
        return failKit(durabilityFailure(synced.error()));
    }
    return synchronizeParents({path});
}

KitResult<void> KitInstaller::move(const std::string& source, const std::string& target,
                                   KitInstallOperation operation, const std::string& member,
                                   KitFileManager& fm) {
    if (auto moved = fm.moveItem(source, target); !moved) {
        return failKit(KitInstallFailure(operation, member, moved.error().message));
    }
    return {};
}

KitResult<void> KitInstaller::swap(const std::string& a, const std::string& b) {
    auto swapped = fs::renameSwap(AT_FDCWD, a, AT_FDCWD, b);
    if (!swapped) {
        int code = swapped.error().code;
        if (code == ENOTSUP || code == EXDEV) {
            return failKit(
                KitInstallFailure(KitInstallOperation::swap, a,
                                  std::string("atomic-swap-unsupported: ") + std::strerror(code)));
        }
        return failKit(KitInstallFailure(KitInstallOperation::swap, a, std::strerror(code)));
    }
    return synchronizeParents({a, b});
}

KitResult<void> KitInstaller::remove(const std::string& path, KitFileManager& fm) {
    if (!fm.fileExists(path)) return {};
    if (auto removed = fm.removeItem(path); !removed) {
        return failKit(
            KitInstallFailure(KitInstallOperation::cleanup, path, removed.error().message));
    }
    return synchronizeParents({path});
}

KitResult<void> KitInstaller::synchronizeTree(const std::string& root) {
    if (auto synced = FilesystemDurability::synchronizeTree(root); !synced) {
        return failKit(durabilityFailure(synced.error()));
    }
    return {};
}

KitResult<void> KitInstaller::synchronizeParents(const std::vector<std::string>& paths) {
    if (auto synced = FilesystemDurability::synchronizeParentDirectories(paths); !synced) {
        return failKit(durabilityFailure(synced.error()));
    }
    return {};
}

KitResult<void> KitInstaller::copyCandidate(const std::string& payload, const std::string& stage,
                                            const KitReleaseIdentity& release, KitFileManager& fm) {
    if (auto made = fm.createDirectory(stage, false); !made) {
        return failKit(KitInstallFailure(KitInstallOperation::stage, stage, made.error().message));
    }
    std::vector<std::string> members{kReleaseRecordName};
    for (const auto& [path, member] : release.runtimeManifest.files)
        members.push_back(path);
    for (const auto& member : members) {
        std::string target = stage + "/" + member;
        auto listed = release.runtimeManifest.files.find(member);
        mode_t mode = listed == release.runtimeManifest.files.end()
                          ? 0644
                          : static_cast<mode_t>(listed->second.mode & 0777);
        Result<void> step = fm.createDirectory(fs::deletingLastComponent(target), true);
        if (step) step = fm.copyItem(payload + "/" + member, target);
        if (step) step = fm.setPosixPermissions(target, mode);
        if (!step) {
            return failKit(
                KitInstallFailure(KitInstallOperation::copy, member, step.error().message));
        }
    }
    return {};
}

KitResult<void> KitInstaller::requireSnapshot(const ReleaseSnapshot& expected,
                                              const std::string& path,
                                              KitInstallOperation operation, KitFileManager& fm,
                                              bool allowIncidentalInventory) {
    auto snapshot = validatedSnapshot(path, allowIncidentalInventory, fm);
    if (!snapshot || *snapshot != expected) {
        return failKit(
            KitInstallFailure(operation, path, "release identity or exact manifest bytes differ"));
    }
    return {};
}

KitResult<void> KitInstaller::stageCandidate(const std::string& source, const Journal& journal,
                                             KitFileManager& fm) {
    KitResult<void> staged = copyCandidate(source, journal.stage, journal.candidate.release, fm);
    if (staged) {
        staged = requireSnapshot(journal.candidate, journal.stage, KitInstallOperation::validate,
                                 fm, false);
    }
    if (staged) staged = synchronizeTree(journal.stage);
    if (staged) staged = persist(journal, journal.destination);
    if (!staged && !fm.fileExists(journalPath(journal.destination))) {
        (void)fm.removeItem(journal.stage);
    }
    return staged;
}

KitResult<void> KitInstaller::requireNoRetainedArtifacts(const std::string& destination,
                                                         bool creatingQuarantine,
                                                         KitFileManager& fm) {
    std::string base = fs::lastComponent(destination);
    std::string parent = fs::deletingLastComponent(destination);
    auto names = fm.contentsOfDirectory(parent);
    if (!names) return failKit(names.error());
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    auto startsWith = [](const std::string& name, const std::string& prefix) {
        return name.compare(0, prefix.size(), prefix) == 0;
    };
    for (const auto& name : sorted) {
        bool leftover = startsWith(name, base + ".stage-") ||
                        startsWith(name, base + ".lkg.retired-") ||
                        (creatingQuarantine &&
                         (name == base + ".quarantine" || startsWith(name, base + ".quarantine-")));
        if (leftover) {
            return failKit(KitInstallFailure(
                KitInstallOperation::preflight, (parent == "/" ? "" : parent) + "/" + name,
                "A previous toolkit recovery copy needs your attention before corvantis can make "
                "another." +
                    std::string(kKeepCopiesAdvice),
                KitInstallFailure::RetentionReason::keepExistingCopies));
        }
    }
    return {};
}

}  // namespace dudodozo
