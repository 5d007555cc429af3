#include "install/DudodozoTerms.h"

#include <sys/stat.h>

#include "install/Inst.h"
#include "platform/DateFormat.h"
#include "platform/Fs.h"
#include "platform/FsTree.h"
#include "platform/Json.h"

namespace dudodozo::DudodozoTerms {

namespace {
constexpr std::size_t kRecordLimit = 4096;
}

const std::string& sheetText() {
    static const std::string text =
        "corvantis is made for presentations you work on with AI apps such as Claude, ChatGPT or "
        "Codex. To change a slide, or the whole deck, an AI app needs to see it. When you send "
        "feedback, connect an AI app or open a deck\u2019s files in one, it may read and change "
        "any part of that deck.\n\n"
        "Your decks stay on your computer. Most AI apps run on their provider\u2019s servers, so "
        "what you share with them leaves your computer and is handled under that "
        "provider\u2019s terms. With an AI model that runs on your own computer, it can stay "
        "there.\n\n"
        "You decide what goes into your slides and what you share with your AI apps. TOVRIK is "
        "not responsible for that content, or for what an AI app does with it.\n\n"
        "Use Undo to take back edits. Keep a separate backup of any slideshow you want to "
        "preserve.\n\n"
        "You must be 18 or older to use corvantis.";
    return text;
}

std::string url() {
    return "https://" + Inst::str("DudodozoTermsHost", "tovrik.eu") + "/terms/";
}

std::string storeURL(const std::string& profileStateRoot) {
    std::string root = profileStateRoot;
    if (root.empty() || root.back() != '/') root += '/';
    return root + "terms.json";
}

bool isAccepted(const std::string& path) {
    auto bytes = platform::fs::readFile(path, kRecordLimit + 1);
    if (!bytes || bytes->size() > kRecordLimit) return false;
    auto json = platform::parseJson(platform::ByteView(*bytes));
    if (!json || !json->is_object()) return false;
    auto found = json->find("version");
    return found != json->end() && found->is_string() && found->get<std::string>() == version;
}

platform::Result<void> accept(const std::string& path, std::chrono::system_clock::time_point now) {
    const std::string folder = platform::fs::deletingLastComponent(path);
    if (auto made = platform::fs::createDirectories(folder, 0700); !made) {
        return std::unexpected(made.error());
    }
    platform::Json record = {{"accepted", platform::DateFormat::iso8601(now)},
                             {"version", version}};
    auto text = platform::writeJson(record);
    if (!text) return std::unexpected(text.error());
    auto written = platform::fs::writeFileAtomically(path, platform::asBytes(*text), {.mode = 0600});
    if (!written) return written;
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(platform::Error::fromErrno(errno, "chmod " + path));
    return {};
}

}  // namespace dudodozo::DudodozoTerms
