// Addresses and revealed files reach the desktop's default applications: here a stand-in browser
// and file manager (one script, registered in the test's private data folder) that write down
// what they were asked to open.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Log.h"
#include "platform/Ui.h"
#include "GtkFixture.h"

namespace dudodozo::platform::ui::gtk {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DesktopHandoffTest : public GtkTest {
  protected:
    void SetUp() override {
        GtkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path data = g_get_user_data_dir();
        const fs::path config = g_get_user_config_dir();
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        out_ = data / "opened.txt";
        fs::remove(out_);
        const fs::path script = data / "stand-in.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out_.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(data / "applications" / "corvantis-stand-in.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
               "x-scheme-handler/ftp;inode/directory;\n";
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\n"
               "x-scheme-handler/https=corvantis-stand-in.desktop\n"
               "x-scheme-handler/http=corvantis-stand-in.desktop\n"
               "x-scheme-handler/ftp=corvantis-stand-in.desktop\n"
               "inode/directory=corvantis-stand-in.desktop\n";
    }

    // The lines the stand-in wrote once `count` of them are there (or after ten seconds).
    std::string opened(std::size_t count) {
        auto lines = [&] {
            const std::string text = readAll(out_);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        };
        // Writing a file wakes no main loop: look again every 50 ms.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (lines() < count && std::chrono::steady_clock::now() < end) settle(50ms);
        settle(300ms);
        return readAll(out_);
    }

    fs::path out_;
};

TEST_F(DesktopHandoffTest, OnlyWebAddressesGoToTheBrowser) {
    log::setCapture(true);
    openURL("ftp://example.org/file");
    openURL("https://example.org/terms/");
    EXPECT_EQ(opened(1), "https://example.org/terms/\n");
    const auto lines = log::captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "corvantis did not open ftp://example.org/file: not a web address");
    log::setCapture(false);
}

TEST_F(DesktopHandoffTest, ARevealedFileOpensItsFolderWithoutAFileManagerService) {
    const fs::path folder = fs::path(g_get_user_data_dir()) / "deck folder";
    fs::create_directories(folder);
    std::ofstream(folder / "deck.html") << "x";
    revealInFileManager((folder / "deck.html").string());
    // The desktop hands a local folder to the application as its path or as its file address.
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    const std::string got = opened(1);
    EXPECT_TRUE(got == folder.string() + "\n" || got == std::string(uri) + "\n") << got;
    g_free(uri);
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
