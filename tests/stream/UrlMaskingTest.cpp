#include "UrlMasking.h"

#include <gtest/gtest.h>

TEST(MaskUrlPassword, HidesOnlyThePassword)
{
    EXPECT_EQ(MaskUrlPassword("rtsp://user:secret@camera.local:554/live/ch0"),
              "rtsp://user:***@camera.local:554/live/ch0");
    EXPECT_EQ(MaskUrlPassword("rtsp://admin:pw@10.1.2.3/stream?channel=1&subtype=0"),
              "rtsp://admin:***@10.1.2.3/stream?channel=1&subtype=0");
    EXPECT_EQ(MaskUrlPassword("rtsp://user:secret@host"), "rtsp://user:***@host");
    EXPECT_EQ(MaskUrlPassword("rtsps://user:secret@host#frag"), "rtsps://user:***@host#frag");
}

TEST(MaskUrlPassword, PasswordsWithSeparatorsAreHiddenWhole)
{
    // FFmpeg ends the user information at the last '@' of the authority and
    // the user name at its first ':'; the mask covers what it sends.
    EXPECT_EQ(MaskUrlPassword("rtsp://user:p@ss@host/stream"), "rtsp://user:***@host/stream");
    EXPECT_EQ(MaskUrlPassword("rtsp://user:a:b:c@host:8554/stream"), "rtsp://user:***@host:8554/stream");
    EXPECT_EQ(MaskUrlPassword("rtsp://user:p%40ss%2F@host/"), "rtsp://user:***@host/");
    // An '@' in the path is not user information.
    EXPECT_EQ(MaskUrlPassword("rtsp://user:secret@host/path@2x:3"), "rtsp://user:***@host/path@2x:3");
}

TEST(MaskUrlPassword, Ipv6HostsKeepTheirColons)
{
    EXPECT_EQ(MaskUrlPassword("rtsp://user:secret@[fe80::1]:8554/s"), "rtsp://user:***@[fe80::1]:8554/s");
    EXPECT_EQ(MaskUrlPassword("rtsp://[::1]:8554/stream"), "rtsp://[::1]:8554/stream");
    EXPECT_EQ(MaskUrlPassword("rtsp://user@[::1]:8554/stream"), "rtsp://user@[::1]:8554/stream");
}

TEST(MaskUrlPassword, TextWithoutAPasswordIsUnchanged)
{
    for (const char* text : {"", "   ", "not a url", "rtsp://host:554/stream", "rtsp://user@host/stream",
                             "rtsp://user:@host/stream", "/tmp/video.mp4", "/tmp/a:b@c", "C:\\video.mp4",
                             "rtsp://host/path?user=me:x@y", "rtsp://", "http:", "1rtsp://u:p@h/",
                             "rtsp://host/user:pw@x"}) {
        EXPECT_EQ(MaskUrlPassword(text), text) << text;
    }
}
