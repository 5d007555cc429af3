// DudodozoEarlierCopies: finds older copies of the application (an earlier edition at a known
// place, or an older build of this one in an applications folder), words the offer to move one to
// the Trash, and moves it only after checking again that it is the same copy, signed by the same
// developer and not running.
//
// Linux has no code signatures: the signature test is a stand-in that accepts copies whose bundle
// identifier lies in this developer's namespace. The applications folder is ~/Applications
// (platform::paths), and the Trash is the freedesktop.org trash of the user's data folder.
// Stateless; scan and moveToTrash touch the file system and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dudodozo {

struct DudodozoEarlierCopies {
    struct Copy {
        std::string path;  // standardised
        std::string bundleID;
        std::uint64_t build = 0;
        std::string version;
        bool operator==(const Copy&) const = default;
    };

    struct Earlier {
        std::string path;  // relative to the home folder
        std::set<std::string> bundleIDs;
    };

    struct Words {
        std::string title;
        std::string text;
        std::vector<std::string> buttons;
        std::string moved;
        std::string notMoved;
        bool operator==(const Words&) const = default;
    };

    static constexpr const char* askedKey = "DudodozoEarlierCopiesAsked";

    using Signed = std::function<bool(const Copy&)>;

    static std::vector<Earlier> earlierInstalls(const std::string& bundleID);
    static std::vector<std::string> candidatePaths(const std::string& home,
                                                   const std::string& appFileName,
                                                   const std::string& bundleID);
    // The copy at path, or nothing when it is not a readable bundle with an identifier and a
    // decimal build.
    static std::optional<Copy> read(const std::string& path);
    // The stale copies among the candidates, best first.
    static std::vector<Copy> scan(const Copy& running, const std::string& appFileName,
                                  const std::string& home, const Signed& isSigned);
    static std::vector<Copy> stale(const Copy& running, const std::vector<Copy>& found,
                                   const std::string& home, const Signed& isSigned);
    static std::string key(const Copy& copy);
    static std::vector<Copy> unasked(const std::vector<Copy>& copies,
                                     const std::vector<std::string>& asked);
    static std::string place(const Copy& copy, const std::string& home);
    static Words words(const Copy& offered, const Copy& running, const std::string& appName,
                       const std::string& home);
    static bool runs(const std::string& path,
                     const std::vector<std::optional<std::string>>& bundlePaths);
    static bool teamSigned(const Copy& copy);
    static bool moveToTrash(const Copy& copy, const Signed& isSigned,
                            const std::function<bool(const std::string&)>& running);
};

}  // namespace dudodozo
