#include "coordinator/fenced/CoordinatorConstants.h"

#include "platform/Crypto.h"

namespace dudodozo::CoordinatorCore {

std::string sha256(platform::ByteView bytes) {
    return platform::sha256Hex(bytes);
}

std::vector<std::string> DurableResidualOperation::paths() const {
    if (!feedbackFiles) return {path};
    std::vector<std::string> out;
    for (const auto& [relative, bytes] : *feedbackFiles)
        out.push_back(relative);
    return out;  // a map iterates in ascending order
}

std::map<std::string, std::string> DurableResidualOperation::digests() const {
    if (!feedbackFiles) return {{path, targetSHA256}};
    std::map<std::string, std::string> out;
    for (const auto& [relative, bytes] : *feedbackFiles)
        out[relative] = sha256(bytes);
    return out;
}

std::map<std::string, FileStore::FileMutation> DurableResidualOperation::mutations() const {
    if (!feedbackFiles) {
        return {{path, action == Action::write ? FileStore::FileMutation::write(payload)
                                               : FileStore::FileMutation::delete_()}};
    }
    std::map<std::string, FileStore::FileMutation> out;
    for (const auto& [relative, bytes] : *feedbackFiles) {
        out.emplace(relative, FileStore::FileMutation::write(bytes));
    }
    return out;
}

std::string_view toString(DurableResidualOperation::Action action) {
    return action == DurableResidualOperation::Action::write ? "write" : "delete";
}

}  // namespace dudodozo::CoordinatorCore
