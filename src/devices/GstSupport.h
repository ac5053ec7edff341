#pragma once

// What the devices that play or write video with GStreamer share. Included only by their
// sources: GStreamer's headers stay out of every interface.

#include "devices/RtspPlayer.h"

#include <gst/gst.h>

#include <functional>

namespace station {

// Once per process; reads (or, on a fresh machine, builds) the plugin registry, which takes
// from milliseconds to seconds: call it on a worker thread, never on the window's.
void initGStreamer();

// decodebin's picture goes to the converter given as `convert` once decodebin knows what it
// decodes (a "pad-added" handler).
void linkDecodedPad(GstElement* decodebin, GstPad* pad, gpointer convert);

// Ends `loop` through its own context, so a stop that comes before the loop runs is not lost.
void quitLoopSoon(GMainLoop* loop, GMainContext* context);

// The pipeline's messages go to `onBus` on the thread that runs `context`.
GSource* watchBus(GstElement* pipeline, GMainContext* context, GstBusFunc onBus, gpointer data);
// Detaches and releases a source of a main context; nothing when there is none.
void dropSource(GSource*& source);
// Stops the pipeline, which joins its streaming threads (nothing arrives from it afterwards),
// and releases it with its bus watch.
void dropPipeline(GstElement*& pipeline, GSource*& busWatch);

// Hands the sample's picture (BGRx) to `use` while it is mapped; false when it cannot be read.
bool withVideoFrame(GstSample* sample, const std::function<void(const VideoFrame& frame)>& use);

} // namespace station
