/*
 * Wraps the GStreamer and GLib calls around a pipeline's life: library start-up, pad linking, bus
 * watch, loop exit, teardown and frame reading. Messages and the quit request are sources attached
 * to the caller's context, so they run on the thread iterating it. The source from watchBus
 * belongs to the caller until dropPipeline or dropSource releases it.
 */
#include "devices/GstSupport.h"

#include <gst/video/video.h>

#include <mutex>

namespace station {

void initGStreamer()
{
    static std::once_flag once;
    // Concurrent first callers block here until gst_init has returned.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void linkDecodedPad(GstElement*, GstPad* pad, gpointer convert)
{
    GstPad* sinkPad = gst_element_get_static_pad(static_cast<GstElement*>(convert), "sink");
    // A second pad finds the converter's sink taken and stays unlinked.
    if (!gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

void quitLoopSoon(GMainLoop* loop, GMainContext* context)
{
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    // The context holds its own reference since the attach, so the source survives this.
    g_source_unref(quit);
}

GSource* watchBus(GstElement* pipeline, GMainContext* context, GstBusFunc onBus, gpointer data)
{
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    GSource* watch = gst_bus_create_watch(bus);
    // GLib stores a generic callback type; the bus source calls it back as a GstBusFunc with three
    // arguments.
    g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onBus)), data, nullptr);
    g_source_attach(watch, context);
    gst_object_unref(bus);
    return watch;
}

void dropSource(GSource*& source)
{
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    // Nulling the caller's pointer makes a repeated drop do nothing.
    source = nullptr;
}

void dropPipeline(GstElement*& pipeline, GSource*& busWatch)
{
    dropSource(busWatch);
    if (!pipeline) return;
    // An element must reach NULL before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

bool withVideoFrame(GstSample* sample, const std::function<void(const VideoFrame& frame)>& use)
{
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoFrame mapped;
    // Mapping comes last, so a false return leaves nothing to unmap.
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)
        || !gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ))
        return false;
    VideoFrame frame;
    frame.width = GST_VIDEO_FRAME_WIDTH(&mapped);
    frame.height = GST_VIDEO_FRAME_HEIGHT(&mapped);
    frame.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
    frame.data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
    // The pixels are valid only during this call; a user that keeps them must copy.
    use(frame);
    gst_video_frame_unmap(&mapped);
    return true;
}

} // namespace station
