// KitFileManager: the file manager through which the toolkit installer lists, copies, moves and
// removes whole items. The default manager forwards to platform::fs; a test derives from it to
// make one step fail, as an EnvWrapper would.
//
// Paths are absolute. The default manager keeps no state and may be used from any thread.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/FsTree.h"

namespace dudodozo {

class KitFileManager {
  public:
    KitFileManager() = default;
    virtual ~KitFileManager() = default;
    KitFileManager(const KitFileManager&) = delete;
    KitFileManager& operator=(const KitFileManager&) = delete;

    // The process-wide manager backed by platform::fs.
    static KitFileManager& defaultManager();

    // Whether something exists at path, following links; errors count as absent.
    virtual bool fileExists(const std::string& path);
    // Names in the folder, hidden ones included, ascending.
    virtual platform::Result<std::vector<std::string>> contentsOfDirectory(const std::string& path);
    // Creates a folder (mode 0755 less the umask). Without intermediates an existing path
    // answers EEXIST; with them an existing folder is accepted.
    virtual platform::Result<void> createDirectory(const std::string& path,
                                                   bool withIntermediateDirectories);
    // Copies a regular file to a new path, keeping its permission bits.
    virtual platform::Result<void> copyItem(const std::string& source, const std::string& target);
    // Moves an item to a path where nothing exists.
    virtual platform::Result<void> moveItem(const std::string& source, const std::string& target);
    // Removes a file, link or whole folder.
    virtual platform::Result<void> removeItem(const std::string& path);
    // Sets the permission bits of a file (a link in the last component is refused).
    virtual platform::Result<void> setPosixPermissions(const std::string& path, mode_t mode);
    // Every entry below root, links listed and not followed (platform::fs::walkTree).
    virtual platform::Result<std::vector<platform::fs::TreeEntry>> enumerateTree(
        const std::string& root);
    // The whole content of a regular file (a link in the last component is refused).
    virtual platform::Result<platform::Bytes> contents(const std::string& path);
};

// The bounds of what the installer reads whole: its journal names a few folders and digests, a
// release record or template manifest lists every toolkit file, a toolkit file is a script, a
// template or a page asset.
inline constexpr std::size_t kMaxInstallJournalBytes = 1 << 20;
inline constexpr std::size_t kMaxKitRecordBytes = 16 << 20;
inline constexpr std::size_t kMaxKitFileBytes = 64 << 20;

// Reads a file of the toolkit or of the installer as platform::fs::readRegularFile does: a link
// at path, a FIFO, a folder or a file larger than limit is refused at once, never followed,
// waited on or read whole. The error names the path.
platform::Result<platform::Bytes> readKitFile(const std::string& path, std::size_t limit);

}  // namespace dudodozo
