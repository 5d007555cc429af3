// The deck registry's writes: register, remove, the guarded mutation and the atomic publication.
#include <cerrno>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/HexText.h"
#include "platform/Json.h"
#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckRegistryFailure;
using Kind = NativeDeckRegistryFailure::Kind;

std::unexpected<Failure> textFailure(Kind kind, std::string text) {
    return std::unexpected(Failure::withText(kind, std::move(text)));
}

std::unexpected<Failure> changed() {
    return std::unexpected(Failure::registryChanged());
}

std::string errorText(const platform::Error& error) {
    return fs::errorText(error.code);
}

}  // namespace

void NativeDeckRegistry::removeStrayStages(const ParentBinding& parent) const {
    const std::string prefix = "." + parent.leaf + ".stage.";
    auto names = fs::listDirectory(parent.descriptor.get());
    if (!names) return;
    bool removed = false;
    for (const std::string& name : *names) {
        if (!name.starts_with(prefix) ||
            !platform::isUUIDText(std::string_view(name).substr(prefix.size()))) {
            continue;
        }
        auto status = fs::statAt(parent.descriptor.get(), name);
        if (!status || !status->isRegular() || status->owner != fs::effectiveUserId() ||
            status->linkCount != 1) {
            continue;
        }
        if (fs::unlinkAt(parent.descriptor.get(), name)) removed = true;
    }
    if (removed) (void)fs::syncDirectory(parent.descriptor.get());
}

NativeDeckRegistryResult<NativeDeckRegistryFileIdentity> NativeDeckRegistry::readNamedIdentity(
    const ParentBinding& parent, const std::string& name) const {
    const int folder = parent.descriptor.get();
    auto listed = fs::statAt(folder, name);
    if (!listed || !listed->isRegular()) return changed();
    auto fd = fs::openAt(folder, name, O_RDONLY | O_NONBLOCK);
    if (!fd) return changed();
    auto first = fs::fstat(fd->get());
    if (!first || first->device != listed->device || first->inode != listed->inode)
        return changed();
    // The displaced registry is the application's own file, bound as the registry itself is.
    auto bytes = fs::readAll(fd->get(), kMaxBytes);
    auto after = fs::fstat(fd->get());
    auto named = fs::statAt(folder, name);
    if (!bytes || !after || !named) return changed();
    for (const fs::FileStatus* s : {&*after, &*named}) {
        if (s->device != first->device || s->inode != first->inode || s->size != first->size ||
            s->modified != first->modified || s->changed != first->changed) {
            return changed();
        }
    }
    if (first->size < 0 || static_cast<std::size_t>(first->size) != bytes->size()) return changed();
    return fileIdentity(*first, *bytes);
}

NativeDeckRegistryResult<void> NativeDeckRegistry::publish(
    const std::string& bytes, const ParentBinding& parent,
    const NativeDeckRegistryPredecessor& predecessor) const {
    const int folder = parent.descriptor.get();
    auto uuid = platform::randomUUID();
    if (!uuid) {
        return textFailure(Kind::publicationFailed,
                           "cannot create the registry candidate: " + uuid.error().message);
    }
    const std::string stage = "." + parent.leaf + ".stage." + *uuid;
    auto fd = fs::openAt(folder, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
        return textFailure(Kind::publicationFailed,
                           "cannot create the registry candidate: " + errorText(fd.error()));
    }
    bool keepStage = false;
    auto land = [&]() -> NativeDeckRegistryResult<void> {
        if (auto written = fs::writeAll(fd->get(), platform::asBytes(bytes)); !written) {
            return textFailure(Kind::publicationFailed, "cannot write the registry candidate: " +
                                                            errorText(written.error()));
        }
        auto moded = fs::fchmod(fd->get(), 0600);
        auto synced = moded ? fs::fullSync(fd->get())
                            : platform::Result<void>(std::unexpected(moded.error()));
        if (!synced) {
            return textFailure(
                Kind::publicationFailed,
                "cannot synchronize the registry candidate: " + errorText(synced.error()));
        }
        if (auto bound = validateParent(parent); !bound) return bound;
        auto current = readRaw(parent);
        if (!current) return std::unexpected(current.error());
        if (!(current->predecessor == predecessor)) return changed();
        if (!predecessor.isPresent()) {
            if (auto renamed = fs::renameExclusive(folder, stage, folder, parent.leaf); !renamed) {
                if (renamed.error().code == EEXIST) return changed();
                return textFailure(Kind::publicationFailed, "cannot publish the first registry: " +
                                                                errorText(renamed.error()));
            }
            return {};
        }
        if (auto swapped = fs::renameSwap(folder, stage, folder, parent.leaf); !swapped) {
            if (swapped.error().code == ENOENT) return changed();
            return textFailure(
                Kind::publicationFailed,
                "cannot exchange the registry atomically: " + errorText(swapped.error()));
        }
        // The stage name now holds the displaced file: it must be the one the caller read.
        NativeDeckRegistryResult<void> verdict;
        auto displaced = readNamedIdentity(parent, stage);
        const auto& expected = *predecessor.file;
        if (!displaced) {
            verdict = std::unexpected(displaced.error());
        } else if (displaced->device != expected.device || displaced->inode != expected.inode ||
                   displaced->size != expected.size ||
                   displaced->modifiedSeconds != expected.modifiedSeconds ||
                   displaced->modifiedNanoseconds != expected.modifiedNanoseconds ||
                   displaced->sha256 != expected.sha256) {
            verdict = changed();
        } else if (auto retired = fs::unlinkAt(folder, stage); !retired) {
            verdict =
                textFailure(Kind::publicationFailed,
                            "cannot retire the displaced registry: " + errorText(retired.error()));
        } else {
            return {};
        }
        // Put the displaced file back under its name; the stage holds the candidate again.
        if (!fs::renameSwap(folder, stage, folder, parent.leaf)) {
            keepStage = true;
            return textFailure(Kind::publicationFailed,
                               "registry predecessor classification failed and rollback was "
                               "unavailable");
        }
        return verdict;
    };
    auto landed = land();
    fd->reset();
    if (!landed) {
        if (!keepStage) (void)fs::unlinkAt(folder, stage);
        return landed;
    }
    if (auto synced = fs::syncDirectory(folder); !synced) {
        return textFailure(Kind::publicationFailed, "cannot synchronize the registry directory: " +
                                                        errorText(synced.error()));
    }
    return {};
}

NativeDeckRegistryResult<NativeDeckRegistrySnapshot> NativeDeckRegistry::mutate(
    const NativeDeckRegistrySnapshot& expected, const Pinned& pinned,
    const Transform& transform) const {
    auto parent = openParent();
    if (!parent) return std::unexpected(parent.error());
    const std::string registryPath = parent->canonicalPath == "/"
                                         ? "/" + parent->leaf
                                         : parent->canonicalPath + "/" + parent->leaf;
    if (expected.registryPath != registryPath) return changed();
    auto lock = lockRegistry(*parent, fs::LockMode::exclusive);
    if (!lock) return std::unexpected(lock.error());
    removeStrayStages(*parent);

    auto current = readRaw(*parent);
    if (!current) return std::unexpected(current.error());
    if (!(current->predecessor == expected.predecessor) ||
        current->values != expected.recordedValues()) {
        return changed();
    }
    auto inventory =
        captureInventory(current->values, Inventory{expected.entries, expected.unavailable});
    if (!inventory) return std::unexpected(inventory.error());
    auto transformed = transform(current->values, inventory->entries);
    if (!transformed) return std::unexpected(transformed.error());
    auto& [next, unchanged] = *transformed;
    if (unchanged) return expected;

    Inventory expectedNext;
    std::map<std::string, NativeDeckRegistryEntry> bySlug;
    for (const auto& e : inventory->entries)
        bySlug[e.slug] = e;
    for (const auto& [slug, entry] : pinned)
        bySlug[slug] = entry;
    for (auto& [slug, entry] : bySlug)
        expectedNext.entries.push_back(entry);
    for (const auto& e : inventory->unavailable) {
        auto kept = next.find(e.slug);
        if (kept != next.end() && kept->second == e.registeredPath) {
            expectedNext.unavailable.push_back(e);
        }
    }
    auto candidate = captureInventory(next, expectedNext);
    if (!candidate) return std::unexpected(candidate.error());
    if (auto again = captureInventory(next, *candidate); !again)
        return std::unexpected(again.error());

    if (auto bound = validateParent(*parent); !bound) return std::unexpected(bound.error());
    auto before = readRaw(*parent);
    if (!before) return std::unexpected(before.error());
    if (!(before->predecessor == current->predecessor)) return changed();

    platform::Json object = platform::Json::object();
    for (const auto& [slug, path] : next)
        object[slug] = path;
    auto text = platform::writeJson(object, {.prettyPrinted = true, .escapeSlashes = false});
    if (!text) {
        return textFailure(Kind::publicationFailed,
                           "the registry values cannot be represented as JSON");
    }
    if (auto published = publish(*text + "\n", *parent, current->predecessor); !published) {
        return std::unexpected(published.error());
    }

    auto after = readRaw(*parent);
    if (!after) return std::unexpected(after.error());
    auto result = captureInventory(after->values, *candidate);
    if (!result) return std::unexpected(result.error());
    if (auto bound = validateParent(*parent); !bound) return std::unexpected(bound.error());
    return NativeDeckRegistrySnapshot{registryPath, after->predecessor, std::move(result->entries),
                                      std::move(result->unavailable)};
}

NativeDeckRegistryResult<NativeDeckRegistrySnapshot> NativeDeckRegistry::registerDeck(
    const std::string& slug, const std::string& deckPath,
    const NativeDeckRegistrySnapshot& expected) const {
    if (auto valid = validateSlug(slug); !valid) return std::unexpected(valid.error());
    auto entry = captureRoot(slug, deckPath);
    if (!entry) return std::unexpected(entry.error());
    return mutate(
        expected, {{slug, *entry}},
        [&](const std::map<std::string, std::string>& map,
            const std::vector<NativeDeckRegistryEntry>& entries)
            -> NativeDeckRegistryResult<std::pair<std::map<std::string, std::string>, bool>> {
            for (const auto& current : entries) {
                if (current.slug == slug && current.canonicalRoot == entry->canonicalRoot) {
                    return std::make_pair(map, true);
                }
            }
            for (const auto& current : entries) {
                if (current.slug == slug) continue;
                if (current.canonicalRoot == entry->canonicalRoot ||
                    (current.rootDevice == entry->rootDevice &&
                     current.rootInode == entry->rootInode)) {
                    return std::unexpected(
                        Failure::forSlug(Kind::deckRootAlreadyRegistered, current.slug));
                }
            }
            auto next = map;
            next[slug] = entry->canonicalRoot;
            return std::make_pair(std::move(next), false);
        });
}

NativeDeckRegistryResult<NativeDeckRegistrySnapshot> NativeDeckRegistry::remove(
    const std::string& slug, const NativeDeckRegistrySnapshot& expected) const {
    if (auto valid = validateSlug(slug); !valid) return std::unexpected(valid.error());
    return mutate(
        expected, {},
        [&](const std::map<std::string, std::string>& map,
            const std::vector<NativeDeckRegistryEntry>&)
            -> NativeDeckRegistryResult<std::pair<std::map<std::string, std::string>, bool>> {
            if (!map.contains(slug)) {
                return std::unexpected(Failure::forSlug(Kind::entryMissing, slug));
            }
            auto next = map;
            next.erase(slug);
            return std::make_pair(std::move(next), false);
        });
}

}  // namespace dudodozo
