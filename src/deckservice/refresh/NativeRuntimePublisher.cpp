// The refresh transaction: locks, recovery of an earlier transaction, the kit's canonical runtime,
// classification of the deck, staging, the "pre" record, the landing, the "post" record, and the
// final proof by the verifier; with what each failure leaves behind.
#include "deckservice/refresh/NativeRuntimePublisher.h"

#include <fcntl.h>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "model/KitPublicationLock.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

namespace fs = platform::fs;
using platform::Json;

NativeRuntimeRefreshOutcome refused(const RefreshFailure& failure) {
    return NativeRuntimeRefreshOutcome::refused(std::string(refusalCode), failure.detail);
}

Refreshed<fs::FileLock> kitPublicationLock(const OpenRoot& kit) {
    auto file = fs::open(KitPublicationLock::path(kit.identity.path), O_RDWR | O_CREAT, 0600);
    if (!file) return refreshFailure("selected kit publication lock is unavailable");
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular())
        return refreshFailure("selected kit publication lock is unsafe");
    auto lock = fs::FileLock::acquire(std::move(*file), fs::LockMode::shared, fs::LockWait::block);
    if (!lock) return refreshFailure("selected kit publication lock is unsafe");
    return std::move(*lock);
}

// Both roots reopened by their canonical paths must still be the folders first opened.
Refreshed<> rootCheck(const OpenRoot& kit, const OpenRoot& deck) {
    auto kitAgain = openCanonicalRoot(kit.identity.path, "selected kit");
    if (!kitAgain) return std::unexpected(kitAgain.error());
    if (kitAgain->identity != kit.identity)
        return refreshFailure("selected kit root changed during native runtime refresh");
    auto deckAgain = openCanonicalRoot(deck.identity.path, "selected deck");
    if (!deckAgain) return std::unexpected(deckAgain.error());
    if (deckAgain->identity != deck.identity)
        return refreshFailure("selected deck root changed during native runtime refresh");
    return {};
}

Refreshed<> sameRelease(int kitFD, const CanonicalRuntime& canon, const std::string& expected,
                        const std::string& detail) {
    auto again = captureCanonicalRuntime(kitFD, expected);
    if (!again) return std::unexpected(again.error());
    if (*again != canon) return refreshFailure(detail);
    return {};
}

// The root check, the release once more, and the verifier's answer on the deck.
Refreshed<NativeRuntimeCurrentProof> finalProof(const OpenRoot& kit, const OpenRoot& deck,
                                                const CanonicalRuntime& canon,
                                                const std::string& expected) {
    if (auto checked = rootCheck(kit, deck); !checked) return std::unexpected(checked.error());
    if (auto same = sameRelease(kit.fd(), canon, expected,
                                "selected release changed before final runtime proof");
        !same) {
        return std::unexpected(same.error());
    }
    auto verified =
        NativeRuntimeVerifier::verifyCurrent(kit.identity.path, deck.identity.path, expected);
    if (!verified.isCurrent())
        return refreshFailure("native runtime postflight refused: " + verified.detail);
    return verified.proof;
}

// A transaction that has not landed anything is retired; its error stands unless retiring fails.
RefreshFailure discard(const std::string& control, const Journal& journal, RefreshFailure cause) {
    if (journal.phase != Phase::prepared && journal.phase != Phase::prehistory)
        return RefreshFailure{"a non-prepared runtime transaction cannot be discarded"};
    if (auto cleaned = cleanup(control, journal.transaction); !cleaned) return cleaned.error();
    return cause;
}

// A landing that failed goes back to the pre-images; journal and marker stay for the next
// recovery when that does not verify.
RefreshFailure rollBack(const std::string& control, const OpenRoot& deck, const Journal& journal,
                        RefreshFailure cause) {
    if (auto back =
            land(journal.rollback, journal.forward, control, deck.fd(), journal.transaction);
        !back) {
        return back.error();
    }
    auto restored = endpointsMatch(deck.fd(), journal.rollback);
    if (!restored) return restored.error();
    if (!*restored) return RefreshFailure{"native runtime rollback did not verify"};
    if (auto removed = removeMarker(deck.fd(), journal.transaction); !removed)
        return removed.error();
    if (auto cleaned = cleanup(control, journal.transaction); !cleaned) return cleaned.error();
    return cause;
}

NativeRuntimeRefreshOutcome performRefresh(
    const std::string& kitRoot, const std::string& deckRoot, const std::string& expected,
    const std::optional<std::string>& stateRoot, bool allowExplicitAdoption,
    const std::function<void(const platform::Bytes&)>& preview) {
    if (!RuntimeRules::isSHA256Text(expected))
        return refused({"the selected release identity is malformed"});
    // Declared in this order so that they are released in reverse: the refresh lock, the kit
    // publication lock, then the deck and kit descriptors.
    auto kit = openCanonicalRoot(kitRoot, "selected kit");
    if (!kit) return refused(kit.error());
    auto deck = openCanonicalRoot(deckRoot, "selected deck");
    if (!deck) return refused(deck.error());
    auto kitLock = kitPublicationLock(*kit);
    if (!kitLock) return refused(kitLock.error());
    auto control = controlDirectory(stateRoot, *deck);
    if (!control) return refused(control.error());
    auto deckLock = acquireExclusiveLock(*control + "/" + kLockName);
    if (!deckLock) return refused(deckLock.error());

    auto hadJournal = recoverIfNeeded(*control, *kit, *deck);
    if (!hadJournal) return refused(hadJournal.error());
    auto canon = captureCanonicalRuntime(kit->fd(), expected);
    if (!canon) return refused(canon.error());
    if (auto checked = rootCheck(*kit, *deck); !checked) return refused(checked.error());
    auto cls = classify(deck->fd(), *canon, allowExplicitAdoption);
    if (!cls) return refused(cls.error());

    const auto proofOf = [&](std::vector<std::string> exactPaths,
                             NativeRuntimeCurrentProof verification) {
        return NativeRuntimeRefreshProof{kit->identity.path,    deck->identity.path,
                                         canon->version,        canon->releaseSHA256,
                                         std::move(exactPaths), std::move(verification)};
    };
    if (cls->isCurrent) {
        auto proof = finalProof(*kit, *deck, *canon, expected);
        if (!proof) return refused(proof.error());
        auto made = proofOf(cls->exactPaths, *proof);
        return *hadJournal ? NativeRuntimeRefreshOutcome::refreshed(std::move(made))
                           : NativeRuntimeRefreshOutcome::current(std::move(made));
    }

    if (preview) {
        auto runtime = readOptionalRegular(kit->fd(), std::string("template/") + kPageRuntime);
        auto sha = canon->files.find(kPageRuntime);
        auto mode = canon->modes.find(kPageRuntime);
        if (runtime && *runtime && sha != canon->files.end() && mode != canon->modes.end() &&
            platform::sha256Hex((*runtime)->bytes) == sha->second &&
            (*runtime)->mode == mode->second) {
            preview((*runtime)->bytes);
        }
    }

    auto staged = stage(*control, *kit, *deck, *canon, cls->retired, cls->seedLanguage,
                        cls->approvedPreimages, expected);
    if (!staged) return refused(staged.error());
    Journal journal = std::move(*staged);

    if (auto same = sameRelease(kit->fd(), *canon, expected,
                                "the selected release changed while its runtime was staged");
        !same) {
        return refused(discard(*control, journal, same.error()));
    }
    if (auto checked = rootCheck(*kit, *deck); !checked)
        return refused(discard(*control, journal, checked.error()));
    auto pre = recordHistory(*control, *deck, journal, journal.rollback, "pre");
    if (!pre) return refused(discard(*control, journal, pre.error()));
    journal = std::move(*pre);

    auto landed = landForward(*control, *deck, journal);
    if (!landed) return refused(rollBack(*control, *deck, journal, landed.error()));
    journal = std::move(*landed);
    auto postflight = [&]() -> Refreshed<> {
        if (auto checked = rootCheck(*kit, *deck); !checked) return checked;
        auto again = captureCanonicalRuntime(kit->fd(), expected);
        auto matches = endpointsMatch(deck->fd(), journal.forward);
        if (!again || *again != *canon || !matches || !*matches)
            return refreshFailure(
                "runtime release or published endpoint changed before postflight");
        return {};
    }();
    if (!postflight) return refused(rollBack(*control, *deck, journal, postflight.error()));

    auto post = recordHistory(*control, *deck, journal, journal.forward, "post");
    if (!post) return refused(post.error());
    journal = std::move(*post);
    auto stillLanded = endpointsMatch(deck->fd(), journal.forward);
    if (!stillLanded) return refused(stillLanded.error());
    if (!*stillLanded) return refused({"published runtime no longer matches its journal"});
    if (auto removed = removeMarker(deck->fd(), journal.transaction); !removed)
        return refused(removed.error());
    if (auto cleaned = cleanup(*control, journal.transaction); !cleaned)
        return refused(cleaned.error());

    auto proof = finalProof(*kit, *deck, *canon, expected);
    if (!proof) return refused(proof.error());
    return NativeRuntimeRefreshOutcome::refreshed(proofOf(journal.exactPaths, *proof));
}

}  // namespace

MayWrite& mayWrite() {
    static MayWrite predicate = [](const std::string&) { return true; };
    return predicate;
}

NativeRuntimeRefreshOutcome refresh(const RefreshRequest& request) {
    if (!mayWrite()(request.deckRoot)) {
        return NativeRuntimeRefreshOutcome::refused(std::string(volumeRefusalCode),
                                                    std::string(volumeRefusalDetail));
    }
    return performRefresh(request.kitRoot, request.deckRoot, request.expectedReleaseManifestSHA256,
                          request.stateRoot, false, request.preparePreview);
}

NativeRuntimeRefreshOutcome adoptPrivateStage(const std::string& kitRoot,
                                              const std::string& deckRoot,
                                              const std::string& expectedReleaseManifestSHA256,
                                              const std::optional<std::string>& stateRoot) {
    return performRefresh(kitRoot, deckRoot, expectedReleaseManifestSHA256, stateRoot, true, {});
}

Refreshed<Classification> classify(int deckFD, const CanonicalRuntime& canon,
                                   bool allowExplicitAdoption) {
    auto marker = entryExists(deckFD, kMarker);
    if (!marker) return std::unexpected(marker.error());
    if (*marker)
        return refreshFailure("an unowned .dudodozo-runtime-syncing marker blocks native recovery");

    Classification cls;
    const auto approve = [&](const std::string& path, const std::optional<RegularFile>& file) {
        cls.approvedPreimages[path] =
            file ? ApprovedPreimage::of(platform::sha256Hex(file->bytes), file->mode)
                 : ApprovedPreimage::absent();
    };
    auto stampFile = readOptionalRegular(deckFD, kStamp);
    if (!stampFile) return std::unexpected(stampFile.error());
    auto legacyFile = readOptionalRegular(deckFD, kLegacyStamp);
    if (!legacyFile) return std::unexpected(legacyFile.error());
    approve(kStamp, *stampFile);
    approve(kLegacyStamp, *legacyFile);

    RegularFile chosen;
    if (*stampFile) {
        chosen = **stampFile;
    } else if (*legacyFile) {
        chosen = **legacyFile;
    } else if (allowExplicitAdoption) {
        chosen = RegularFile{stampBytes(canon), RuntimeRules::kPlainMode};
    } else {
        return refreshFailure("no runtime provenance stamp exists; explicit adoption is required");
    }

    auto stamp = platform::parseJson(chosen.bytes);
    auto version = stamp ? platform::stringMember(*stamp, "version") : std::nullopt;
    const Json* filesJson = stamp ? RuntimeRules::member(*stamp, "files") : nullptr;
    auto stampFiles = filesJson ? stringMap(*filesJson) : std::nullopt;
    if (!stamp || !stamp->is_object() || !version || version->empty() || !stampFiles)
        return refreshFailure("runtime provenance stamp has an invalid schema");
    std::optional<std::map<std::string, int>> stampModes;
    if (const Json* modesJson = RuntimeRules::member(*stamp, "modes")) {
        stampModes = modeMap(*modesJson);
        bool inFiles = stampModes.has_value();
        if (stampModes)
            for (const auto& [path, mode] : *stampModes)
                inFiles = inFiles && stampFiles->contains(path);
        if (!inFiles) return refreshFailure("runtime provenance modes are invalid");
    }

    for (const auto& [path, sha] : *stampFiles)
        if (!canon.files.contains(path) && path != kLanguageTable) cls.retired.insert(path);

    auto language = readOptionalRegular(deckFD, kLanguageTable);
    if (!language) return std::unexpected(language.error());
    if (*language) {
        auto table = platform::parseJson((*language)->bytes);
        if (!table || !table->is_object())
            return refreshFailure("deck language table is not a JSON object");
    }
    cls.seedLanguage = canon.files.contains(kLanguageTable) && !*language;
    if (cls.seedLanguage) cls.approvedPreimages[kLanguageTable] = ApprovedPreimage::absent();

    for (const auto& [path, sha] : canon.files) {
        if (path == kLanguageTable) continue;
        auto mode = canon.modes.find(path);
        if (mode == canon.modes.end())
            return refreshFailure("canonical runtime inventory is incomplete");
        auto file = readOptionalRegular(deckFD, path);
        if (!file) return std::unexpected(file.error());
        approve(path, *file);
        if (!*file) continue;
        const std::string fileSHA = platform::sha256Hex((*file)->bytes);
        if (fileSHA == sha && (*file)->mode == mode->second) continue;
        auto recorded = stampFiles->find(path);
        if (recorded == stampFiles->end() || recorded->second != fileSHA)
            return refreshFailure("runtime member " + path + " contains local or unproven bytes");
        if (stampModes) {
            auto recordedMode = stampModes->find(path);
            if (recordedMode == stampModes->end() || recordedMode->second != (*file)->mode)
                return refreshFailure("runtime member " + path +
                                      " contains a local or unproven mode");
        }
    }
    for (const auto& path : cls.retired) {
        auto file = readOptionalRegular(deckFD, path);
        if (!file) return std::unexpected(file.error());
        approve(path, *file);
        if (!*file) continue;
        if (stampFiles->at(path) != platform::sha256Hex((*file)->bytes))
            return refreshFailure("retired runtime member " + path +
                                  " contains local or unproven bytes");
        if (stampModes) {
            auto recordedMode = stampModes->find(path);
            if (recordedMode == stampModes->end() || recordedMode->second != (*file)->mode)
                return refreshFailure("retired runtime member " + path +
                                      " contains a local or unproven mode");
        }
    }

    std::set<std::string> current;
    for (const auto& [path, sha] : canon.files)
        current.insert(path);
    cls.exactPaths = orderedExactPaths(current, cls.retired, cls.seedLanguage);
    std::set<std::string> approvedKeys;
    for (const auto& [path, preimage] : cls.approvedPreimages)
        approvedKeys.insert(path);
    if (approvedKeys != std::set<std::string>(cls.exactPaths.begin(), cls.exactPaths.end()))
        return refreshFailure("approved runtime inventory is incomplete");

    bool current_ = cls.retired.empty() && !cls.seedLanguage && *stampFile &&
                    (*stampFile)->mode == RuntimeRules::kPlainMode && !*legacyFile &&
                    *version == canon.version && *stampFiles == canon.files && stampModes &&
                    *stampModes == canon.modes;
    if (current_) {
        for (const auto& e : desiredEndpoints(canon, {}, cls.seedLanguage)) {
            if (e.path == kStamp) continue;
            auto matches = endpointMatches(deckFD, e);
            if (!matches) return std::unexpected(matches.error());
            if (!*matches) {
                current_ = false;
                break;
            }
        }
    }
    cls.isCurrent = current_;
    return cls;
}

std::vector<Endpoint> desiredEndpoints(const CanonicalRuntime& canon,
                                       const std::set<std::string>& retired, bool seedLanguage) {
    std::vector<Endpoint> out;
    for (const auto& [path, sha] : canon.files) {
        if (path == kLanguageTable && !seedLanguage) continue;
        auto mode = canon.modes.find(path);
        out.push_back(
            Endpoint{path, true, sha,
                     mode == canon.modes.end() ? std::nullopt : std::optional<int>(mode->second),
                     std::nullopt});
    }
    for (const auto& path : retired)
        out.push_back(Endpoint{path, false, {}, {}, {}});
    out.push_back(Endpoint{kLegacyStamp, false, {}, {}, {}});
    out.push_back(Endpoint{kStamp, true, platform::sha256Hex(stampBytes(canon)),
                           RuntimeRules::kPlainMode, std::nullopt});
    return out;
}

Refreshed<Journal> stage(const std::string& control, const OpenRoot& kit, const OpenRoot& deck,
                         const CanonicalRuntime& canon, const std::set<std::string>& retired,
                         bool seedLanguage,
                         const std::map<std::string, ApprovedPreimage>& approvedPreimages,
                         const std::string& expectedReleaseManifestSHA256) {
    auto uuid = platform::randomUUID();
    if (!uuid) return refreshFailure(uuid.error().message);
    const std::string transaction = "tx-" + *uuid;
    const std::string folder = stageFolder(control, transaction);

    auto staged = [&]() -> Refreshed<Journal> {
        if (auto made = createPrivateDirectory(folder + "/targets"); !made)
            return std::unexpected(made.error());
        if (auto made = createPrivateDirectory(folder + "/preimages"); !made)
            return std::unexpected(made.error());
        std::vector<Endpoint> forward = desiredEndpoints(canon, retired, seedLanguage);
        std::set<std::string> paths;
        for (const auto& e : forward)
            paths.insert(e.path);
        std::set<std::string> approvedKeys;
        for (const auto& [path, preimage] : approvedPreimages)
            approvedKeys.insert(path);
        if (approvedKeys != paths)
            return refreshFailure("approved runtime inventory does not match staged paths");

        Journal journal;
        journal.transaction = transaction;
        journal.kit = kit.identity;
        journal.deck = deck.identity;
        journal.releaseSHA256 = expectedReleaseManifestSHA256;
        journal.phase = Phase::prepared;
        journal.history = History::pending;
        for (auto& e : forward) {
            if (e.exists) {
                platform::Bytes bytes;
                if (e.path == kStamp) {
                    bytes = stampBytes(canon);
                } else {
                    auto member = readOptionalRegular(kit.fd(), "template/" + e.path);
                    if (!member) return std::unexpected(member.error());
                    if (!*member)
                        return refreshFailure("staged kit member " + e.path + " is missing");
                    bytes = std::move((*member)->bytes);
                }
                if (auto written = durableWrite(folder + "/targets/" + e.path, bytes,
                                                e.mode.value_or(RuntimeRules::kPlainMode));
                    !written) {
                    return std::unexpected(written.error());
                }
                e.source = "targets/" + e.path;
            }
            auto current = readOptionalRegular(deck.fd(), e.path);
            if (!current) return std::unexpected(current.error());
            const ApprovedPreimage& approved = approvedPreimages.at(e.path);
            Endpoint back{e.path, false, {}, {}, {}};
            if (!*current && !approved.regular) {
                // absent before, absent in the rollback
            } else if (*current && approved.regular &&
                       platform::sha256Hex((*current)->bytes) == approved.hash &&
                       (*current)->mode == approved.mode) {
                if (auto written = durableWrite(folder + "/preimages/" + e.path, (*current)->bytes,
                                                (*current)->mode);
                    !written) {
                    return std::unexpected(written.error());
                }
                back = Endpoint{e.path, true, approved.hash, approved.mode, "preimages/" + e.path};
            } else {
                return refreshFailure("runtime member " + e.path + " changed after approval");
            }
            journal.exactPaths.push_back(e.path);
            journal.rollback.push_back(std::move(back));
        }
        journal.forward = std::move(forward);
        if (auto valid = validateJournal(journal, control); !valid)
            return std::unexpected(valid.error());
        if (auto written = writeJournal(journal, control); !written)
            return std::unexpected(written.error());
        return journal;
    }();
    if (!staged && !fs::statAt(AT_FDCWD, control + "/" + kJournalName))
        (void)fs::removeTree(folder);
    return staged;
}

}  // namespace dudodozo::NativeRuntimePublisher
