#pragma once

#include <QWidget>

#include <cstdint>
#include <filesystem>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTimer;

namespace station {

class Prompts;
struct JournalFilter;

// The Monitor's tab "车道记录": the lane journal newest first with filters for plate (any
// part), lane, kind and date range, the evidence picture of the selected row, and export of
// the filtered rows to CSV. While shown it reads the journal again every few seconds and
// keeps the row the operator selected.
class JournalView : public QWidget {
    Q_OBJECT
public:
    JournalView(std::filesystem::path stationFolder, Prompts& prompts, QWidget* parent = nullptr);

    // Reads the journal with the filters as they stand; the selected row stays selected when
    // it is still listed.
    void refresh();
    // Writes every row the filters match to `file` (UTF-8 with BOM), not only those listed.
    // False with a message on failure (also when the journal cannot be read); then `file`
    // is left as it was.
    bool exportCsv(const QString& file);

    static constexpr int kRefreshMs = 5000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    JournalFilter filter() const;
    void showPicture();
    void chooseExportFile();

    const std::filesystem::path m_stationFolder;
    Prompts& m_prompts;
    QLineEdit* m_plate = nullptr;
    QComboBox* m_lane = nullptr;
    QComboBox* m_kind = nullptr;
    QCheckBox* m_byDate = nullptr;
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_picture = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_timer = nullptr;
};

} // namespace station
