#pragma once

#include <string>

namespace station {

enum class CameraLane;
struct RgbPicture;

// The list tab in front ("在场车辆", "已离场", "未入场").
enum class ListTab {
    Present,
    Left,
    NotArrived,
};

// Lane fields the operator sees: the plate boxes edt_inputPlate / edt_outputPlate and the
// status edits lbl_inputPlate / lbl_outputPlate. The lanes keep the values; the window shows them.
enum class LaneField {
    EdtInputPlate,
    LblInputPlate,
    EdtOutputPlate,
    LblOutputPlate,
};

// The large weight displays StaticText_AutoGetWeigh11 (arrival) and StaticText_AutoGetWeigh22 (leave).
enum class WeightDisplay {
    Arrival,
    Leave,
};

// What the lanes need from the main window. All calls come on the window thread.
// messageBox and askYesNo are modal: the window keeps handling timer ticks and plate events
// while they are open, so the lane state may change under the caller.
class StationUi {
public:
    virtual ~StationUi() = default;

    // The status-bar message field Edt_msg.
    virtual void showMessage(const std::string& text) = 0;
    virtual std::string shownMessage() const = 0;

    virtual void showLaneField(LaneField field, const std::string& text) = 0;
    // The whole text of the display, unit included ("15.2 吨").
    virtual void showWeight(WeightDisplay display, const std::string& text) = 0;

    virtual void messageBox(const std::string& text) = 0;
    // Yes/No question with No preselected; true for Yes.
    virtual bool askYesNo(const std::string& text, const std::string& caption) = 0;

    virtual ListTab shownListTab() const = 0;
    virtual void refreshVehicleList() = 0;

    // A copy of the frame the lane's panorama panel shows while its live video plays; false
    // when it shows none (no video address, the stream not playing, no window).
    virtual bool panoramaPicture(CameraLane lane, RgbPicture& picture) const = 0;
};

} // namespace station
