#include "devices/RtspPlayer.h"

#include "devices/ClipBuffer.h"
#include "devices/GstSupport.h"

#include "util/RtspAddress.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

namespace station {
namespace {

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int kWatchMs = 250;
constexpr const char* kRefusedEncoding = "video neither H.264 nor H.265, not played";

// A viewer that joins between two key frames would otherwise see the decoder's guesses (grey
// and green smears) until the next key frame; a dark panel for that second is more honest.
// Until the decoder has seen a key frame it has nothing to stand on: what comes before is
// dropped at its door.
GstPadProbeReturn untilKeyFrame(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_REMOVE;
}

void onDecoderAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (!klass || !strstr(klass, "Decoder") || !strstr(klass, "Video")) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "output-corrupt"))
        g_object_set(element, "output-corrupt", FALSE, nullptr);
    // Frame threads each hold pictures and add a picture of delay apiece; one camera stream
    // decodes well within one thread, and the panels run side by side anyway.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
    if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &untilKeyFrame, nullptr, nullptr);
        gst_object_unref(pad);
    }
}

} // namespace

struct RtspPlayer::Worker {
    RtspPlayer& owner;
    RtspAddress address;
    bool addressOk = false;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* tail = nullptr; // decodebin, where the camera's stream goes in
    GSource* busWatch = nullptr;
    GSource* retryTimer = nullptr;
    // The camera offered video in another encoding than H.264 or H.265 (set on a streaming
    // thread, read by the watch).
    std::atomic<bool> refusedEncoding{false};
    GSource* watchdog = nullptr;

    std::atomic<std::int64_t> lastFrameMs{0};
    std::int64_t attemptStartedMs = 0;
    StreamState reported = StreamState::Offline;
    bool anyReported = false;
    std::thread thread;

    explicit Worker(RtspPlayer& player)
        : owner(player)
    {
        addressOk = parseRtspAddress(player.m_options.address, address);
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
    }

    ~Worker()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void report(StreamState state, const std::string& reason)
    {
        // Retries are silent: only a change is news to whoever shows or logs the state.
        if (anyReported && state == reported) return;
        anyReported = true;
        reported = state;
        // The password never went into the address GStreamer sees; still, a reason that
        // somehow holds it does not leave here.
        std::string shown = reason;
        if (address.hasPassword && !address.password.empty())
            for (std::size_t at = shown.find(address.password); at != std::string::npos;
                 at = shown.find(address.password, at))
                shown.replace(at, address.password.size(), "***");
        if (owner.m_states) owner.m_states(state, shown);
    }

    void run()
    {
        // The first start reads (or, on a fresh machine, builds) GStreamer's plugin registry,
        // which takes from milliseconds to seconds: here, never on the caller's thread.
        initGStreamer();
        g_main_context_push_thread_default(context);
        if (!addressOk) {
            report(StreamState::BadAddress, {});
        } else {
            attempt();
            watchdog = g_timeout_source_new(kWatchMs);
            g_source_set_callback(watchdog, &Worker::onWatch, this, nullptr);
            g_source_attach(watchdog, context);
        }
        g_main_loop_run(loop);
        dropPipeline();
        for (GSource** source : {&retryTimer, &watchdog}) {
            if (*source) {
                g_source_destroy(*source);
                g_source_unref(*source);
                *source = nullptr;
            }
        }
        g_main_context_pop_thread_default(context);
    }

    void attempt()
    {
        const RtspOptions& options = owner.m_options;
        // A player that only keeps clips (no panel to show them in) decodes nothing.
        const bool decoding = owner.m_frames || !owner.m_clips;
        GstElement* source = gst_element_factory_make("rtspsrc", "source");
        GstElement* decode = decoding ? gst_element_factory_make("decodebin", "decode") : nullptr;
        GstElement* convert = decoding ? gst_element_factory_make("videoconvert", "convert") : nullptr;
        GstElement* sink = decoding ? gst_element_factory_make("appsink", "sink") : nullptr;
        if (!source || (decoding && (!decode || !convert || !sink))) {
            for (GstElement* element : {source, decode, convert, sink})
                if (element) gst_object_unref(gst_object_ref_sink(element));
            report(StreamState::Offline, "GStreamer plugins missing (rtspsrc, decodebin, videoconvert, appsink)");
            scheduleRetry();
            return;
        }
        g_object_set(source, "location", address.location.c_str(), "latency", static_cast<guint>(options.latencyMs),
                     "tcp-timeout", static_cast<guint64>(options.stallMs) * 1000, "timeout",
                     static_cast<guint64>(options.stallMs) * 1000, "drop-on-latency", TRUE, nullptr);
        if (!address.user.empty()) g_object_set(source, "user-id", address.user.c_str(), nullptr);
        if (address.hasPassword) g_object_set(source, "user-pw", address.password.c_str(), nullptr);
        gst_util_set_object_arg(G_OBJECT(source), "protocols", options.udp ? "udp" : "tcp");
        g_signal_connect(source, "pad-added", G_CALLBACK(&Worker::onPadAdded), this);

        pipeline = gst_pipeline_new("rtsp-player");
        gst_bin_add(GST_BIN(pipeline), source);
        tail = nullptr;
        if (decoding) {
            // Decoding at the camera's own size: scaling belongs to the painting, which knows the
            // panel. Only the newest picture matters, so the sink keeps one and drops the rest.
            // Nothing larger than 4K is taken: a camera sending more is refused, not obeyed.
            GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx,width=[1,3840],height=[1,2160]");
            g_object_set(sink, "caps", caps, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, nullptr);
            gst_caps_unref(caps);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = &Worker::onSample;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
            g_signal_connect(decode, "pad-added", G_CALLBACK(&linkDecodedPad), convert);
            g_signal_connect(decode, "deep-element-added", G_CALLBACK(&onDecoderAdded), nullptr);
            gst_bin_add_many(GST_BIN(pipeline), decode, convert, sink, nullptr);
            gst_element_link(convert, sink);
            tail = decode;
        }
        busWatch = watchBus(pipeline, context, &Worker::onBus, this);

        attemptStartedMs = nowMs();
        refusedEncoding = false;
        lastFrameMs = 0;
        if (!anyReported) report(StreamState::Connecting, {});
        // rtspsrc talks to the camera on its own task; this returns at once.
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            lost(StreamState::Offline, "start failed");
    }

    void dropPipeline()
    {
        // No frame arrives after this.
        station::dropPipeline(pipeline, busWatch);
        tail = nullptr;
    }

    void scheduleRetry()
    {
        if (retryTimer) return;
        retryTimer = g_timeout_source_new(static_cast<guint>(owner.m_options.retryMs));
        g_source_set_callback(retryTimer, &Worker::onRetry, this, nullptr);
        g_source_attach(retryTimer, context);
    }

    void lost(StreamState state, const std::string& reason)
    {
        dropPipeline();
        if (owner.m_clips) owner.m_clips->clear();
        report(state, reason);
        scheduleRetry();
    }

    static gboolean onRetry(gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        g_source_unref(self->retryTimer);
        self->retryTimer = nullptr;
        self->attempt();
        return G_SOURCE_REMOVE;
    }

    static gboolean onWatch(gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        if (!self->pipeline) return G_SOURCE_CONTINUE;
        const std::int64_t last = self->lastFrameMs.load();
        if (last > 0 && self->reported != StreamState::Playing) self->report(StreamState::Playing, {});
        // A camera that keeps the connection but sends nothing is as gone as one that closed it.
        if (nowMs() - std::max(last, self->attemptStartedMs) > self->owner.m_options.stallMs)
            self->lost(StreamState::Offline, last > 0               ? "no picture"
                                                 : self->refusedEncoding ? kRefusedEncoding
                                                                         : "no answer");
        return G_SOURCE_CONTINUE;
    }

    static gboolean onBus(GstBus*, GstMessage* message, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            StreamState state = StreamState::Offline;
            if (error && error->domain == GST_RESOURCE_ERROR) {
                if (error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) state = StreamState::Unauthorized;
                else if (error->code == GST_RESOURCE_ERROR_NOT_FOUND) state = StreamState::NotFound;
            }
            // An unplayed stream of another encoding ends as a stream nobody takes.
            const std::string reason = self->refusedEncoding ? kRefusedEncoding : error ? error->message : "error";
            g_clear_error(&error);
            self->lost(state, reason);
            return G_SOURCE_REMOVE;
        }
        case GST_MESSAGE_EOS:
            self->lost(StreamState::Offline, "end of stream");
            return G_SOURCE_REMOVE;
        default:
            return G_SOURCE_CONTINUE;
        }
    }

    static void onPadAdded(GstElement*, GstPad* pad, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        bool video = false, h265 = false;
        if (caps && gst_caps_get_size(caps) > 0) {
            const GstStructure* rtp = gst_caps_get_structure(caps, 0);
            const gchar* media = gst_structure_get_string(rtp, "media");
            const gchar* encoding = gst_structure_get_string(rtp, "encoding-name");
            // Only what a plate or yard camera sends: a stream in any other encoding would reach
            // whatever decoder the machine happens to have, for a camera (or whoever answers at
            // its address) to feed. It is not played, and the panel goes offline.
            h265 = encoding && g_ascii_strcasecmp(encoding, "H265") == 0;
            video = media && g_str_equal(media, "video") && encoding
                && (g_ascii_strcasecmp(encoding, "H264") == 0 || h265);
            if (media && g_str_equal(media, "video") && !video) self->refusedEncoding = true;
        }
        if (caps) gst_caps_unref(caps);
        if (!video) return;
        GstElement* entry = self->owner.m_clips ? self->recordingBranch(h265) : self->tail;
        GstPad* sinkPad = entry ? gst_element_get_static_pad(entry, "sink") : nullptr;
        // A camera with two video tracks: the first is shown.
        if (sinkPad && !gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
        if (sinkPad) gst_object_unref(sinkPad);
    }

    // With clips kept: the camera's stream is unpacked and parsed once, then goes both to the
    // decoder and, as it came, to the clip buffer. The entry of the branch, or nothing when
    // the elements are missing (then the picture is shown without clips).
    GstElement* recordingBranch(bool h265)
    {
        GstElement* depay = gst_element_factory_make(h265 ? "rtph265depay" : "rtph264depay", nullptr);
        GstElement* parse = gst_element_factory_make(h265 ? "h265parse" : "h264parse", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* tee = gst_element_factory_make("tee", nullptr);
        GstElement* toDecoder = gst_element_factory_make("queue", nullptr);
        GstElement* toClips = gst_element_factory_make("queue", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        GstElement* all[] = {depay, parse, filter, tee, toDecoder, toClips, sink};
        for (GstElement* e : all) {
            if (e) continue;
            for (GstElement* made : all)
                if (made) gst_object_unref(gst_object_ref_sink(made));
            return tail;
        }
        if (!tail) {
            // Nothing decodes: the stream goes only to the clips.
            gst_object_unref(gst_object_ref_sink(toDecoder));
            toDecoder = nullptr;
        }
        // Whole pictures with the codec's setup in the format, as an MP4 file keeps them.
        GstCaps* caps = gst_caps_from_string(h265 ? "video/x-h265,stream-format=hvc1,alignment=au"
                                                  : "video/x-h264,stream-format=avc,alignment=au");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Worker::onEncoded;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), depay, parse, filter, tee, toClips, sink, nullptr);
        if (toDecoder) gst_bin_add(GST_BIN(pipeline), toDecoder);
        gst_element_link_many(depay, parse, filter, tee, nullptr);
        if (toDecoder) gst_element_link_many(tee, toDecoder, tail, nullptr);
        gst_element_link_many(tee, toClips, sink, nullptr);
        for (GstElement* e : {depay, parse, filter, tee, toDecoder, toClips, sink})
            if (e) gst_element_sync_state_with_parent(e);
        return depay;
    }

    static GstFlowReturn onEncoded(GstAppSink* sink, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        ClipBuffer& clips = *self->owner.m_clips;
        if (GstCaps* caps = gst_sample_get_caps(sample)) {
            gchar* text = gst_caps_to_string(caps);
            clips.setFormat(text);
            g_free(text);
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            EncodedUnit unit;
            unit.receivedMs = nowMs();
            unit.ptsNs = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
            unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            unit.bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            clips.push(std::move(unit));
            // Without a decoder, a picture received is the sign of a living stream.
            if (!self->owner.m_frames) self->lastFrameMs = nowMs();
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    static GstFlowReturn onSample(GstAppSink* sink, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        if (withVideoFrame(sample, [&](const VideoFrame& frame) {
                if (self->owner.m_frames) self->owner.m_frames(frame);
            }))
            self->lastFrameMs = nowMs();
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

RtspPlayer::RtspPlayer(RtspOptions options, FrameSink frames, StateSink states)
    : m_options(std::move(options))
    , m_shownAddress(maskedAddress(m_options.address))
    , m_frames(std::move(frames))
    , m_states(std::move(states))
{
}

RtspPlayer::~RtspPlayer()
{
    stop();
}

void RtspPlayer::recordInto(std::shared_ptr<ClipBuffer> buffer)
{
    m_clips = std::move(buffer);
}

void RtspPlayer::start()
{
    if (m_worker) return;
    m_worker = std::make_unique<Worker>(*this);
    m_worker->thread = std::thread([worker = m_worker.get()] { worker->run(); });
}

void RtspPlayer::stop()
{
    if (!m_worker) return;
    // The worker drops its pipeline on the way out.
    quitLoopSoon(m_worker->loop, m_worker->context);
    m_worker->thread.join();
    m_worker.reset();
}

} // namespace station
