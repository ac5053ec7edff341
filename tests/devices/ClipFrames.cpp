/*
 * Helpers for clip tests: they record a stream until enough of it is buffered, make a full disk,
 * and read back the time stamps drawn into a clip's pictures. The recorder is polled against the
 * steady clock, while stamps are read against the wall clock, so a caller comparing the two has to
 * convert. The full disk lasts as long as its object, and its `refused` text must be checked
 * before the folder is relied on.
 */
#include "ClipFrames.h"

#include "VideoStamp.h"
#include "devices/ClipRecorder.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

namespace station::test {

std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool recordsFor(ClipRecorder& recorder, const std::string& url, std::int64_t ms)
{
    RtspOptions options;
    options.address = url;
    recorder.play(options, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        // The span runs from the oldest kept picture to the newest and must exceed `ms`, so a
        // buffer that holds less than that can never satisfy the wait.
        const auto all = recorder.buffer()->slice(0, steadyMs());
        if (!all.units.empty() && all.units.back()->receivedMs - all.units.front()->receivedMs > ms) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

FullDisk::FullDisk(const std::filesystem::path& folder)
    : m_folder(folder)
{
    if (::geteuid() != 0) {
        refused = "mounting a small file system needs root";
        return;
    }
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        refused = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    // Set only once the mount has succeeded, so that the destructor never detaches a file system
    // this object did not mount.
    m_mounted = true;
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The stream turns false at the first write that fails, which is what ends the loop once the
    // 256 KiB are used up.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

FullDisk::~FullDisk()
{
    // A lazy unmount succeeds even while a file in the folder is still open.
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
}

std::optional<std::vector<std::optional<std::int64_t>>> stampsOf(const std::filesystem::path& file)
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });

    // With sync=false pictures arrive as fast as they are decoded, not at the clip's own pace.
    const std::string description = "filesrc location=\"" + file.string()
                                    + "\" ! qtdemux ! decodebin ! videoconvert ! video/x-raw,format=GRAY8 ! "
                                      "appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::optional<std::int64_t>> stamps;
    bool failed = false;
    for (;;) {
        // Null comes at the end of the stream, but also after ten seconds without a picture.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int width = 0;
        gst_structure_get_int(s, "width", &width);
        // GStreamer pads GRAY8 rows to a multiple of four bytes: a width of 638 gives a stride of
        // 640, and 640 stays 640.
        const int stride = (width + 3) & ~3;
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            auto luma = [&](int x, int y) { return static_cast<int>(map.data[y * stride + x]); };
            stamps.push_back(sim::readStamp(luma, epochMs()));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // Ask before the pipeline goes to NULL, since that change flushes the bus and would lose the
    // error.
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        failed = true;
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (failed) return std::nullopt;
    return stamps;
}

} // namespace station::test
