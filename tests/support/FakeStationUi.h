#pragma once

#include "devices/EvidencePicture.h"
#include "devices/TCarnoCamera.h"
#include "workflow/StationUi.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace station::test {

// The main window as the lanes see it: remembers what was shown and answers questions from
// a queue of preset answers (No when the queue is empty, the preselected button).
// whileModal runs inside every message box and question, where the real window would keep
// handling timer ticks and plate events.
class FakeStationUi : public StationUi {
public:
    void showMessage(const std::string& text) override;
    std::string shownMessage() const override { return message; }
    void showLaneField(LaneField field, const std::string& text) override;
    void showWeight(WeightDisplay display, const std::string& text) override;
    void messageBox(const std::string& text) override;
    bool askYesNo(const std::string& text, const std::string& caption) override;
    ListTab shownListTab() const override { return tab; }
    void refreshVehicleList() override { ++refreshes; }
    bool panoramaPicture(CameraLane lane, station::RgbPicture& picture) const override;

    void answerNext(bool yes) { answers.push_back(yes); }
    std::string field(LaneField which) const;
    std::string weight(WeightDisplay which) const;

    struct Question {
        std::string text;
        std::string caption;
    };

    std::string message;
    std::vector<std::string> messages; // every text shown in Edt_msg, in order
    std::map<LaneField, std::string> fields;
    std::map<WeightDisplay, std::string> weights;
    std::vector<std::string> boxes;
    std::vector<Question> questions;
    std::deque<bool> answers;
    ListTab tab = ListTab::Present;
    int refreshes = 0;
    std::function<void()> whileModal;
    // What each lane's panorama panel shows (arrival, leave); empty: no live video.
    std::map<CameraLane, station::RgbPicture> panoramas;
};

} // namespace station::test
