#include "model/PhotoTimelineAudio.h"

#include <gtest/gtest.h>

#include <vector>

namespace dudodozo {
namespace {

TEST(PhotoTimelineAudio, ManagedFlatMediaNames) {
    const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    EXPECT_EQ(PhotoTimelineAudio::fileMediaID(id + ".m4a"), id);
    EXPECT_TRUE(PhotoTimelineAudio::isManagedFlatMedia("assets/cvn-timeline-audio/" + id + ".mp3"));
    EXPECT_TRUE(
        PhotoTimelineAudio::isManagedFlatMedia("assets/cvn-timeline-audio/" + id + ".a1234567"));
    for (const std::string& other : std::vector<std::string>{
             "assets/cvn-timeline-audio/" + id,                 // no extension
             "assets/cvn-timeline-audio/" + id + ".MP3",        // upper-case extension
             "assets/cvn-timeline-audio/" + id + ".abcdefghi",  // extension too long
             "assets/cvn-timeline-audio/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.mp3",  // lower case
             "assets/cvn-timeline-audio/{" + id + "}.mp3",                          // braced
             "assets/cvn-timeline-audio/sub/" + id + ".mp3",  // a folder below
             "assets/cvn-timeline-audiox/" + id + ".mp3",
             "timeline-audio/" + id + ".mp3",
         }) {
        EXPECT_FALSE(PhotoTimelineAudio::isManagedFlatMedia(other)) << other;
    }
}

}  // namespace
}  // namespace dudodozo
