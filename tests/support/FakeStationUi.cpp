/*
 * Keeps the latest text for each field and display, while messages, boxes and questions also pile
 * up in order. The readers look up with find, so asking for something never shown gives an empty
 * string or false and adds no entry.
 */
#include "support/FakeStationUi.h"

namespace station::test {

void FakeStationUi::showMessage(const std::string& text)
{
    message = text;
    messages.push_back(text);
}

void FakeStationUi::showLaneField(LaneField which, const std::string& text)
{
    fields[which] = text;
}

void FakeStationUi::showWeight(WeightDisplay which, const std::string& text)
{
    weights[which] = text;
}

void FakeStationUi::messageBox(const std::string& text)
{
    boxes.push_back(text);
    if (whileModal)
        whileModal();
}

bool FakeStationUi::askYesNo(const std::string& text, const std::string& caption)
{
    questions.push_back({text, caption});
    if (whileModal)
        whileModal();
    // Read after whileModal, so an answer queued from inside the hook still counts for this
    // question.
    if (answers.empty())
        return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
}

std::string FakeStationUi::field(LaneField which) const
{
    auto it = fields.find(which);
    return it == fields.end() ? std::string() : it->second;
}

std::string FakeStationUi::weight(WeightDisplay which) const
{
    auto it = weights.find(which);
    return it == weights.end() ? std::string() : it->second;
}

bool FakeStationUi::panoramaPicture(CameraLane lane, station::RgbPicture& picture) const
{
    const auto shown = panoramas.find(lane);
    if (shown == panoramas.end())
        return false;
    picture = shown->second;
    return true;
}

} // namespace station::test
