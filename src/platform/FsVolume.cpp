#include "platform/FsVolume.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace dudodozo::platform::fs {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

Result<VolumeInfo> volumeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path));
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return fail(Error::fromErrno("statfs " + path));
    VolumeInfo info;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.readOnlyMount = (vfs.f_flag & ST_RDONLY) != 0;

    // Fields: id parent major:minor root mountpoint options [optional...] - type source super.
    const std::string wanted =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        if (device != wanted) continue;
        std::string field;
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (!(fields >> type)) continue;
        info.fileSystemType = unescapeMountField(type).substr(0, 16);
        info.mountPoint = unescapeMountField(mountPoint);
        // The last listed mount of a device is the one stacked on top; keep looking.
    }
    return info;
}

}  // namespace dudodozo::platform::fs
