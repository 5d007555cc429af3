#include "app/BundleFixture.h"

#include <filesystem>

#include "install/Inst.h"
#include "install/ManagedFirstRunSetup.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Ui.h"

namespace dudodozo::testing {
namespace stdfs = std::filesystem;

namespace {

// Sets key to a string value in the plist text, adding it when it is not there.
void setKey(std::string& plist, const std::string& key, const std::string& value) {
    std::string marker = "<key>" + key + "</key>";
    std::size_t at = plist.find(marker);
    if (at == std::string::npos) {
        plist.insert(plist.rfind("</dict>"), marker + "<string>" + value + "</string>\n");
        return;
    }
    std::size_t start = plist.find('<', at + marker.size());
    std::size_t end = plist.find('>', plist.find("</", start)) + 1;
    plist.replace(start, end - start, "<string>" + value + "</string>");
}

}  // namespace

BundleFixture::BundleFixture(const std::map<std::string, std::string>& settings) {
    const std::string source = CORVANTIS_BUNDLE_DIR;
    stdfs::create_directories(bundle() + "/Contents");
    stdfs::copy(source + "/Contents/Resources", bundle() + "/Contents/Resources",
                stdfs::copy_options::recursive);
    settings_ = {{"DudodozoInstallRoot", installRoot()},
                 {"DudodozoDecksRoot", decksRoot()},
                 {"DudodozoRegistry", registry()}};
    rewrite(settings);
    auto& defaults = platform::UserDefaults::standard();
    for (const char* key :
         {"kitRoot", "DudodozoManagedKitSetupCompleteV2", "DudodozoEarlierCopiesAsked"}) {
        (void)defaults.remove(key);
    }
    platform::ui::clearRecords();
    platform::ui::setResponder(nullptr);
    ManagedFirstRunSetup::newDeckRefusal() = [](const std::string&) {
        return std::optional<std::string>();
    };
}

BundleFixture::~BundleFixture() {
    platform::Bundle::setMainOverride(std::nullopt);
    Inst::resetForTesting();
    platform::ui::setResponder(nullptr);
    platform::ui::clearRecords();
}

void BundleFixture::rewrite(const std::map<std::string, std::string>& settings) {
    for (const auto& [key, value] : settings)
        settings_[key] = value;
    std::string plist = readText(std::string(CORVANTIS_BUNDLE_DIR) + "/Contents/Info.plist");
    for (const auto& [key, value] : settings_)
        setKey(plist, key, value);
    writeText(bundle() + "/Contents/Info.plist", plist);
    platform::Bundle::setMainOverride(*platform::Bundle::atPath(bundle()));
    Inst::resetForTesting();
}

}  // namespace dudodozo::testing
