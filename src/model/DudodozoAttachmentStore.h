// DudodozoAttachmentStore: the store of files attached to feedback, rooted at one folder. Making
// one creates nothing on disk; the folder appears when the first attachment is kept.
//
// A plain value: safe to copy and to read from any thread.
#pragma once

#include <string>

namespace dudodozo {

class DudodozoAttachmentStore {
  public:
    explicit DudodozoAttachmentStore(std::string root) : root_(std::move(root)) {}

    // The folder the store keeps its attachments in.
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

}  // namespace dudodozo
