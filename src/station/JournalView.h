#pragma once

#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTableView;
class QTimer;

namespace station {

class ClipFeed;
class Exchanges;
class VideoPanel;
class JournalTableModel;
class Prompts;
struct JournalFilter;
struct JournalRow;

// The Monitor's tab "车道记录": the lane journal newest first with filters for plate (any
// part), lane, kind and date range, the evidence picture of the selected row, and export of
// the filtered rows to CSV. A row that names a weighing's clip can play it in the picture's
// pane (play, pause, seek, a picture forward) and save it to a file. While shown it reads the
// journal again every few seconds and keeps the row the operator selected, and its clip.
//
// The journal may hold a million rows: its reads, the pictures and the exports run through the
// given exchanges (in the window, threads of their own; at once by default), the clip on the
// player's threads, and the table shows the rows read without making a cell of each.
class JournalView : public QWidget {
    Q_OBJECT
public:
    JournalView(std::filesystem::path stationFolder, Prompts& prompts, QWidget* parent = nullptr,
                Exchanges* exchanges = nullptr);
    ~JournalView() override;

    // Reads the journal with the filters as they stand; the selected row stays selected when
    // it is still listed. A refresh asked for while one is under way follows it, once.
    void refresh();
    // Writes every row the filters match to `file` (UTF-8 with BOM), not only those listed;
    // exportFinished tells how it went. On failure a message, and `file` is left as it was
    // (also when the journal cannot be read). One export at a time.
    void exportCsv(const QString& file);
    // Copies the selected row's clip to `file`; clipExportFinished tells how it went. On
    // failure a message, and `file` is left as it was. One copy at a time.
    void exportClip(const QString& file);

    static constexpr int kRefreshMs = 5000;

    // The button "独立窗口", shown on the tab: asks for the journal in a window of its own.
    void setWindowButtonVisible(bool visible);

signals:
    void exportFinished(bool ok);
    void clipExportFinished(bool ok);
    void windowRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    JournalFilter filter() const;
    std::int64_t selectedId() const;
    void showRows(std::vector<JournalRow> rows, const std::string& error);
    const JournalRow* selectedRow() const;
    void showPicture();
    void chooseExportFile();
    void exportDone(bool ok, std::size_t count, const QString& file, const QString& why);
    void playOrPause();
    void openClip(const JournalRow& row);
    void closeClip();
    void showClipState();
    void chooseClipFile();
    void clipExportDone(bool ok, const QString& file, const QString& why);

    const std::filesystem::path m_stationFolder;
    Prompts& m_prompts;
    QLineEdit* m_plate = nullptr;
    QComboBox* m_lane = nullptr;
    QComboBox* m_kind = nullptr;
    QCheckBox* m_byDate = nullptr;
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
    QTableView* m_table = nullptr;
    JournalTableModel* m_model = nullptr;
    QStackedWidget* m_pane = nullptr;
    QLabel* m_picture = nullptr;
    VideoPanel* m_clipVideo = nullptr;
    QWidget* m_clipBar = nullptr;
    QPushButton* m_clipPlay = nullptr;
    QSlider* m_clipSlider = nullptr;
    QLabel* m_clipTime = nullptr;
    QPushButton* m_clipStep = nullptr;
    QPushButton* m_clipPicture = nullptr;
    QPushButton* m_clipExport = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_ownWindow = nullptr;
    QTimer* m_timer = nullptr;

    Exchanges& m_exchanges;
    bool m_reading = false;
    bool m_readAgain = false;
    bool m_exporting = false;
    bool m_exportingClip = false;
    // The clip open in the pane, and the row and name it was opened for.
    std::unique_ptr<ClipFeed> m_clip;
    std::int64_t m_clipRow = -1;
    std::string m_clipName;
    // The picture asked for last; an older one that loads later is not shown.
    int m_pictureGeneration = 0;
};

// The journal in a window of its own, for a supervisor who needs more than the rows the tab
// shows under the video panels. It comes back where it was left, at the size it had (section
// JOURNALWINDOW of bin/FormLayout.ini).
class JournalWindow : public QWidget {
public:
    JournalWindow(std::filesystem::path stationFolder, Prompts& prompts, Exchanges* exchanges);

    JournalView* view() const { return m_view; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    JournalView* m_view = nullptr;
};

} // namespace station
