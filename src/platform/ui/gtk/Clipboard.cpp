// The general pasteboard mirrored to the desktop clipboard.
//
// Our writes go out as one GdkContentProvider per type (text, HTML, PNG, file lists, our own
// types as "application/x-corvantis-<type>"); the pasteboard itself keeps them, so reading our
// own writes stays synchronous. Data another application put there is read in before a read of
// ours, in a nested main loop bounded to a second.
#include <gtk/gtk.h>

#include <map>

#include "platform/Dispatch.h"
#include "platform/MainLoop.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/gtk/Backend.h"

namespace dudodozo::platform::ui::gtk {
namespace {

constexpr const char* kOwnPrefix = "application/x-corvantis-";

struct Format {
    const std::string* type;
    const char* mime;
};

// The desktop's name of one of our types.
std::string mimeFor(const std::string& type) {
    if (type == PasteboardType::string) return "text/plain;charset=utf-8";
    if (type == PasteboardType::html) return "text/html";
    if (type == PasteboardType::rtf) return "text/rtf";
    if (type == PasteboardType::png) return "image/png";
    if (type == PasteboardType::tiff) return "image/tiff";
    if (type == PasteboardType::fileURL || type == PasteboardType::url) return "text/uri-list";
    return kOwnPrefix + type;
}

GBytes* bytesOf(const Bytes& data) {
    return g_bytes_new(data.data(), data.size());
}

class ClipboardMirror final : public PasteboardBackend {
  public:
    ClipboardMirror() {
        clipboard_ = gdk_display_get_clipboard(gdk_display_get_default());
        g_signal_connect(clipboard_, "changed", G_CALLBACK(+[](GdkClipboard* c, gpointer self) {
                             // Another application's data: read in before the next read.
                             if (!gdk_clipboard_is_local(c))
                                 static_cast<ClipboardMirror*>(self)->outsideChanged_ = true;
                         }),
                         this);
    }

    void contentsChanged(Pasteboard& pasteboard) override {
        if (importing_) return;
        if (!MainQueue::isMainThread()) {
            MainQueue::shared().post([this, &pasteboard] { publish(pasteboard); });
            return;
        }
        publish(pasteboard);
    }

    void willRead(Pasteboard& pasteboard) override {
        if (!outsideChanged_ || importing_ || !MainQueue::isMainThread()) return;
        outsideChanged_ = false;
        importOutside(pasteboard);
    }

  private:
    void publish(Pasteboard& pasteboard) {
        auto items = pasteboard.pasteboardItems();
        std::vector<GdkContentProvider*> providers;
        std::map<std::string, std::string> uriLists;
        for (const auto& item : items) {
            for (const auto& type : item.types()) {
                const std::string mime = mimeFor(type);
                auto data = item.data(type);
                if (!data) continue;
                if (mime == "text/uri-list") {
                    // Every item's address goes in one list.
                    uriLists[mime] += std::string(data->begin(), data->end()) + "\r\n";
                    continue;
                }
                bool seen = false;
                for (auto* p : providers) {
                    GdkContentFormats* f = gdk_content_provider_ref_formats(p);
                    seen = seen || gdk_content_formats_contain_mime_type(f, mime.c_str());
                    gdk_content_formats_unref(f);
                }
                if (seen) continue;  // the first item's data of a type wins
                if (type == PasteboardType::string) {
                    const std::string text(data->begin(), data->end());
                    GValue value = G_VALUE_INIT;
                    g_value_init(&value, G_TYPE_STRING);
                    g_value_set_string(&value, text.c_str());
                    providers.push_back(gdk_content_provider_new_for_value(&value));
                    g_value_unset(&value);
                } else {
                    GBytes* bytes = bytesOf(*data);
                    providers.push_back(gdk_content_provider_new_for_bytes(mime.c_str(), bytes));
                    g_bytes_unref(bytes);
                }
            }
        }
        for (const auto& [mime, list] : uriLists) {
            GBytes* bytes = g_bytes_new(list.data(), list.size());
            providers.push_back(gdk_content_provider_new_for_bytes(mime.c_str(), bytes));
            g_bytes_unref(bytes);
        }
        if (providers.empty()) {
            gdk_clipboard_set_content(clipboard_, nullptr);
            return;
        }
        GdkContentProvider* all =
            gdk_content_provider_new_union(providers.data(), providers.size());
        gdk_clipboard_set_content(clipboard_, all);
        g_object_unref(all);
    }

    // Reads one format of the outside data, waiting at most a second.
    std::optional<Bytes> read(const std::string& mime) {
        struct Job {
            bool done = false;
            std::optional<Bytes> bytes;
            GCancellable* cancel = g_cancellable_new();
        };
        auto job = std::make_shared<Job>();
        const char* mimes[] = {mime.c_str(), nullptr};
        gdk_clipboard_read_async(
            clipboard_, mimes, G_PRIORITY_DEFAULT, job->cancel,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Job>> holder(
                    static_cast<std::shared_ptr<Job>*>(data));
                auto job = *holder;
                GInputStream* in =
                    gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
                if (!in) {
                    job->done = true;
                    return;
                }
                GOutputStream* out = g_memory_output_stream_new_resizable();
                g_output_stream_splice_async(
                    out, in,
                    static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                          G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                    G_PRIORITY_DEFAULT, job->cancel,
                    [](GObject* stream, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<std::shared_ptr<Job>> holder(
                            static_cast<std::shared_ptr<Job>*>(data));
                        auto job = *holder;
                        if (g_output_stream_splice_finish(G_OUTPUT_STREAM(stream), result,
                                                          nullptr) >= 0) {
                            auto* memory = G_MEMORY_OUTPUT_STREAM(stream);
                            const auto* p = static_cast<const std::uint8_t*>(
                                g_memory_output_stream_get_data(memory));
                            job->bytes = Bytes(p, p + g_memory_output_stream_get_data_size(memory));
                        }
                        job->done = true;
                        g_object_unref(stream);
                    },
                    new std::shared_ptr<Job>(job));
                g_object_unref(in);
            },
            new std::shared_ptr<Job>(job));
        MainLoop::runUntil([&] { return job->done; }, std::chrono::seconds(1));
        if (!job->done) g_cancellable_cancel(job->cancel);
        g_object_unref(job->cancel);
        return job->done ? job->bytes : std::nullopt;
    }

    void importOutside(Pasteboard& pasteboard) {
        GdkContentFormats* formats = gdk_clipboard_get_formats(clipboard_);
        PasteboardItem item;
        bool any = false;
        const std::string* known[] = {&PasteboardType::string, &PasteboardType::html,
                                      &PasteboardType::png, &PasteboardType::fileURL};
        importing_ = true;
        for (const std::string* type : known) {
            std::string mime = mimeFor(*type);
            if (*type == PasteboardType::string &&
                !gdk_content_formats_contain_mime_type(formats, mime.c_str()))
                mime = "text/plain";
            if (!gdk_content_formats_contain_mime_type(formats, mime.c_str())) continue;
            if (auto data = read(mime)) {
                item.setData(std::move(*data), *type);
                any = true;
            }
        }
        gsize count = 0;
        const char* const* mimes = gdk_content_formats_get_mime_types(formats, &count);
        for (gsize i = 0; i < count; ++i) {
            const std::string mime = mimes[i];
            if (!mime.starts_with(kOwnPrefix)) continue;
            if (auto data = read(mime)) {
                item.setData(std::move(*data), mime.substr(std::string(kOwnPrefix).size()));
                any = true;
            }
        }
        pasteboard.takeOutsideContents(any ? std::vector<PasteboardItem>{item}
                                           : std::vector<PasteboardItem>{});
        importing_ = false;
    }

    GdkClipboard* clipboard_;
    bool outsideChanged_ = false;
    bool importing_ = false;
};

}  // namespace

void installClipboard() {
    Pasteboard::general().setBackend(std::make_shared<ClipboardMirror>());
}

}  // namespace dudodozo::platform::ui::gtk
