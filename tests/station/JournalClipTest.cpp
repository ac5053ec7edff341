#include "ShellTestSupport.h"
#include "services/SqliteLaneJournal.h"
#include "station/ClipFeed.h"
#include "station/JournalView.h"
#include "station/QtExchanges.h"
#include "station/VideoPanel.h"
#include "support/FakeClock.h"
#include "support/JpegTools.h"
#include "support/TempStation.h"
#include "support/clips/StampedClip.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace station::test {
namespace {

const std::string kClip = "Log/evidence/2026-12-14/101010_arrival_闽D12345_501.mp4";

// The journal tab over a few weighings whose clips are real MP4 files: 50 numbered pictures at
// 25 a second (two seconds), a key frame every tenth.
class JournalClipTest : public ::testing::Test {
protected:
    JournalClipTest()
    {
        const std::int64_t noon = QDateTime(QDate::currentDate(), QTime(12, 0)).toMSecsSinceEpoch();
        clock.set(std::chrono::system_clock::time_point(std::chrono::milliseconds(noon)));
        JournalSetup setup;
        setup.stationFolder = station.path();
        setup.mode = "监控";
        journal = std::make_unique<SqliteLaneJournal>(setup, clock);
        std::filesystem::create_directories((station.path() / kClip).parent_path());
        std::filesystem::create_directories(station.path() / "bin");
        EXPECT_TRUE(writeStampedClip(station.path() / kClip, 50, 25));
        EXPECT_TRUE(writeStampedClip(station.path() / "bin/other.mp4", 50, 25));
        station.writeFile("Log/evidence/2026-12-14/w1.jpg", makeTestJpeg(320, 200));
        station.writeFile("Log/evidence/2026-12-14/broken.mp4", std::string(3000, 'x'));

        // Newest first in the list: rows 0 to 4.
        add(noon - 1000, "闽D12345", "Log/evidence/2026-12-14/w1.jpg", kClip);
        add(noon - 2000, "闽A00001", "", "Log/evidence/2026-12-14/gone.mp4");
        add(noon - 3000, "闽A00002", "", "Log/evidence/../../bin/other.mp4");
        add(noon - 4000, "闽A00003", "", "Log/evidence/2026-12-14/broken.mp4");
        add(noon - 5000, "闽A00004", "Log/evidence/2026-12-14/w1.jpg", "");
        view = std::make_unique<JournalView>(station.path(), prompts);
        view->resize(1200, 600);
        view->show();
    }

    void add(std::int64_t timeMs, const std::string& plate, const std::string& picture, const std::string& clip)
    {
        journal->record({.timeMs = timeMs,
                         .lane = JournalLane::Arrival,
                         .plate = plate,
                         .orderId = "501",
                         .kind = JournalKind::Weighed,
                         .weight = 32.5,
                         .picture = picture,
                         .clip = clip});
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(view.get(), name);
    }

    VideoPanel* video() const { return child<VideoPanel>("journalClipVideo"); }
    QStackedWidget* pane() const { return child<QStackedWidget>("journalPicturePane"); }
    QString time() const { return child<QLabel>("journalClipTime")->text(); }

    // The number of the clip's picture the pane paints.
    std::optional<std::int64_t> shown() const
    {
        const QImage& picture = video()->picture();
        if (picture.isNull() || picture.format() != QImage::Format_RGB32)
            return std::nullopt;
        return pictureNumber(picture.constBits(), static_cast<int>(picture.bytesPerLine()), picture.width(),
                             picture.height());
    }

    void select(int row) { child<QTableView>("journalTable")->selectRow(row); }

    TempStation station;
    FakeClock clock;
    RecordingPrompts prompts;
    std::unique_ptr<SqliteLaneJournal> journal;
    std::unique_ptr<JournalView> view;
};

TEST_F(JournalClipTest, Clip_PlaysPausesSeeksAndStepsInThePicturePane)
{
    select(0);
    // The picture first; the clip waits for the operator.
    EXPECT_EQ(pane()->currentWidget(), child<QLabel>("journalPicture"));
    EXPECT_FALSE(child<QLabel>("journalPicture")->pixmap().isNull());
    EXPECT_TRUE(child<QWidget>("journalClipBar")->isVisible());
    EXPECT_FALSE(child<QSlider>("journalClipSlider")->isVisible());
    auto* play = child<QPushButton>("journalClipPlay");
    EXPECT_EQ(play->text(), QStringLiteral("播放录像"));

    play->click();
    EXPECT_EQ(pane()->currentWidget(), video());
    // Playing: picture after picture, in order, in the clip's own time.
    std::set<std::int64_t> seen;
    ASSERT_TRUE(waitFor([&] {
        if (const auto n = shown())
            seen.insert(*n);
        return seen.size() >= 5;
    }));
    EXPECT_EQ(play->text(), QStringLiteral("暂停"));
    EXPECT_TRUE(time().endsWith(QStringLiteral(" / 00:02.000"))) << time().toStdString();

    play->click();
    ASSERT_TRUE(waitFor([&] { return play->text() == QStringLiteral("播放"); }));
    QTest::qWait(150); // a picture still on its way when the pause was asked for
    const auto held = shown();
    ASSERT_TRUE(held);
    EXPECT_LT(*held, 49) << "paused before the end";
    QTest::qWait(400);
    EXPECT_EQ(shown(), held) << "a paused clip holds its picture";

    // The operator moves the slider to one second: the picture of that time, between key frames.
    auto* slider = child<QSlider>("journalClipSlider");
    EXPECT_EQ(slider->maximum(), 2000);
    slider->setValue(1000);
    ASSERT_TRUE(waitFor([&] { return shown() == 25; })) << (shown() ? *shown() : -1);
    EXPECT_EQ(time(), QStringLiteral("00:01.000 / 00:02.000"));

    child<QPushButton>("journalClipStep")->click();
    ASSERT_TRUE(waitFor([&] { return shown() == 26; })) << (shown() ? *shown() : -1);
    EXPECT_EQ(time(), QStringLiteral("00:01.040 / 00:02.000"));
    EXPECT_EQ(slider->value(), 1040);

    // The tab's refresh keeps the row and so its clip where it stands.
    view->refresh();
    QTest::qWait(100);
    EXPECT_EQ(pane()->currentWidget(), video());
    EXPECT_EQ(shown(), 26);

    // Played to the end, the last picture stands; play starts it again.
    play->click();
    ASSERT_TRUE(waitFor([&] { return shown() == 49 && play->text() == QStringLiteral("播放"); }));
    play->click();
    ASSERT_TRUE(waitFor([&] { return shown() && *shown() < 40; })) << "from the start again";

    child<QPushButton>("journalClipPicture")->click();
    EXPECT_EQ(pane()->currentWidget(), child<QLabel>("journalPicture"));
    EXPECT_EQ(play->text(), QStringLiteral("播放录像"));

    // Another row: its own picture, no clip left playing.
    play->click();
    EXPECT_EQ(pane()->currentWidget(), video());
    select(4);
    EXPECT_EQ(pane()->currentWidget(), child<QLabel>("journalPicture"));
    EXPECT_FALSE(child<QWidget>("journalClipBar")->isVisible());
}

// A clip that is gone, lies outside the evidence folder or does not decode is said to be so in
// the pane, shows no picture and leaves the tab working.
TEST_F(JournalClipTest, Clip_MissingOutsideOrBroken_SaysSoAndShowsNothing)
{
    struct Case {
        const char* what;
        int row;
        QString text;
    } cases[] = {
        {"gone", 1, QStringLiteral("录像不存在")},
        {"outside the evidence folder, though a real clip", 2, QStringLiteral("录像不存在")},
        {"not a clip", 3, QStringLiteral("录像无法播放")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        select(c.row);
        child<QPushButton>("journalClipPlay")->click();
        EXPECT_EQ(pane()->currentWidget(), video());
        ASSERT_TRUE(waitFor([&] { return video()->stateText() == c.text; })) << video()->stateText().toStdString();
        QTest::qWait(200);
        EXPECT_TRUE(video()->picture().isNull());
        EXPECT_FALSE(child<QPushButton>("journalClipPlay")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("journalClipStep")->isEnabled());
    }
    // The tab still answers: the next row's picture comes up.
    select(4);
    EXPECT_FALSE(child<QLabel>("journalPicture")->pixmap().isNull());
}

// "导出录像" copies the row's clip on a thread of its own; a copy that cannot be made leaves
// nothing, and a file that was there stays as it was. The CSV names the clip, last.
TEST_F(JournalClipTest, Export_CopiesTheClipWholeOrNotAtAll)
{
    QtExchanges exchanges;
    auto threaded = std::make_unique<JournalView>(station.path(), prompts, nullptr, &exchanges);
    threaded->show();
    auto* table = threaded->findChild<QTableView*>(QStringLiteral("journalTable"));
    ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == 5 && exchanges.inFlight() == 0; }));
    const auto exportTo = [&](int row, const std::filesystem::path& file) {
        table->selectRow(row);
        QSignalSpy finished(threaded.get(), &JournalView::clipExportFinished);
        threaded->exportClip(QString::fromStdString(file.string()));
        EXPECT_EQ(finished.count(), 0) << "copied on the window thread";
        EXPECT_TRUE(finished.wait(10000));
        return finished.count() == 1 && finished.front().front().toBool();
    };

    const auto copy = station.path() / "copy.mp4";
    ASSERT_TRUE(exportTo(0, copy));
    EXPECT_EQ(station.readFile("copy.mp4"), station.readFile(kClip));
    EXPECT_EQ(threaded->findChild<QLabel*>(QStringLiteral("journalStatus"))->text(),
              QStringLiteral("已导出录像到 ") + QString::fromStdString(copy.string()));

    station.writeFile("kept.mp4", "earlier");
    EXPECT_FALSE(exportTo(1, station.path() / "kept.mp4")); // its clip is gone
    EXPECT_EQ(station.readFile("kept.mp4"), "earlier");
    EXPECT_FALSE(exportTo(2, station.path() / "kept.mp4")); // outside the evidence folder
    EXPECT_EQ(station.readFile("kept.mp4"), "earlier");
    EXPECT_FALSE(exportTo(0, station.path() / "no/such/folder/x.mp4"));
    EXPECT_FALSE(std::filesystem::exists(station.path() / "no/such/folder"));
    ASSERT_EQ(prompts.messages.size(), 3u);
    EXPECT_EQ(prompts.messages[0].text, QStringLiteral("导出录像失败: 录像不存在"));
    EXPECT_TRUE(prompts.messages[2].text.startsWith(QStringLiteral("导出录像失败: ")));

    QSignalSpy csv(view.get(), &JournalView::exportFinished);
    view->exportCsv(QString::fromStdString((station.path() / "rows.csv").string()));
    ASSERT_EQ(csv.count(), 1);
    EXPECT_NE(station.readFile("rows.csv").find(",32.5,Log/evidence/2026-12-14/w1.jpg," + kClip + "\r\n"),
              std::string::npos);
}

} // namespace
} // namespace station::test
