// Pasteboard: data to copy, paste and drag, as NSPasteboard — the general one, named ones and
// the drag pasteboard, each holding items with data per type and a change count.
//
// Headless every pasteboard lives in memory. A backend mirrors the general pasteboard to the
// desktop clipboard and named ones to other processes through its PasteboardBackend: it hears
// of each change (contentsChanged) and may bring in outside data before a read (willRead).
//
// Thread safety: every method may be called from any thread (one lock per pasteboard); the
// backend is called without the lock held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo::platform::ui {

namespace PasteboardType {
inline const std::string string = "public.utf8-plain-text";
inline const std::string html = "public.html";
inline const std::string rtf = "public.rtf";
inline const std::string png = "public.png";
inline const std::string tiff = "public.tiff";
inline const std::string fileURL = "public.file-url";
inline const std::string url = "public.url";
}  // namespace PasteboardType

class PasteboardItem {
  public:
    void setData(Bytes data, const std::string& type);
    void setString(const std::string& text, const std::string& type);
    std::optional<Bytes> data(const std::string& type) const;
    std::optional<std::string> string(const std::string& type) const;
    std::vector<std::string> types() const;
    bool operator==(const PasteboardItem&) const = default;

  private:
    std::vector<std::pair<std::string, Bytes>> entries_;
};

class Pasteboard;

class PasteboardBackend {
  public:
    virtual ~PasteboardBackend() = default;
    virtual void contentsChanged(Pasteboard& pasteboard) = 0;
    // Before a read: a chance to take in data another application put there.
    virtual void willRead(Pasteboard& pasteboard) { (void)pasteboard; }
};

class Pasteboard {
  public:
    static Pasteboard& general();
    static Pasteboard& drag();
    // The pasteboard of that name, made on first use.
    static Pasteboard& named(const std::string& name);

    explicit Pasteboard(std::string name) : name_(std::move(name)) {}
    Pasteboard(const Pasteboard&) = delete;
    Pasteboard& operator=(const Pasteboard&) = delete;

    const std::string& name() const { return name_; }
    int changeCount() const;
    // Empties the pasteboard and answers the new change count.
    int clearContents();
    // Adds items (after clearContents, as AppKit wants); each write counts as a change.
    bool writeObjects(std::vector<PasteboardItem> items);
    // Sets data of a type on the first item (made when there is none).
    bool setString(const std::string& text, const std::string& type = PasteboardType::string);
    bool setData(Bytes data, const std::string& type);
    std::optional<std::string> string(const std::string& type = PasteboardType::string);
    std::optional<Bytes> data(const std::string& type);
    std::vector<PasteboardItem> pasteboardItems();
    // Every type of every item, first seen first.
    std::vector<std::string> types();
    // The first of `types` the pasteboard holds.
    std::optional<std::string> availableType(const std::vector<std::string>& types);
    bool canReadItem(const std::vector<std::string>& types) {
        return availableType(types).has_value();
    }

    void setBackend(std::shared_ptr<PasteboardBackend> backend);
    // Replaces the contents with outside data without echoing it to the backend.
    void takeOutsideContents(std::vector<PasteboardItem> items);

  private:
    void changed();
    void beforeRead();

    std::string name_;
    mutable std::mutex mutex_;
    std::vector<PasteboardItem> items_;
    int changeCount_ = 0;
    std::shared_ptr<PasteboardBackend> backend_;
};

}  // namespace dudodozo::platform::ui
