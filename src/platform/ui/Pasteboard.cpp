#include "platform/ui/Pasteboard.h"

#include <algorithm>
#include <map>

namespace dudodozo::platform::ui {

void PasteboardItem::setData(Bytes data, const std::string& type) {
    for (auto& e : entries_)
        if (e.first == type) {
            e.second = std::move(data);
            return;
        }
    entries_.emplace_back(type, std::move(data));
}

void PasteboardItem::setString(const std::string& text, const std::string& type) {
    setData(Bytes(text.begin(), text.end()), type);
}

std::optional<Bytes> PasteboardItem::data(const std::string& type) const {
    for (const auto& e : entries_)
        if (e.first == type) return e.second;
    return std::nullopt;
}

std::optional<std::string> PasteboardItem::string(const std::string& type) const {
    auto d = data(type);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
}

std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
        out.push_back(e.first);
    return out;
}

Pasteboard& Pasteboard::general() {
    return named("general");
}

Pasteboard& Pasteboard::drag() {
    return named("drag");
}

Pasteboard& Pasteboard::named(const std::string& name) {
    static std::mutex registryMutex;
    static auto* registry =
        new std::map<std::string, std::unique_ptr<Pasteboard>>();  // lives for the process
    std::lock_guard lock(registryMutex);
    auto& slot = (*registry)[name];
    if (!slot) slot = std::make_unique<Pasteboard>(name);
    return *slot;
}

int Pasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

void Pasteboard::changed() {
    std::shared_ptr<PasteboardBackend> backend;
    {
        std::lock_guard lock(mutex_);
        backend = backend_;
    }
    if (backend) backend->contentsChanged(*this);
}

void Pasteboard::beforeRead() {
    std::shared_ptr<PasteboardBackend> backend;
    {
        std::lock_guard lock(mutex_);
        backend = backend_;
    }
    if (backend) backend->willRead(*this);
}

int Pasteboard::clearContents() {
    int count;
    {
        std::lock_guard lock(mutex_);
        items_.clear();
        count = ++changeCount_;
    }
    changed();
    return count;
}

bool Pasteboard::writeObjects(std::vector<PasteboardItem> items) {
    {
        std::lock_guard lock(mutex_);
        for (auto& i : items)
            items_.push_back(std::move(i));
        ++changeCount_;
    }
    changed();
    return true;
}

bool Pasteboard::setData(Bytes data, const std::string& type) {
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) items_.emplace_back();
        items_.front().setData(std::move(data), type);
        ++changeCount_;
    }
    changed();
    return true;
}

bool Pasteboard::setString(const std::string& text, const std::string& type) {
    return setData(Bytes(text.begin(), text.end()), type);
}

std::optional<Bytes> Pasteboard::data(const std::string& type) {
    beforeRead();
    std::lock_guard lock(mutex_);
    for (const auto& i : items_)
        if (auto d = i.data(type)) return d;
    return std::nullopt;
}

std::optional<std::string> Pasteboard::string(const std::string& type) {
    auto d = data(type);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
}

std::vector<PasteboardItem> Pasteboard::pasteboardItems() {
    beforeRead();
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<std::string> Pasteboard::types() {
    beforeRead();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& i : items_)
        for (const auto& t : i.types())
            if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

std::optional<std::string> Pasteboard::availableType(const std::vector<std::string>& wanted) {
    auto held = types();
    for (const auto& t : wanted)
        if (std::find(held.begin(), held.end(), t) != held.end()) return t;
    return std::nullopt;
}

void Pasteboard::setBackend(std::shared_ptr<PasteboardBackend> backend) {
    std::lock_guard lock(mutex_);
    backend_ = std::move(backend);
}

void Pasteboard::takeOutsideContents(std::vector<PasteboardItem> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
    ++changeCount_;
}

}  // namespace dudodozo::platform::ui
