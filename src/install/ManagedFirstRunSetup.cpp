#include "install/ManagedFirstRunSetup.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <variant>

#include "deckservice/refresh/NativeHelpDeckRestore.h"
#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "install/KitFileManager.h"
#include "platform/Fs.h"
#include "platform/FsTree.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "store/deck/NativeDeckRegistry.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace fs = platform::fs;
using platform::Json;

namespace {

using Op = ManagedSetupOperation;

constexpr const char* kMarkerText =
    "corvantis first-run setup is incomplete. Reopen corvantis to retry.\n";
const char* const kCoreFiles[] = {"deck.html", "presenter-notes-EN.md", "presenter-notes-SK.md"};
const char* const kForceRemoved[] = {"deck.html", "presenter-notes-EN.md", "presenter-notes-SK.md",
                                     "assets"};
const char* const kOwnedNames[] = {"deck.html",
                                   "presenter-notes-EN.md",
                                   "presenter-notes-SK.md",
                                   "hidden-slides.js",
                                   "notes-en.js",
                                   "notes-sk.js",
                                   "AGENTS.md",
                                   "DESIGN.md"};
const std::pair<const char*, const char*> kSeeds[] = {
    {"hidden-slides.js", "window.DECK_HIDDEN = [];\n"},
    {"notes-en.js",
     "window.DECK_LANGS = window.DECK_LANGS || {};\nwindow.DECK_LANGS[\"en\"] = { label: "
     "\"English\", fields: [], notes: {} };\n"},
    {"notes-sk.js",
     "window.DECK_LANGS = window.DECK_LANGS || {};\nwindow.DECK_LANGS[\"sk\"] = { label: "
     "\"Slovensky\", fields: [], notes: {} };\n"},
};

// A copy step fails with its own set-up failure or a platform error that the caller names.
using CopyError = std::variant<ManagedSetupFailure, platform::Error>;
using CopyResult = std::expected<void, CopyError>;

ManagedSetupFailure starterFailure(std::string member, std::string detail) {
    return ManagedSetupFailure{Op::starter, std::move(member), std::move(detail)};
}

ManagedSetupFailure named(const CopyError& error, const std::string& member) {
    if (const auto* failure = std::get_if<ManagedSetupFailure>(&error)) return *failure;
    return starterFailure(member, std::get<platform::Error>(error).message);
}

CopyResult copyOwnedItem(const std::string& source, const std::string& target, bool nativeDeck) {
    if (!fs::exists(source)) {
        return std::unexpected(CopyError(starterFailure(source, "required source is missing")));
    }
    if (fs::isDirectory(source)) {
        if (fs::exists(target) && !fs::isDirectory(target)) {
            return std::unexpected(
                CopyError(starterFailure(target, "required directory path is occupied by a file")));
        }
        if (auto made = fs::createDirectories(target); !made) {
            return std::unexpected(CopyError(made.error()));
        }
        auto names = fs::listDirectory(source);
        if (!names) return std::unexpected(CopyError(names.error()));
        for (const auto& name : *names) {
            if (nativeDeck && !NativeRuntimeVerifier::includesNativeTemplateMember(name)) continue;
            std::string child = source + "/" + name;
            if (auto copied = copyOwnedItem(child, target + "/" + name, nativeDeck); !copied) {
                return std::unexpected(CopyError(named(copied.error(), child)));
            }
        }
        return {};
    }
    auto bytes = readKitFile(source, kMaxKitFileBytes);
    if (!bytes) return std::unexpected(CopyError(bytes.error()));
    auto status = fs::statFollowing(source);
    if (!status) return std::unexpected(CopyError(status.error()));
    if (auto made = fs::createDirectories(fs::deletingLastComponent(target)); !made) {
        return std::unexpected(CopyError(made.error()));
    }
    if (auto written = fs::writeFileAtomically(target, *bytes, {.mode = status->permissions()});
        !written) {
        return std::unexpected(CopyError(written.error()));
    }
    return {};
}

// One copy step of the set-up: a set-up failure passes, any other error names the source.
ManagedSetupResult copyStep(const std::string& source, const std::string& target, bool nativeDeck) {
    auto copied = copyOwnedItem(source, target, nativeDeck);
    if (!copied) return std::unexpected(named(copied.error(), source));
    return {};
}

bool isNotesScript(const std::string& name) {
    // "\Anotes-[a-z]{2}(?:-[A-Za-z]{2})?\.js\z"
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto letter = [&](char c) { return lower(c) || (c >= 'A' && c <= 'Z'); };
    if (name.rfind("notes-", 0) != 0 || !name.ends_with(".js")) return false;
    std::string middle = name.substr(6, name.size() - 9);
    if (middle.size() == 2) return lower(middle[0]) && lower(middle[1]);
    return middle.size() == 5 && lower(middle[0]) && lower(middle[1]) && middle[2] == '-' &&
           letter(middle[3]) && letter(middle[4]);
}

using Registry = std::map<std::string, std::string>;

std::expected<Registry, ManagedSetupFailure> readRegistry(const std::string& path) {
    Registry registry;
    if (!fs::exists(path)) return registry;
    auto bytes = readKitFile(path, NativeDeckRegistry::kMaxBytes);
    if (!bytes)
        return std::unexpected(ManagedSetupFailure{Op::registry, path, bytes.error().message});
    auto json = platform::parseJson(*bytes);
    if (!json)
        return std::unexpected(ManagedSetupFailure{Op::registry, path, json.error().message});
    bool valid = json->is_object();
    if (valid) {
        for (const auto& [key, value] : json->items()) {
            if (!value.is_string()) {
                valid = false;
                break;
            }
            registry[key] = value.get<std::string>();
        }
    }
    if (!valid) {
        return std::unexpected(ManagedSetupFailure{
            Op::registry, path, "existing registry is not a string-to-string JSON object"});
    }
    return registry;
}

void checkIn(const std::string& deck, const std::vector<std::string>& listedTemplate,
             const std::vector<std::string>& copiedStarter, bool hasAssets, bool nativeDeck) {
    std::set<std::string> paths(listedTemplate.begin(), listedTemplate.end());
    paths.insert(copiedStarter.begin(), copiedStarter.end());
    for (const char* name : kOwnedNames)
        paths.insert(name);
    if (hasAssets) paths.insert("assets");
    if (auto names = fs::listDirectory(deck)) {
        for (const auto& name : *names) {
            if (name == ".dudodozo.json" || name == "deck-presented.html" || isNotesScript(name)) {
                paths.insert(name);
            }
        }
    }
    const auto& git = ManagedFirstRunSetup::git();
    if (!git.promptFreeExecutable || !git.run) return;
    auto executable = git.promptFreeExecutable();
    if (!executable) return;
    auto deadline = platform::Clock::monotonicNow() + std::chrono::seconds(30);
    if (git.run(*executable, {"init", "-q"}, deck, deadline) != 0) return;
    if (nativeDeck && git.ensurePrivateGitExclusions) (void)git.ensurePrivateGitExclusions(deck);
    std::vector<std::string> add{"add", "-A", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    if (git.run(*executable, add, deck, deadline) != 0) return;
    std::vector<std::string> commit{"commit", "-q", "-m", "starter deck (dudodozo self-install)",
                                    "--only", "--"};
    commit.insert(commit.end(), paths.begin(), paths.end());
    (void)git.run(*executable, commit, deck, deadline);
}

}  // namespace

std::string toString(ManagedSetupOperation operation) {
    switch (operation) {
        case Op::starter:
            return "starter";
        case Op::registry:
            return "registry";
        case Op::claudeSkill:
            return "claudeSkill";
        case Op::decksDrive:
            return "decksDrive";
    }
    return {};
}

std::optional<ManagedSetupOperation> parseManagedSetupOperation(std::string_view raw) {
    for (auto op : {Op::starter, Op::registry, Op::claudeSkill, Op::decksDrive}) {
        if (toString(op) == raw) return op;
    }
    return std::nullopt;
}

std::string ManagedSetupFailure::description() const {
    return toString(operation) + " " + (member.empty() ? std::string("setup") : member) + ": " +
           detail;
}

ManagedFirstRunSetup::NewDeckRefusal& ManagedFirstRunSetup::newDeckRefusal() {
    static NewDeckRefusal* hook =
        new NewDeckRefusal([](const std::string&) { return std::optional<std::string>(); });
    return *hook;
}

ManagedFirstRunSetup::Git& ManagedFirstRunSetup::git() {
    static Git* services = new Git{
        [] { return DeckGitExecutable::promptFree(); },
        [](const std::string& executable, const std::vector<std::string>& arguments,
           const std::string& directory, platform::Clock::MonotonicInstant deadline) {
            auto status = DudodozoGitIsolation::run(executable, arguments, directory, deadline);
            return status ? std::optional<int>(*status) : std::nullopt;
        },
        [](const std::string& deckPath) {
            return DeckGitPathPolicy::ensurePrivateGitExclusions(deckPath, {});
        }};
    return *services;
}

std::vector<std::string>& ManagedFirstRunSetup::earlierShippedSkillDigests() {
    static std::vector<std::string>* digests = new std::vector<std::string>();
    return *digests;
}

ManagedSetupResult ManagedFirstRunSetup::writeRegistry(const Registry& registry,
                                                       const std::string& path) {
    Json object = Json::object();
    for (const auto& [key, value] : registry)
        object[key] = value;
    auto text = platform::writeJson(object, {.prettyPrinted = true});
    platform::Result<void> written = text ? fs::createDirectories(fs::deletingLastComponent(path))
                                          : platform::Result<void>(platform::fail(text.error()));
    if (written) written = fs::writeFileAtomically(path, platform::asBytes(*text), {.mode = 0644});
    if (!written) {
        return std::unexpected(ManagedSetupFailure{Op::registry, path, written.error().message});
    }
    return {};
}

void ManagedFirstRunSetup::bestEffortProcess(const std::vector<std::string>& arguments,
                                             const std::string& folder) {
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/env"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.workingDirectory = folder;
    options.output = platform::ProcessOutput::discard();
    options.error = platform::ProcessOutput::discard();
    (void)platform::Process::run(options);
}

std::function<void(const std::string&)> ManagedFirstRunSetup::shippedMarks(const std::string& kit) {
    return [kit](const std::string& deck) {
        auto outcome = NativeHelpDeckRestore::installShippedMarks(kit, deck, std::nullopt);
        if (!outcome) {
            platform::log::write(
                "corvantis diagnostic: [demo-example-marks-missing] phase=first-run code=" +
                std::string(outcome.error().code()));
        }
    };
}

ManagedSetupResult ManagedFirstRunSetup::installStarter(
    const std::string& kit, const std::string& decksRoot, const std::string& registryURL,
    bool force, const std::string& agentInstructionsRelativePath,
    const std::function<void(const std::string&)>& shippedMarks) {
    const std::string deck = decksRoot + "/starter";
    const std::string marker = deck + "/" + incompleteStarterMarker;

    if (agentInstructionsRelativePath != "AGENTS.md" &&
        agentInstructionsRelativePath != kMacAgentInstructions) {
        return std::unexpected(starterFailure(agentInstructionsRelativePath,
                                              "unsupported profile agent-instructions source"));
    }
    if (auto refusal = newDeckRefusal()(decksRoot)) {
        return std::unexpected(ManagedSetupFailure{Op::decksDrive, decksRoot, *refusal});
    }
    auto registry = readRegistry(registryURL);
    if (!registry) return std::unexpected(registry.error());

    bool complete = std::all_of(std::begin(kCoreFiles), std::end(kCoreFiles),
                                [&](const char* name) { return fs::exists(deck + "/" + name); });
    auto entry = registry->find("starter");
    if (!force && !fs::exists(marker)) {
        if (entry == registry->end()) {
            if (complete) {
                (*registry)["starter"] = deck;
                return writeRegistry(*registry, registryURL);
            }
        } else if (entry->second == deck) {
            if (complete) return {};
        } else {
            return {};
        }
    }

    // Prepare the folder.
    if (auto made = fs::createDirectories(deck); !made) {
        return std::unexpected(starterFailure(marker, made.error().message));
    }
    if (!force) {
        if (auto written =
                fs::writeFileAtomically(marker, platform::asBytes(kMarkerText), {.mode = 0644});
            !written) {
            return std::unexpected(starterFailure(marker, written.error().message));
        }
    } else {
        for (const char* name : kForceRemoved) {
            std::string path = deck + "/" + name;
            if (!fs::statAt(AT_FDCWD, path)) continue;
            if (auto removed = fs::removeTree(path); !removed) {
                return std::unexpected(starterFailure(path, removed.error().message));
            }
        }
    }
    const bool nativeDeck = agentInstructionsRelativePath == kMacAgentInstructions;

    // The template.
    auto templateNames = fs::listDirectory(kit + "/template");
    if (!templateNames) {
        return std::unexpected(starterFailure(kit + "/template", templateNames.error().message));
    }
    std::vector<std::string> listedTemplate;
    for (const auto& name : *templateNames) {
        if (nativeDeck && !NativeRuntimeVerifier::includesNativeTemplateMember(name)) continue;
        listedTemplate.push_back(name);
    }
    for (const auto& name : listedTemplate) {
        if (auto copied = copyStep(kit + "/template/" + name, deck + "/" + name, nativeDeck);
            !copied) {
            return copied;
        }
    }

    // The starter's own files.
    for (const char* name : kCoreFiles) {
        if (auto copied = copyStep(kit + "/starter/" + name, deck + "/" + name, nativeDeck);
            !copied) {
            return copied;
        }
    }
    auto starterNames = fs::listDirectory(kit + "/starter");
    if (!starterNames) {
        return std::unexpected(starterFailure(kit + "/starter", starterNames.error().message));
    }
    std::vector<std::string> copiedStarter;
    for (const auto& name : *starterNames) {
        if (name.front() == '.' || name == "assets" ||
            std::find(std::begin(kCoreFiles), std::end(kCoreFiles), name) != std::end(kCoreFiles)) {
            continue;
        }
        if (auto copied = copyStep(kit + "/starter/" + name, deck + "/" + name, nativeDeck);
            !copied) {
            return copied;
        }
        copiedStarter.push_back(name);
    }
    if (auto copied =
            copyStep(kit + "/" + agentInstructionsRelativePath, deck + "/AGENTS.md", nativeDeck);
        !copied) {
        return copied;
    }
    if (auto copied = copyStep(kit + "/DESIGN.md", deck + "/DESIGN.md", nativeDeck); !copied) {
        return copied;
    }
    const bool hasAssets = fs::exists(kit + "/starter/assets");
    if (hasAssets) {
        if (auto copied = copyStep(kit + "/starter/assets", deck + "/assets", nativeDeck);
            !copied) {
            return copied;
        }
    }

    // Seeds never overwrite what the user has.
    for (const auto& [name, content] : kSeeds) {
        std::string path = deck + "/" + name;
        if (fs::exists(path)) continue;
        if (auto written =
                fs::writeFileAtomically(path, platform::asBytes(content), {.mode = 0644});
            !written) {
            return std::unexpected(starterFailure(path, written.error().message));
        }
    }
    if (!nativeDeck) bestEffortProcess({"python3", "build-notes.py"}, deck);
    if (registry->find("starter") == registry->end()) {
        (*registry)["starter"] = deck;
        if (auto written = writeRegistry(*registry, registryURL); !written) return written;
    }
    if (nativeDeck && shippedMarks) shippedMarks(deck);
    if (!force) {
        if (auto removed = fs::unlinkAt(AT_FDCWD, marker); !removed) {
            return std::unexpected(starterFailure(marker, removed.error().message));
        }
    }
    checkIn(deck, listedTemplate, copiedStarter, hasAssets, nativeDeck);
    return {};
}

}  // namespace dudodozo
