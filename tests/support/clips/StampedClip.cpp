#include "support/clips/StampedClip.h"

#include "VideoStamp.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace station::test {

Result<void> writeStampedClip(const std::filesystem::path& file, int frames, int fps, ClipCoding coding, int keyEvery)
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    constexpr int kWidth = 640, kHeight = 360;
    const std::string key = std::to_string(keyEvery);
    const std::string encoder = coding == ClipCoding::H264
        ? "x264enc tune=zerolatency speed-preset=ultrafast bitrate=600 key-int-max=" + key + " ! h264parse"
        : coding == ClipCoding::H265
        ? "x265enc tune=zerolatency speed-preset=ultrafast bitrate=600 key-int-max=" + key + " ! h265parse"
        : std::string("jpegenc");
    const std::string description = "appsrc name=src format=time caps=video/x-raw,format=I420,width="
                                    + std::to_string(kWidth) + ",height=" + std::to_string(kHeight)
                                    + ",framerate=" + std::to_string(fps) + "/1 ! " + encoder
                                    + (coding == ClipCoding::Jpeg ? " ! qtmux" : " ! mp4mux") + " ! filesink location=\""
                                    + file.string() + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        const std::string why = error ? error->message : "pipeline";
        g_clear_error(&error);
        if (pipeline) gst_object_unref(pipeline);
        return Error{-1, why};
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight;
    for (int i = 0; i < frames; ++i) {
        std::vector<std::uint8_t> picture(luma * 3 / 2, 128);
        // A grey that changes with the picture, and the number where it can be read back.
        std::memset(picture.data() + kWidth * 2 * sim::kStampBlock, 60 + (i * 7) % 120, luma / 2);
        sim::drawStamp(picture.data(), kWidth, i);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, picture.size(), nullptr);
        gst_buffer_fill(buffer, 0, picture.data(), picture.size());
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND, fps);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, fps);
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                  static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    if (!ok) return Error{-1, "clip not written"};
    return {};
}

std::optional<std::int64_t> pictureNumber(const std::uint8_t* bgrx, int stride, int width, int height)
{
    if (!bgrx || width < sim::kStampWidth || height < sim::kStampBlock) return std::nullopt;
    // The green channel follows the luma closely enough for black and white blocks.
    return sim::readStamp([&](int x, int y) { return static_cast<int>(bgrx[y * stride + x * 4 + 1]); }, 0);
}

} // namespace station::test
