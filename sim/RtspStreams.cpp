/*
 * Serves each lane camera as an RTSP server of its own, with all servers and their client
 * connections handled on one GLib loop thread. Public calls lock m_mutex and hand the opening and
 * closing of servers to that thread through runOnLoop, which waits for the result. When a viewer
 * connects, the media factory builds the pipeline and a probe is put on its caption element, which
 * stamps and labels each picture with the current time and plate. The loop must exist before a
 * server is opened, and the servers must be closed before the loop ends.
 */
#include "RtspStreams.h"

#include "VideoStamp.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include <chrono>
#include <ctime>
#include <future>

namespace station::sim {
namespace {

std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses the local time zone, and localtime_r because the streaming threads of several cameras may
// format a time at once. The last three digits are the rest of the division by 1000: 5042 ms ends
// in 05.042.
std::string shownTime(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

const char* cameraName(int camera)
{
    switch (camera) {
    case 1: return "入口车牌";
    case 2: return "入口全景";
    case 11: return "出口车牌";
    default: return "出口全景";
    }
}

constexpr const char* kViewerRole = "viewer";

} // namespace

struct RtspStreams::Camera {
    RtspStreams* owner = nullptr;
    int number = 0;
    // Takes the port really bound on each successful open and keeps it after a close, so the
    // stream comes back where its viewers look for it.
    int port = 0;
    bool streaming = false;
    GstRTSPServer* server = nullptr;
    // Accepts new connections for the server; set and cleared together with server.
    GSource* source = nullptr;
};

// The context must stay declared before the loop, which is created from it. The thread has to be
// joined before this is destroyed, since it still uses both and a joinable std::thread ends the
// process in its destructor.
struct RtspStreams::Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    ~Loop()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

// Stamps every picture just before the caption is drawn: the caption and the stamp show the
// same moment.
GstPadProbeReturn stampPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* camera = static_cast<RtspStreams::Camera*>(data);
    // This may replace the buffer with a copy and gives up the old reference, so the probe info
    // must take the returned pointer before the picture travels on.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    const std::int64_t now = epochMs();

    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    GstVideoFrame frame;
    // A picture without known caps, or one narrower than the stamp, goes out without a stamp but
    // still gets its caption.
    if (caps && gst_video_info_from_caps(&video, caps) && GST_VIDEO_INFO_WIDTH(&video) >= kStampWidth
        && gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) {
        // The pipeline runs in I420, where plane 0 is the brightness plane.
        drawStamp(static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), now);
        gst_video_frame_unmap(&frame);
    }
    if (caps) gst_caps_unref(caps);

    // The probe sits on the caption element's own input pad, so the pad's parent is the element
    // whose text is set. The lookup returns a reference that must be given back.
    GstElement* label = gst_pad_get_parent_element(pad);
    if (label) {
        std::string plate = camera->owner ? camera->owner->plateFor(camera->number) : std::string();
        const std::string text = std::string(cameraName(camera->number)) + "  " + shownTime(now) + "  "
                                 + (plate.empty() ? std::string("无车") : plate);
        g_object_set(label, "text", text.c_str(), nullptr);
        gst_object_unref(label);
    }
    return GST_PAD_PROBE_OK;
}

// Runs when the factory prepares a new pipeline, so a stream that is rebuilt gets its probe again.
// The data pointer is the Camera given to the signal in openServer; it must outlive the media.
void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* label = gst_bin_get_by_name_recurse_up(GST_BIN(element), "label");
    if (label) {
        GstPad* pad = gst_element_get_static_pad(label, "video_sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &stampPicture, data, nullptr);
        gst_object_unref(pad);
        gst_object_unref(label);
    }
    gst_object_unref(element);
}

GstRTSPFilterResult closeClient(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    gst_rtsp_client_close(client);
    // Removing the client here makes the server drop its own reference to it.
    return GST_RTSP_FILTER_REMOVE;
}

} // namespace

RtspStreams::RtspStreams(Options options, PlateSource plates)
    : m_options(std::move(options))
    , m_plates(std::move(plates))
{
    for (int number : kCameras) {
        // Held by pointer so that the address stays fixed: the signal and the probe keep it as a
        // raw pointer.
        auto camera = std::make_unique<Camera>();
        camera->owner = this;
        camera->number = number;
        m_cameras.push_back(std::move(camera));
    }
}

RtspStreams::~RtspStreams()
{
    stop();
}

// Called from the probe on a streaming thread. It must not lock m_mutex, because stop holds that
// lock while it waits for the media to be closed; for the same reason a plate source must not call
// url or port.
std::string RtspStreams::plateFor(int camera) const
{
    return m_plates ? m_plates(camera) : std::string();
}

// Needs m_loop to be set. A task handed over before the thread has entered its loop waits there as
// a source and runs once the loop does, so start can call this straight away.
void RtspStreams::runOnLoop(const std::function<void()>& task)
{
    struct Call {
        const std::function<void()>* task;
        std::promise<void> done;
    } call{&task, {}};
    auto finished = call.done.get_future();
    g_main_context_invoke(
        m_loop->context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->task)();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    // The call and the caller's task live on this stack, so the function may not return before the
    // loop thread has finished with them.
    finished.wait();
}

// Must run on the loop thread. On failure the camera keeps no server or source, so closeServer
// skips it and a later open can try again.
Result<void> RtspStreams::openServer(Camera& camera)
{
    const int width = m_options.width, height = m_options.height, fps = m_options.fps;
    // Only numbers are put into the description; key-int one second, so a viewer that
    // (re)connects has a picture within a second.
    const std::string launch =
        "( videotestsrc is-live=true pattern=ball background-color=0xff304050 ! video/x-raw,format=I420,width="
        + std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps)
        + "/1 ! textoverlay name=label font-desc=\"WenQuanYi Zen Hei 16\" valignment=bottom halignment=left "
          "shaded-background=true ! "
        + (m_options.jpeg ? std::string("jpegenc ! rtpjpegpay name=pay0 pt=26 )")
                          : (m_options.h265 ? "x265enc tune=zerolatency speed-preset=ultrafast bitrate=800 key-int-max="
                                            : "x264enc tune=zerolatency speed-preset=ultrafast bitrate=800 key-int-max=")
                                + std::to_string(fps) + (m_options.h265 ? " ! rtph265pay" : " ! rtph264pay")
                                + " name=pay0 pt=96 config-interval=-1 )");

    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, m_options.host.c_str());
    gst_rtsp_server_set_service(server, std::to_string(camera.port).c_str());
    // Viewers' connections are served on this loop's thread, not the pool's own: closing them
    // (a camera taken away, the yard stopping) happens here too, and a connection closed on one
    // thread while another reads it makes the library read from a stream already gone.
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(pool, 0);
    g_object_unref(pool);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    // One encoder per camera however many viewers, as a camera has.
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(&onMediaConfigure), &camera);
    // Without a user no login is set up. With one, the role in the token must equal the role given
    // to the factory below, or a viewer with the right password would still be refused the media.
    if (!m_options.user.empty()) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        gchar* basic = gst_rtsp_auth_make_basic(m_options.user.c_str(), m_options.password.c_str());
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                        TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    // The mount points take over the factory's reference, which is why it is not released here.
    gst_rtsp_mount_points_add_factory(mounts, ("/cam" + std::to_string(camera.number)).c_str(), factory);
    g_object_unref(mounts);

    GError* error = nullptr;
    // Binds the port and starts listening, so a port already in use shows up here as an error.
    GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!source) {
        const std::string reason = error ? error->message : "cannot listen";
        g_clear_error(&error);
        g_object_unref(server);
        return Error{2, "rtsp camera " + std::to_string(camera.number) + ": " + reason};
    }
    // The source has to join this loop's own context; the default context is not run by this
    // class.
    g_source_attach(source, m_loop->context);
    camera.server = server;
    camera.source = source;
    // With port 0 the system chooses; the chosen number is what url shows and a reopening asks
    // for.
    camera.port = gst_rtsp_server_get_bound_port(server);
    camera.streaming = true;
    return {};
}

// Must run on the loop thread; does nothing for a closed camera. The listening source goes first,
// so that no new viewer gets in while the present ones are being closed.
void RtspStreams::closeServer(Camera& camera)
{
    if (!camera.server) return;
    g_source_destroy(camera.source);
    g_source_unref(camera.source);
    camera.source = nullptr;
    gst_rtsp_server_client_filter(camera.server, &closeClient, nullptr);
    g_object_unref(camera.server);
    camera.server = nullptr;
    camera.streaming = false;
}

Result<void> RtspStreams::start()
{
    std::lock_guard lock(m_mutex);
    // Starting again while running succeeds and changes nothing.
    if (m_loop) return {};
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    m_loop = std::make_unique<Loop>();
    m_loop->thread = std::thread([loop = m_loop.get()] {
        // Makes sources that are created on this thread without a named context land on this loop.
        g_main_context_push_thread_default(loop->context);
        g_main_loop_run(loop->loop);
        g_main_context_pop_thread_default(loop->context);
    });
    Result<void> result;
    runOnLoop([&] {
        // With port 9000 the cameras 1, 2, 11 and 12 get 9000 to 9003. Zero is not counted up, so
        // each camera asks for a free port.
        int next = m_options.port;
        for (auto& camera : m_cameras) {
            camera->port = next;
            if (auto opened = openServer(*camera); !opened) {
                result = opened;
                return;
            }
            if (next) ++next;
        }
    });
    if (!result) {
        // All or nothing: the cameras opened before the failing one are closed again and the loop
        // is taken down, so start can be called once more.
        runOnLoop([&] {
            for (auto& camera : m_cameras) closeServer(*camera);
        });
        g_main_loop_quit(m_loop->loop);
        m_loop->thread.join();
        m_loop.reset();
    }
    return result;
}

void RtspStreams::stop()
{
    std::lock_guard lock(m_mutex);
    if (!m_loop) return;
    runOnLoop([&] {
        for (auto& camera : m_cameras) closeServer(*camera);
    });
    // The task above has already run, so the loop is known to be running and the quit cannot come
    // too early to be noticed.
    g_main_loop_quit(m_loop->loop);
    m_loop->thread.join();
    m_loop.reset();
}

RtspStreams::Camera* RtspStreams::find(int number) const
{
    for (const auto& camera : m_cameras)
        if (camera->number == number) return camera.get();
    return nullptr;
}

std::string RtspStreams::url(int number, bool withCredentials) const
{
    std::lock_guard lock(m_mutex);
    const Camera* camera = find(number);
    if (!camera) return {};
    std::string credentials;
    if (withCredentials && !m_options.user.empty()) credentials = m_options.user + ":" + m_options.password + "@";
    return "rtsp://" + credentials + m_options.host + ":" + std::to_string(camera->port) + "/cam"
           + std::to_string(number);
}

int RtspStreams::port(int number) const
{
    std::lock_guard lock(m_mutex);
    const Camera* camera = find(number);
    return camera ? camera->port : 0;
}

Result<void> RtspStreams::setStreaming(int number, bool on)
{
    std::lock_guard lock(m_mutex);
    Camera* camera = find(number);
    if (!camera) return Error{2, "no camera " + std::to_string(number)};
    if (!m_loop) return Error{2, "rtsp streams are not running"};
    Result<void> result;
    // Switching a camera on twice keeps the running server, and switching off a closed one
    // succeeds without effect.
    runOnLoop([&] {
        if (on && !camera->server) result = openServer(*camera);
        else if (!on) closeServer(*camera);
    });
    return result;
}

bool RtspStreams::streaming(int number) const
{
    std::lock_guard lock(m_mutex);
    const Camera* camera = find(number);
    return camera && camera->streaming;
}

// Takes no lock itself, because url and streaming each lock m_mutex, which is not recursive. The
// entries may therefore come from slightly different moments.
nlohmann::json RtspStreams::view() const
{
    nlohmann::json cameras = nlohmann::json::object();
    for (int number : kCameras)
        cameras[std::to_string(number)] = {{"url", url(number, false)}, {"streaming", streaming(number)}};
    return cameras;
}

} // namespace station::sim
