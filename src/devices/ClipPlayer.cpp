/*
 * Plays one clip file through a GStreamer pipeline on a thread of its own, handing pictures and
 * state changes to the owner's callbacks. The public calls only queue orders; a wake source on the
 * worker's main loop takes them and applies them there, so the playing state needs no lock. The
 * pipeline opens paused, and the first ASYNC_DONE message ends the opening and releases orders
 * held until then; later ones mark the end of a seek. Pictures are delivered on streaming threads,
 * states on the player's thread. start() must come before any order, and stop() joins the thread.
 */
#include "devices/ClipPlayer.h"

#include "devices/GstSupport.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace station {
namespace {

constexpr const char* kNoVideo = "clip holds no H.264 or H.265 video";

// A pad that has not negotiated yet has no current caps, so the caps it could offer are asked for
// instead. Both calls return a reference, released once below. Only the first structure is looked
// at; empty caps count as not wanted.
bool isClipVideo(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool wanted = false;
    if (caps && gst_caps_get_size(caps) > 0) {
        const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        // Only what the lanes' cameras send: a file in the evidence folder in any other coding
        // would reach whatever decoder the machine happens to have.
        wanted = g_str_equal(name, "video/x-h264") || g_str_equal(name, "video/x-h265");
    }
    if (caps) gst_caps_unref(caps);
    return wanted;
}

enum class Command { Play, Pause, Seek, Step };

struct Order {
    Command command;
    // Read for Seek only.
    std::int64_t ms = 0;
};

} // namespace

// Lives from start() to stop() and refers back to its player, which therefore has to outlive the
// thread. `decode` and `convert` are borrowed from the pipeline once they have been added to it,
// and must not be used after it is dropped.
struct ClipPlayer::Worker {
    ClipPlayer& owner;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* decode = nullptr;
    GstElement* convert = nullptr;
    GSource* busWatch = nullptr;
    GSource* openTimer = nullptr;
    std::thread thread;

    // Commands from the caller, carried out on the player's thread.
    std::mutex mutex;
    // Guarded by `mutex`, as is wakeQueued.
    std::deque<Order> orders;
    // True while a wake source is attached that has not yet taken the orders, so a burst of calls
    // attaches just one.
    bool wakeQueued = false;

    // The player's thread only, from here on.
    ClipState state = ClipState::Opening;
    // 0 while the length is unknown; seekTo then has no upper limit.
    std::int64_t durationMs = 0;
    std::vector<Order> held; // while opening
    // True from an accepted seek until the next ASYNC_DONE.
    bool seeking = false;
    // The latest place asked for during a running seek; a newer one replaces it.
    std::optional<std::int64_t> nextSeek;
    // Step orders that arrived during a seek, carried out once the last seek has settled.
    int stepsAfterSeek = 0;
    std::atomic<bool> linked{false}; // set on a streaming thread

    explicit Worker(ClipPlayer& player)
        : owner(player)
    {
        // A private context keeps the bus watch, the timer and the wake sources on this thread
        // instead of the application's default loop.
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
    }

    ~Worker()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // The state is stored before the callback runs, with the lock not held, so the callback may
    // post new orders.
    void report(ClipState next, const std::string& reason = {})
    {
        state = next;
        if (owner.m_states) owner.m_states(ClipStatus{next, durationMs, reason});
    }

    void run()
    {
        // The plugin registry is read (or built) on the first use: here, never on the caller's thread.
        initGStreamer();
        g_main_context_push_thread_default(context);
        open();
        // The loop runs even when open() has already failed: later orders are then taken and
        // ignored until stop() ends it.
        g_main_loop_run(loop);
        // Torn down on this thread after the loop has ended, so no bus or timer callback can run
        // at the same time.
        dropPipeline();
        dropSource(openTimer);
        g_main_context_pop_thread_default(context);
    }

    // Leaves the state at Opening when the pipeline could be set going; onBus or onOpenTimeout
    // decides the rest.
    void open()
    {
        std::error_code ec;
        const auto status = std::filesystem::status(owner.m_file, ec);
        // The error code overload does not throw. A path whose status cannot be read counts as
        // missing too.
        if (!std::filesystem::exists(status)) {
            report(ClipState::Missing);
            return;
        }
        if (!std::filesystem::is_regular_file(status)) {
            report(ClipState::Unplayable, "not a file");
            return;
        }
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        GstElement* demux = gst_element_factory_make("qtdemux", nullptr);
        decode = gst_element_factory_make("decodebin", nullptr);
        convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!source || !demux || !decode || !convert || !sink) {
            // Fresh elements carry a floating reference; sinking it first makes the unref free
            // them properly.
            for (GstElement* element : {source, demux, decode, convert, sink})
                if (element) gst_object_unref(gst_object_ref_sink(element));
            decode = convert = nullptr;
            report(ClipState::Unplayable, "GStreamer plugins missing (filesrc, qtdemux, decodebin, videoconvert, appsink)");
            return;
        }
        g_object_set(source, "location", owner.m_file.c_str(), nullptr);
        // The pictures at the camera's size; the painting scales them to the pane. In step
        // with the clock, so that playing takes the clip's own time.
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx,width=[1,3840],height=[1,2160]");
        // videoconvert changes the pixel format but not the size, so a picture beyond 3840x2160
        // fails to negotiate. With two buffers waiting the sink holds back the decoder, which
        // keeps memory bounded.
        g_object_set(sink, "caps", caps, "sync", TRUE, "max-buffers", 2u, nullptr);
        gst_caps_unref(caps);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Worker::onSample;
        callbacks.new_preroll = &Worker::onPreroll;
        // The sink keeps `this` as a plain pointer, so the pipeline has to be dropped before the
        // worker is destroyed, as run() does.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

        pipeline = gst_pipeline_new("clip-player");
        // The bin takes ownership of the elements; from here on, dropping the pipeline frees them.
        gst_bin_add_many(GST_BIN(pipeline), source, demux, decode, convert, sink, nullptr);
        // Only the fixed ends can be linked now. The demuxer and decoder create their output pads
        // after reading the file, and the handlers below link those.
        gst_element_link(source, demux);
        gst_element_link(convert, sink);
        g_signal_connect(demux, "pad-added", G_CALLBACK(&Worker::onDemuxedPad), this);
        g_signal_connect(demux, "no-more-pads", G_CALLBACK(&Worker::onNoMorePads), this);
        g_signal_connect(decode, "pad-added", G_CALLBACK(&linkDecodedPad), convert);

        busWatch = watchBus(pipeline, context, &Worker::onBus, this);

        // Covers a file that yields neither a first picture nor an error.
        openTimer = g_timeout_source_new(static_cast<guint>(kOpenTimeoutMs));
        g_source_set_callback(openTimer, &Worker::onOpenTimeout, this, nullptr);
        g_source_attach(openTimer, context);

        // Paused: the first picture comes and stands.
        if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
            fail("clip does not open");
    }

    void dropPipeline()
    {
        // No frame arrives after this.
        station::dropPipeline(pipeline, busWatch);
        decode = convert = nullptr;
    }

    // The pipeline goes first, so no picture can follow the Unplayable report.
    void fail(const std::string& reason)
    {
        dropPipeline();
        report(ClipState::Unplayable, reason);
    }

    // Runs on the first ASYNC_DONE, when the first picture stands in the sink and the duration can
    // be asked for.
    void opened()
    {
        dropSource(openTimer);
        gint64 duration = 0;
        // Nanoseconds cut down to whole milliseconds: 12,345,678,901 becomes 12345.
        if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) && duration > 0)
            durationMs = duration / GST_MSECOND;
        // The state must leave Opening before the held orders are applied, or apply() would put
        // them back into `held`.
        report(ClipState::Paused);
        for (const Order& order : std::exchange(held, {}))
            apply(order);
    }

    // Callable from any thread. Only neighbouring seeks merge: Seek 100, Seek 200, Step, Seek 300
    // leaves Seek 200, Step, Seek 300, so a step still counts from the place it was meant for.
    void post(Order order)
    {
        std::lock_guard lock(mutex);
        // Dragging the slider asks for many places; only the last one matters.
        if (order.command == Command::Seek && !orders.empty() && orders.back().command == Command::Seek)
            orders.back() = order;
        else
            orders.push_back(order);
        if (wakeQueued) return;
        wakeQueued = true;
        GSource* wake = g_idle_source_new();
        g_source_set_callback(wake, &Worker::onWake, this, nullptr);
        g_source_attach(wake, context);
        // The context holds its own reference after the attach; this drops the one from creation.
        g_source_unref(wake);
    }

    static gboolean onWake(gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        std::deque<Order> taken;
        {
            std::lock_guard lock(self->mutex);
            // Orders and flag change under one lock, so a later post either is in this batch or
            // attaches a new wake. They are applied outside it, because a state callback may call
            // post() again.
            taken.swap(self->orders);
            self->wakeQueued = false;
        }
        for (const Order& order : taken)
            self->apply(order);
        return G_SOURCE_REMOVE;
    }

    void apply(const Order& order)
    {
        if (state == ClipState::Opening) {
            held.push_back(order);
            return;
        }
        // After a failed opening there is nothing to command; orders are dropped without a report.
        if (!pipeline || state == ClipState::Missing || state == ClipState::Unplayable) return;
        switch (order.command) {
        case Command::Play:
            if (state == ClipState::Playing) return;
            // The clip has run to its end, so playing on means starting from the first picture.
            if (state == ClipState::Ended) seekTo(0);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            report(ClipState::Playing);
            return;
        case Command::Pause:
            if (state != ClipState::Playing) return;
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
            report(ClipState::Paused);
            return;
        case Command::Seek:
            seekTo(order.ms);
            // A seek away from the end stands paused at the new place, while one during playing
            // leaves it playing.
            if (state == ClipState::Ended) report(ClipState::Paused);
            return;
        case Command::Step:
            if (state == ClipState::Playing) {
                // Pausing stands on the picture that comes next: that is the step.
                gst_element_set_state(pipeline, GST_STATE_PAUSED);
                report(ClipState::Paused);
                return;
            }
            if (state != ClipState::Paused) return;
            // A step sent into a flushing seek would be flushed with it.
            if (seeking) {
                ++stepsAfterSeek;
                return;
            }
            // One buffer at normal rate, flushing the picture that stands now. The next one
            // arrives through onPreroll and the state stays Paused.
            gst_element_send_event(pipeline, gst_event_new_step(GST_FORMAT_BUFFERS, 1, 1.0, TRUE, FALSE));
            return;
        }
    }

    // One seek runs at a time. If places 2000 and 3000 are asked for while 1000 is under way, only
    // 3000 follows.
    void seekTo(std::int64_t ms)
    {
        if (seeking) {
            nextSeek = ms;
            return;
        }
        // The last picture, not the end behind it, where nothing stands.
        ms = std::clamp<std::int64_t>(ms, 0, durationMs > 0 ? durationMs - 1 : std::max<std::int64_t>(ms, 0));
        // A refused seek returns false and leaves `seeking` off, since no ASYNC_DONE would come to
        // clear it. ACCURATE lands on the place asked for instead of a nearby key frame.
        seeking = gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                          ms * GST_MSECOND);
    }

    void settled()
    {
        // Pausing or stepping can bring ASYNC_DONE as well; without a seek under way there is
        // nothing to finish.
        if (!seeking) return;
        seeking = false;
        if (nextSeek) {
            // Waiting steps stay counted until this further seek has settled too.
            seekTo(*std::exchange(nextSeek, std::nullopt));
            return;
        }
        // `seeking` is already false here; otherwise apply() would count each step again and the
        // loop would not end.
        for (; stepsAfterSeek > 0; --stepsAfterSeek)
            apply({Command::Step});
    }

    static gboolean onOpenTimeout(gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        // The reference is given up and cleared here, so run() does not drop the same source again
        // at the end.
        g_source_unref(self->openTimer);
        self->openTimer = nullptr;
        if (self->state == ClipState::Opening) self->fail("clip does not open");
        return G_SOURCE_REMOVE;
    }

    static gboolean onBus(GstBus*, GstMessage* message, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            // An error before a video track was linked is reported as a clip without usable video,
            // whatever element raised it.
            const std::string reason = !self->linked ? kNoVideo : error ? error->message : "error";
            g_clear_error(&error);
            self->fail(reason);
            // fail() has dropped the pipeline together with this watch, so neither may be touched
            // after it.
            return G_SOURCE_REMOVE;
        }
        case GST_MESSAGE_ASYNC_DONE:
            if (self->state == ClipState::Opening) self->opened();
            else self->settled();
            return G_SOURCE_CONTINUE;
        case GST_MESSAGE_EOS:
            // The last picture stands; play starts the clip again.
            if (self->state == ClipState::Playing) {
                gst_element_set_state(self->pipeline, GST_STATE_PAUSED);
                self->report(ClipState::Ended);
            }
            return G_SOURCE_CONTINUE;
        default:
            return G_SOURCE_CONTINUE;
        }
    }

    // Runs on a streaming thread for each track found. Tracks that are not wanted, such as sound,
    // stay unlinked.
    static void onDemuxedPad(GstElement*, GstPad* pad, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        if (!isClipVideo(pad)) return;
        GstPad* sinkPad = gst_element_get_static_pad(self->decode, "sink");
        // A clip with two video tracks: the first is shown.
        if (!gst_pad_is_linked(sinkPad) && gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK) self->linked = true;
        gst_object_unref(sinkPad);
    }

    static void onNoMorePads(GstElement* demux, gpointer data)
    {
        auto* self = static_cast<Worker*>(data);
        if (self->linked) return;
        // Said on the bus, where the player's thread hears it.
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND, kNoVideo);
        gst_element_post_message(demux, gst_message_new_error(GST_OBJECT(demux), error, nullptr));
        // The message holds its own copy of the error.
        g_error_free(error);
    }

    // Called on a streaming thread, so the frame callback can run at the same time as a state
    // report.
    void deliver(GstSample* sample)
    {
        // The clip's own time of the picture, whatever the seek made of the running time.
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstClockTime at = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
        if (const GstSegment* segment = gst_sample_get_segment(sample); segment && GST_CLOCK_TIME_IS_VALID(at)) {
            // Stream time is the place within the clip: 2,500,000,000 ns gives 2500 ms. A time
            // outside the segment has none, and the buffer's own timestamp is kept.
            const GstClockTime stream = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, at);
            if (GST_CLOCK_TIME_IS_VALID(stream)) at = stream;
        }
        const std::int64_t positionMs = GST_CLOCK_TIME_IS_VALID(at) ? static_cast<std::int64_t>(at / GST_MSECOND) : 0;
        withVideoFrame(sample, [&](const VideoFrame& frame) {
            if (owner.m_frames) owner.m_frames(frame, positionMs);
        });
    }

    static GstFlowReturn onSample(GstAppSink* sink, gpointer data)
    {
        // The pull hands over a reference, or null when the sink is flushing or at its end; null
        // is no error here.
        if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
            static_cast<Worker*>(data)->deliver(sample);
            gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
    }

    // The picture that stands while paused: the first, after a seek, after a step.
    static GstFlowReturn onPreroll(GstAppSink* sink, gpointer data)
    {
        if (GstSample* sample = gst_app_sink_pull_preroll(sink)) {
            static_cast<Worker*>(data)->deliver(sample);
            gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
    }
};

// Only stores its arguments; the file is first touched after start().
ClipPlayer::ClipPlayer(std::filesystem::path file, FrameSink frames, StatusSink states)
    : m_file(std::move(file))
    , m_frames(std::move(frames))
    , m_states(std::move(states))
{
}

// The thread uses this object's members, so it has to be joined before they go.
ClipPlayer::~ClipPlayer()
{
    stop();
}

// A second call while running does nothing; after stop() a call opens the clip afresh.
void ClipPlayer::start()
{
    if (m_worker) return;
    m_worker = std::make_unique<Worker>(*this);
    m_worker->thread = std::thread([worker = m_worker.get()] { worker->run(); });
}

// Like the other orders, returns at once and does nothing without a worker; the outcome shows in
// the status callback.
void ClipPlayer::play()
{
    if (m_worker) m_worker->post({Command::Play});
}

void ClipPlayer::pause()
{
    if (m_worker) m_worker->post({Command::Pause});
}

void ClipPlayer::seek(std::int64_t positionMs)
{
    if (m_worker) m_worker->post({Command::Seek, positionMs});
}

void ClipPlayer::step()
{
    if (m_worker) m_worker->post({Command::Step});
}

// Returns once the thread has dropped the pipeline and ended, so no callback comes afterwards;
// orders not yet taken are lost. It must not be called from either callback: the join would wait
// for the very thread that is calling, or for a pipeline that is waiting for it.
void ClipPlayer::stop()
{
    if (!m_worker) return;
    quitLoopSoon(m_worker->loop, m_worker->context);
    m_worker->thread.join();
    m_worker.reset();
}

} // namespace station
