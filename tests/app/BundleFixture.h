// A copy of the built application bundle (its Info.plist and toolkit payload) in a temporary
// folder, installed as the main bundle, with installation settings pointing into that folder.
// Also resets the process-wide state the launch reads and writes: the settings read by Inst,
// the user defaults it keeps, the recorded alerts and the deck-volume hooks.
#pragma once

#include <map>
#include <string>

#include "support/TempDir.h"

namespace dudodozo::testing {

class BundleFixture {
  public:
    // settings: info-dictionary keys (string values) to set or replace.
    explicit BundleFixture(const std::map<std::string, std::string>& settings = {});
    ~BundleFixture();
    BundleFixture(const BundleFixture&) = delete;
    BundleFixture& operator=(const BundleFixture&) = delete;

    // Rewrites the Info.plist with the given keys changed and reinstalls the bundle.
    void rewrite(const std::map<std::string, std::string>& settings);

    std::string root() const { return dir_.str(); }
    std::string bundle() const { return dir_.str() + "/Corvantis.app"; }
    std::string installRoot() const { return dir_.str() + "/kits/dudodozo"; }
    std::string decksRoot() const { return dir_.str() + "/Decks"; }
    std::string registry() const { return dir_.str() + "/registry.json"; }

  private:
    TempDir dir_{"bundle"};
    std::map<std::string, std::string> settings_;
};

}  // namespace dudodozo::testing
