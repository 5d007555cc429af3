#include "platform/Error.h"

#include <gtest/gtest.h>

namespace dudodozo::platform {
namespace {

TEST(Error, FromErrnoNamesTheOperationAndTheSystemText) {
    Error e = Error::fromErrno(ENOENT, "open deck.html");
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.message, "open deck.html: No such file or directory");
}

}  // namespace
}  // namespace dudodozo::platform
