#include "TestCamera.h"
#include "WindowFixture.h"

#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/statbmp.h>

namespace {

using StreamingWindowTest = WindowTest;

TEST_F(StreamingWindowTest, ConnectsToTheCameraAndShowsItsPictures)
{
    TestCamera camera;
    ASSERT_TRUE(camera.Start());
    StoreUrl(camera.Url());

    testing::internal::CaptureStdout();
    MainFrame* frame = Open();
    auto* preview = wxDynamicCast(wxWindow::FindWindowByName("preview", frame), wxStaticBitmap);
    const wxImage placeholder = preview->GetBitmap().ConvertToImage();

    const wxString streaming = "Streaming 320x240 from " + wxString::FromUTF8(camera.Url());
    EXPECT_TRUE(PumpUntil([&] {
        const wxImage shown = preview->GetBitmap().ConvertToImage();
        return shown.GetSize() != placeholder.GetSize() ||
               !std::equal(shown.GetData(), shown.GetData() + 3 * shown.GetWidth() * shown.GetHeight(),
                           placeholder.GetData());
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(CloseAndWait(frame, true));
    const std::vector<std::string> lines = StatusLines(testing::internal::GetCapturedStdout());

    ASSERT_GE(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Connecting to RTSP stream...");
    EXPECT_EQ(lines[1], streaming.utf8_string());
    EXPECT_EQ(lines[2], "Receiving frames: 320x240 yuv420p");
}

TEST_F(StreamingWindowTest, ThePasswordOfTheUrlNeverReachesTheStatusLine)
{
    TestCamera camera;
    ASSERT_TRUE(camera.Start());
    // The test camera asks for no credentials, so any user and password pass.
    std::string url = camera.Url();
    url.insert(std::string("rtsp://").size(), "door:s3cr3t-pw@");
    StoreUrl(url);

    testing::internal::CaptureStdout();
    MainFrame* frame = Open();
    EXPECT_TRUE(PumpUntil([&] { return Label(frame).StartsWith("Receiving frames: "); },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(CloseAndWait(frame, false));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("s3cr3t-pw"), std::string::npos) << output;
    EXPECT_NE(output.find("from rtsp://door:***@127.0.0.1:"), std::string::npos) << output;
}

}  // namespace
