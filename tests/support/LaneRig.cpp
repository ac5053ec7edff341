/*
 * Wires the lanes' context to scripted HTTP servers, test cameras and a clock the rig moves
 * itself. Scale and curtain readings are set by changing a URL in the settings: each reading has
 * its own path with a fixed reply. openPlateCameras makes the connections that camera traffic runs
 * over. Plates then go in through deliverPlate, and what the lanes did comes back as text from
 * laneMessages and journalRows or as requests from backendRequests.
 */
#include "support/LaneRig.h"

#include "devices/LaneFrames.h"
#include "util/TextCodec.h"

#include <algorithm>
#include <thread>

namespace station::test {

bool RecordingProcessControl::start(const std::string& name)
{
    started.push_back(name);
    return true;
}

// The wheel's callback advances the clock by each step, so timers and the time of day move
// together.
LaneRig::LaneRig(StationMode mode)
    : wheel([this](std::chrono::milliseconds step) { clock.advance(step); })
    , backend(transport, clock, settings)
    , cameras(createCameras(sdk, events.poster()))
    , journal(journalSetup(settings, station.path(), mode), clock)
    , context(mode, settings, backend, transport, processes, cameras, clock, wheel, ui, printer, journal)
{
    settings.serverIp = backendServer.url("/");
    settings.userNo = "lane";
    settings.password = "secret";
    settings.weighNumber11 = "1";
    settings.weighNumber22 = "2";
    settings.outputTimer = "10";
    acceptLogin();
}

LaneRig::~LaneRig()
{
    // Cameras first, so no library thread posts into a queue that is going away.
    destroyCameras(cameras);
    // With the cameras gone nothing more is posted by them, so what is still queued can be dropped
    // for good.
    events.discard();
}

void LaneRig::acceptLogin()
{
    backendServer.scriptJson(backendPath("login"),
                             R"({"code":0,"result":{"user":"过磅员","Client":"c-1","Token":"t-1"}})");
}

void LaneRig::openPlateCameras()
{
    cameras.arrivalPlateCamera->open(entryCamera.address());
    cameras.leavePlateCamera->open(exitCamera.address());
    entryCamera.waitForConnections(1);
    exitCamera.waitForConnections(1);
    // The library reports online once its connection is up; wait for both to say so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits in real time, as the rig's own clock would not move here. After 5 s it returns
    // whatever the cameras report.
    while (std::chrono::steady_clock::now() < deadline) {
        if (cameras.arrivalPlateCamera->isOnline() && cameras.leavePlateCamera->isOnline())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Scripts each path once; for a path already known the new body is ignored. Whatever varies in the
// body must therefore show in the path too.
std::string LaneRig::scaleUrl(const std::string& path, const std::string& body)
{
    if (std::find(m_scripted.begin(), m_scripted.end(), path) == m_scripted.end()) {
        scaleServer.scriptJson(path, body);
        m_scripted.push_back(path);
    }
    return scaleServer.url(path);
}

// The text goes into the JSON unquoted, so it must be a valid number: "15200" gives /weight/15200
// and "value":15200. This reply has no "stable" key at all, unlike that of the overload below.
void LaneRig::setArrivalWeightKg(const std::string& kilograms)
{
    settings.weight11 = scaleUrl("/weight/" + kilograms, R"({"code":0,"value":)" + kilograms + "}");
}

void LaneRig::setArrivalWeightKg(const std::string& kilograms, bool stable)
{
    const std::string flag = stable ? "true" : "false";
    settings.weight11 = scaleUrl("/weight/" + kilograms + "/" + flag,
                                 R"({"code":0,"value":)" + kilograms + R"(,"stable":)" + flag + "}");
}

void LaneRig::setLeaveWeightKg(const std::string& kilograms, bool stable)
{
    const std::string flag = stable ? "true" : "false";
    settings.weight22 = scaleUrl("/weight/" + kilograms + "/" + flag,
                                 R"({"code":0,"value":)" + kilograms + R"(,"stable":)" + flag + "}");
}

void LaneRig::failArrivalScale()
{
    settings.weight11 = scaleUrl("/weight/broken", R"({"code":1,"value":0})");
}

void LaneRig::setArrivalCurtains(int code)
{
    settings.raster11 =
        scaleUrl("/raster/" + std::to_string(code), R"({"code":0,"value":)" + std::to_string(code) + "}");
}

void LaneRig::setLeaveWeightKg(const std::string& kilograms)
{
    settings.weight22 = scaleUrl("/weight/" + kilograms, R"({"code":0,"value":)" + kilograms + "}");
}

void LaneRig::setLeaveCurtains(int code)
{
    settings.raster21 =
        scaleUrl("/raster/" + std::to_string(code), R"({"code":0,"value":)" + std::to_string(code) + "}");
}

namespace {

// Here the number is the reply's own code and the value is 0; the curtain setters above do the
// opposite, with code 0 and the number as value.
std::string curtainFailure(int code)
{
    return R"({"code":)" + std::to_string(code) + R"(,"value":0,"message":"光栅模块读取失败: Connection timed out"})";
}

} // namespace

void LaneRig::failArrivalCurtains(int code)
{
    // The separate /raster/failed/ path keeps this apart from a normal reading with the same
    // number, whose first scripted body would otherwise be served.
    settings.raster11 = scaleUrl("/raster/failed/" + std::to_string(code), curtainFailure(code));
}

void LaneRig::failLeaveCurtains(int code)
{
    settings.raster21 = scaleUrl("/raster/failed/" + std::to_string(code), curtainFailure(code));
}

std::vector<std::string> LaneRig::journalRows(JournalKind kind) const
{
    JournalFilter filter;
    filter.kind = kind;
    std::string error;
    std::vector<JournalRow> rows = readJournal(journalDatabase(station.path()), filter, &error);
    std::vector<std::string> texts;
    // Walks backwards, so the texts come in the reverse of readJournal's order, each as
    // "code|text".
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        texts.push_back(it->entry.code + "|" + it->entry.text);
    // A read error becomes a row of its own, so a test does not mistake it for an empty journal.
    if (!error.empty())
        texts.push_back("?" + error);
    return texts;
}

// Sends the plate through the camera's connection, then runs one queued event on the calling
// thread. When sendPlate gives 0 it returns before runNext, so no unrelated event is run instead.
bool LaneRig::deliverPlate(TestCamera& camera, const std::string& plate)
{
    TestPlate event;
    event.cameraAddress = "127.0.0.1";
    event.plate = plate;
    event.fullPicture = fullPicture;
    if (camera.sendPlate(event) == 0)
        return false;
    return events.runNext();
}

// Any camera other than entryCamera is taken as the exit camera.
TCarnoCamera& LaneRig::stationSideOf(TestCamera& camera)
{
    return &camera == &entryCamera ? *cameras.arrivalPlateCamera : *cameras.leavePlateCamera;
}

// Returns, decoded, what the station sent to this camera since the last call. It sends a marker
// with a fresh number as a voice clip and waits for it to arrive; the marker itself is left out of
// the result.
std::vector<std::string> LaneRig::laneMessages(TestCamera& camera)
{
    // Commands travel on one connection in order: once the marker is in, so is all before it.
    const std::string marker = "sync-" + std::to_string(++m_syncCounter);
    stationSideOf(camera).playVoiceClips(marker);
    std::size_t& seen = &camera == &entryCamera ? m_entrySeen : m_exitSeen;
    std::vector<std::string> decoded;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<CameraCommand> commands = camera.commands();
        // Searches only commands not yet reported. The min keeps the start inside the list; below,
        // `seen` needs no such guard, because a found marker lies at or after it.
        const auto found = std::find_if(commands.begin() + static_cast<std::ptrdiff_t>(std::min(seen, commands.size())),
                                        commands.end(),
                                        [&](const CameraCommand& c) { return c.type == "voice" && c.codes == marker; });
        if (found == commands.end()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (auto it = commands.begin() + static_cast<std::ptrdiff_t>(seen); it != found; ++it) {
            if (it->type == "gate") {
                decoded.push_back("gate");
            } else if (it->type == "voice") {
                decoded.push_back("clips:" + it->codes);
            } else if (it->type == "serial") {
                // Serial data that is no lane frame is still reported, as raw text converted from
                // GBK, so that nothing sent goes unnoticed.
                if (const auto frame = parseLaneFrame(it->data)) {
                    if (frame->command == kVoiceCommand)
                        decoded.push_back("voice:" + frame->textUtf8());
                    else
                        decoded.push_back("display" + std::to_string(frame->window) + ":" + frame->textUtf8());
                } else {
                    decoded.push_back("raw:" + gbkToUtf8(it->data));
                }
            } else {
                decoded.push_back("?" + it->line);
            }
        }
        // One past the marker: with `seen` at 3 and the marker at index 5, entries 3 and 4 are
        // returned and the next call starts at 6.
        seen = static_cast<std::size_t>(found - commands.begin()) + 1;
        return decoded;
    }
    // A timeout gives a text instead of an empty list, which would look like a silent lane. `seen`
    // stays, so a later call can still report these commands.
    decoded.push_back("?no sync from camera");
    return decoded;
}

std::vector<RecordedRequest> LaneRig::backendRequests(const std::string& operation) const
{
    return backendServer.requestsTo(backendPath(operation));
}

} // namespace station::test
