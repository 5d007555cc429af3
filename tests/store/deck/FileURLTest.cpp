#include "store/deck/FileURL.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

TEST(FileURL, RoundTripsPathsAndRefusesWhatNamesNoFileExactly) {
    const std::string path = "/home/ana/Decks/Q3 talk/deck#1?.html";
    const std::string url = fileurl::fromPath(path);
    EXPECT_EQ(url, "file:///home/ana/Decks/Q3%20talk/deck%231%3F.html");
    EXPECT_EQ(fileurl::path(url), path);
    EXPECT_EQ(fileurl::path("FILE://localhost/a/b"), std::optional<std::string>("/a/b"));
    for (const char* bad : {"file:///a?b", "file:///a#b", "file://host/a", "file:/a", "http:///a",
                            "file:///a%2", "file:///a%zz", "file:///a%00b"}) {
        EXPECT_FALSE(fileurl::path(bad)) << bad;
    }
}

}  // namespace
}  // namespace dudodozo
