/*
 * Packs a slice of coded pictures into an MP4 file without encoding them again. writeClip feeds
 * the units through a GStreamer pipeline of appsrc, parser, muxer and file sink into a part file
 * beside the target. It waits for the pipeline to finish, syncs the file and renames it, so the
 * target name appears only for a completed clip. Once the pipeline is running, a failure removes
 * the part file and is returned as an error.
 */
#include "devices/ClipWriter.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace station {

namespace {

void initGstreamer()
{
    static std::once_flag once;
    // Callers arriving during the first call wait until the initialisation is done.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

struct Unref {
    void operator()(GstElement* e) const { gst_object_unref(e); }
};

// Makes the written bytes and the folder entry durable; false when the disk refused.
bool syncFile(const std::filesystem::path& file)
{
    // A read-only descriptor will do, as fsync flushes the file's data whichever descriptor wrote
    // it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A rename lasts through a power cut only once its folder is synced. Nothing is reported, since
// the clip is already in place.
void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::filesystem::path clipPartName(const std::filesystem::path& target)
{
    // Appends to the whole name, so clip.mp4 becomes clip.mp4.part. Staying in the same folder
    // keeps the rename within one file system.
    return std::filesystem::path(target).concat(".part");
}

Result<void> writeClip(const ClipBuffer::Slice& slice, const std::filesystem::path& target)
{
    if (slice.units.empty()) return Error{-1, "no video in the clip's time"};
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    const bool h265 = slice.caps.rfind("video/x-h265", 0) == 0;
    if (!h265 && slice.caps.rfind("video/x-h264", 0) != 0) return Error{-1, "clip format not H.264 or H.265"};
    initGstreamer();

    GstCaps* caps = gst_caps_from_string(slice.caps.c_str());
    if (!caps) return Error{-1, "clip format unreadable"};
    GstElement* src = gst_element_factory_make("appsrc", "src");
    GstElement* parse = gst_element_factory_make(h265 ? "h265parse" : "h264parse", "parse");
    GstElement* mux = gst_element_factory_make("mp4mux", "mux");
    GstElement* sink = gst_element_factory_make("filesink", "sink");
    if (!src || !parse || !mux || !sink) {
        // New elements carry a floating reference; sinking it first turns it into an owned one
        // that the unref can release.
        for (GstElement* e : {src, parse, mux, sink})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        gst_caps_unref(caps);
        return Error{-1, "GStreamer plugins missing (appsrc, h264parse/h265parse, mp4mux, filesink)"};
    }
    const std::filesystem::path part = clipPartName(target);
    // Time format makes appsrc treat the buffer timestamps as times. It keeps its own hold on the
    // caps, so ours is released next.
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, nullptr);
    gst_caps_unref(caps);
    // Without sync the sink writes as fast as data comes, not at playing speed.
    g_object_set(sink, "location", part.c_str(), "sync", FALSE, nullptr);
    std::unique_ptr<GstElement, Unref> pipeline(gst_pipeline_new("clip-writer"));
    // The bin takes over the four elements, so releasing the pipeline releases them; src stays
    // valid as long as the pipeline lives.
    gst_bin_add_many(GST_BIN(pipeline.get()), src, parse, mux, sink, nullptr);
    if (!gst_element_link_many(src, parse, mux, sink, nullptr)) return Error{-1, "clip pipeline does not link"};
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // An element must be back in the NULL state before its last reference goes.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        std::error_code ec;
        std::filesystem::remove(part, ec);
        return Error{-1, "cannot write " + part.string()};
    }

    const std::uint64_t first = slice.units.front()->ptsNs;
    for (const auto& unit : slice.units) {
        GstBuffer* buffer = gst_buffer_new_memdup(unit->bytes.data(), unit->bytes.size());
        // Shifts the clip to start at 0. With first at 5000, units at 5000, 5040 and 4990 get 0,
        // 40 and 0; the check keeps the unsigned subtraction from wrapping.
        const std::uint64_t pts = unit->ptsNs >= first ? unit->ptsNs - first : 0;
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        // Tells the muxer which pictures cannot be decoded alone, so that players do not seek to
        // them.
        if (!unit->key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        // The push takes over the buffer even when it fails, so there is nothing to free here. The
        // cause is read from the bus below.
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) break;
    }
    // The muxer completes the file's index at end of stream; the EOS message on the bus shows that
    // this has reached the sink.
    gst_app_src_end_of_stream(GST_APP_SRC(src));

    GstBus* bus = gst_element_get_bus(pipeline.get());
    // Returns null after 20 seconds, so a stuck pipeline cannot hold the caller for good.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    std::string failure;
    if (!message) {
        failure = "clip not finished in time";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        failure = error ? error->message : "clip writing failed";
        g_clear_error(&error);
    }
    if (message) gst_message_unref(message);
    // Stopping closes the file, which must happen before it is synced and renamed.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    std::error_code ec;
    // Synced before the rename, or a power cut could leave the final name on incomplete data.
    if (failure.empty() && !syncFile(part)) failure = std::string("clip not written: ") + std::strerror(errno);
    if (failure.empty()) {
        std::filesystem::rename(part, target, ec);
        if (ec) failure = "clip not named: " + ec.message();
    }
    if (!failure.empty()) {
        std::filesystem::remove(part, ec);
        return Error{-1, failure};
    }
    syncFolder(target.parent_path());
    return {};
}

} // namespace station
