/*
 * Routes a camera's plate event to the arrival or the leave lane. Events from a missing or offline
 * camera end at once, and those without plate text go no further than the snapshots. For the rest,
 * the picture is kept first and a handler is then posted to the lane's sequence, which runs it in
 * its turn.
 */
#include "workflow/PlateEventDispatch.h"

#include "devices/CameraSnapshots.h"
#include "devices/TCarnoCamera.h"
#include "services/Clock.h"
#include "services/DailyLog.h"
#include "workflow/ArrivalLane.h"
#include "workflow/StationContext.h"

#include <chrono>
#include <exception>
#include <string>

namespace station {

PlateEventDispatch::PlateEventDispatch(StationContext& context, ArrivalLane& arrival, LeavePlateHandler* leave)
    : m_context(context)
    , m_arrival(arrival)
    , m_leave(leave)
{
}

void PlateEventDispatch::onPlateEvent(int role)
{
    try {
        TCarnoCamera* camera = m_context.cameraByRole(role);
        if (!camera || !camera->isOnline())
            return;

        // Comes before the empty-plate check, so in Monitor mode an event without a readable plate
        // still has its snapshots saved. A failed save is only logged and the plate goes on to its
        // lane.
        if (m_context.stationMode == StationMode::Monitor &&
            !savePlateSnapshots(camera->plateResult(), std::chrono::system_clock::to_time_t(m_context.clock.now())))
            writeErrorLog("抓拍图片无法保存: 相机" + std::to_string(role));

        // The result slot holds at most 16 bytes of plate; the text comes trimmed.
        const std::string plate = camera->plateResult().plateText();
        if (plate.empty())
            return;

        // The camera's slot goes with its next plate, before the lane may have come to this
        // one: the picture is kept now for the evidence of the vehicle's weighing.
        if (role == kArrivalPlateCamera || role == kArrivalPanoramaCamera) {
            m_context.keepPlatePicture(CameraLane::Arrival, camera->plateResult());
            // The plate is captured by value because the camera's slot may hold another one when
            // the handler runs; the camera is captured as a pointer and must still exist then.
            m_arrival.sequence().post("onArrivalPlate",
                                      [this, plate, camera] { return m_arrival.onArrivalPlate(plate, *camera); });
            return;
        }
        const bool worksLeaveLane =
            m_context.stationMode == StationMode::Monitor || m_context.stationMode == StationMode::Leave;
        // Any role other than the two arrival ones counts as a leave camera from here on.
        if (!worksLeaveLane || !m_leave)
            return;
        m_context.keepPlatePicture(CameraLane::Leave, camera->plateResult());
        // When another instance works the leave lane, the plate is only shown here and
        // onLeavePlate is not posted.
        if (m_context.laneWorkedElsewhere(CameraLane::Leave)) {
            m_leave->sequence().post("showLeavePlate", [leave = m_leave, plate] {
                return synchronous([leave, plate] { leave->showLeavePlate(plate); });
            });
            return;
        }
        m_leave->sequence().post("onLeavePlate",
                                 [leave = m_leave, plate, camera] { return leave->onLeavePlate(plate, *camera); });
    } catch (const std::exception& error) {
        writeErrorLog(std::string("onPlateEvent ") + error.what());
    }
}

} // namespace station
