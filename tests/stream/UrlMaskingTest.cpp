#include "UrlMasking.h"

#include <gtest/gtest.h>

TEST(MaskUrlPassword, HidesExactlyThePasswordFFmpegWouldSend)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://user:secret@camera.local:554/live/ch0", "rtsp://user:***@camera.local:554/live/ch0"},
        {"rtsp://admin:pw@10.1.2.3/stream?channel=1&subtype=0", "rtsp://admin:***@10.1.2.3/stream?channel=1&subtype=0"},
        {"rtsps://user:secret@host#frag", "rtsps://user:***@host#frag"},
        // The user information ends at the authority's last '@', the user name at its first ':'.
        {"rtsp://user:p@ss@host/stream", "rtsp://user:***@host/stream"},
        {"rtsp://user:a:b:c@host:8554/stream", "rtsp://user:***@host:8554/stream"},
        {"rtsp://user:secret@host/path@2x:3", "rtsp://user:***@host/path@2x:3"},
        {"rtsp://user:secret@[fe80::1]:8554/s", "rtsp://user:***@[fe80::1]:8554/s"},
        // Nothing to hide.
        {"rtsp://[::1]:8554/stream", "rtsp://[::1]:8554/stream"},
        {"rtsp://user@host/stream", "rtsp://user@host/stream"},
        {"rtsp://user:@host/stream", "rtsp://user:@host/stream"},
        {"rtsp://host/path?user=me:x@y", "rtsp://host/path?user=me:x@y"},
        {"/tmp/a:b@c", "/tmp/a:b@c"},
        {"rtsp://", "rtsp://"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskUrlPassword(c.url), c.shown) << c.url;
}
