#pragma once

#include "workflow/LaneTask.h"

#include <string>

namespace station {

class ArrivalLane;
class StationContext;
class TCarnoCamera;

// The leave lane as the plate events reach it.
class LeavePlateHandler {
public:
    virtual ~LeavePlateHandler() = default;
    // A leave camera (11 or 12) read a plate while this instance works the leave lane
    // (Monitor or Leave mode). plate is trimmed and not empty; camera is the one that read it.
    // The leave lane puts it into edt_outputPlate, runs checkLeave and, on admission,
    // startLeaveWeigh. Window thread.
    virtual Task<void> onLeavePlate(std::string plate, TCarnoCamera& camera) = 0;
    // Where the leave plate events wait their turn.
    virtual LaneSequence& sequence() = 0;
    // A Monitor whose machine runs the leave instance only shows the plate in edt_outputPlate:
    // the leave instance works the lane. Window thread.
    virtual void showLeavePlate(const std::string& plate) { (void)plate; }
};

// The handler of the posted plate event: finds the camera by its number, drops events of an
// offline camera, keeps the snapshots (Monitor only) and hands the plate to its lane.
class PlateEventDispatch {
public:
    PlateEventDispatch(StationContext& context, ArrivalLane& arrival,
                       LeavePlateHandler* leave = nullptr);

    // The leave lane is built after the arrival lane; until it is set leave plates are dropped.
    void setLeaveHandler(LeavePlateHandler* leave) { m_leave = leave; }

    // One plate event from the camera numbered role (1, 2, 11 or 12); other numbers are ignored.
    void onPlateEvent(int role);

private:
    StationContext& m_context;
    ArrivalLane& m_arrival;
    LeavePlateHandler* m_leave;
};

} // namespace station
