#pragma once

#include <QString>
#include <QTableWidget>

#include <string>

class QLineEdit;
class QPushButton;
class QTableView;

namespace station {

class GridSearchBar;
class Prompts;

// One of the three vehicle lists. The header is the caption row; each column also carries
// the order key whose value it shows. Data rows come first, the last row is the footer
// ("合计:" and the vehicle count), which sorting and the arrow keys never enter. Cells hold
// the backend's text unchanged; what is shown is worked out by displayText().
//
// The list is wider than any window, so the columns up to the status stay at the left while
// the others scroll beneath them, and the footer stays under the rows however far they are
// scrolled: views of the same cells laid over the table ("frozenColumns", "footer" and, where
// the two meet, "footerCorner").
class VehicleGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int kColumnCount = 48;
    static constexpr int kFixedColumns = 2;
    enum Column {
        ColId = 0,
        ColRowNumber = 1,
        ColStatusText = 3,
        ColStepTime = 4,
        ColPlate = 5,
        ColDriver = 6,
        ColMaterialName = 10,
        ColArriveNo = 12,
        ColArriveTime = 13,
        ColArriveWeighAmount = 15,
        ColArriveWeighTime = 16,
        ColLeaveWeighNumber = 17,
        ColLeaveWeighAmount = 18,
        ColLeaveWeighTime = 19,
        ColRealQuantity = 20,
        ColLeaveTime = 21,
        ColLeaveNo = 22,
        ColOrderNumber = 24,
        ColPayTime = 26,
        ColOrderQuantity = 38,
        ColNote = 41,
        ColFinished = 42,
        ColStatusCode = 43,
        ColOperation = 47,
    };
    // The fixed columns (id, row number) and, with them, the check box and the status text.
    static constexpr int kFrozenColumns = ColStatusText + 1;

    explicit VehicleGrid(const QString& name, QWidget* parent = nullptr);

    // The reference columns (the first list).
    void buildColumns();
    // Keys, captions and current widths of the first list; the arrival and step times
    // become visible at 100, and on the "未入场" list the leave time as well.
    void copyColumnsFrom(const VehicleGrid& first, bool notArrivedList);

    QString columnKey(int column) const;
    QString caption(int column) const;

    // Rows between the caption and the footer.
    int dataRowCount() const;
    // Data rows that hold an order; the empty row of an empty list is not counted.
    int vehicleCount() const;
    int footerRow() const { return rowCount() - 1; }
    // Leaves one empty data row, current cell on it at the status column.
    void resetRows();
    void setDataRowCount(int count);
    void renumberRows();

    QString cell(int row, int column) const;
    void setCell(int row, int column, const QString& text);

    // The "补打" button of a data row, in the operation column.
    void setRowButton(int row);
    QPushButton* rowButton(int row) const;

    // What a cell shows: the display rules for data rows, the footer texts, raw text elsewhere.
    QString displayText(int row, int column) const;

    void sortRows(int column, Qt::SortOrder order);
    // Shows the sort mark without sorting; the next click on that caption turns the order.
    void setSortMark(int column, Qt::SortOrder order);

    // After a refill the current cell can lie beyond the grid; bring it back in.
    void guardPosition();

    // The list keys: Alt shortcuts of the width store, arrows that skip hidden columns and
    // empty rows, Ctrl+C, Ctrl+F. Returns true when the key was used up.
    bool handleGridKey(int key, Qt::KeyboardModifiers modifiers);

    // Where messages of the Alt keys go and which width-store section this grid uses.
    void setPrompts(Prompts* prompts) { m_prompts = prompts; }
    void setSection(const std::string& section) { m_section = section; }
    const std::string& section() const { return m_section; }
    void setSearchBar(GridSearchBar* bar) { m_searchBar = bar; }

    // Width store modes 3 (load), 4 (save), 5 (delete) and 10 (column resizing on).
    bool widthStore(int mode);

    // Width 0 hides a column, as the list layout expects.
    void setGridColumnWidth(int column, int width);
    int gridColumnWidth(int column) const;

    // The width a column gets before the operator changes it: the list layout's width, grown
    // with the font, and never so narrow that a status, a time, a product name, an arrival
    // number or its caption is cut.
    int defaultColumnWidth(int column, int layoutWidth) const;

    // Cells under the overlaid columns or the footer are scrolled out from beneath them.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

signals:
    void rowButtonClicked(int row);
    void cellDoubleClickedAt(int row, int column);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void updateGeometries() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTableView* addOverlay(const char* name, bool withHeader);
    void syncOverlayColumn(int column);
    void placeOverlays();
    // Width of the columns held at the left, as shown.
    int frozenWidth() const;
    // Where the footer is drawn in the viewport: under the last row, or at the bottom edge
    // when the rows go further.
    int footerTop() const;
    void onHeaderClicked(int column);
    int stepColumn(int from, int direction) const;
    int stepRow(int from, int direction) const;
    void copySelection() const;
    void message(const QString& text, bool success);

    Prompts* m_prompts = nullptr;
    GridSearchBar* m_searchBar = nullptr;
    std::string m_section;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QTableView* m_frozenColumns = nullptr;
    QTableView* m_footer = nullptr;
    QTableView* m_footerCorner = nullptr;
    bool m_syncingColumns = false;
};

// The find bar under a list (Ctrl+F): searches the column that was current when it opened.
class GridSearchBar : public QWidget {
    Q_OBJECT
public:
    explicit GridSearchBar(VehicleGrid* grid, QWidget* parent = nullptr);

    void openFor(int column);
    int column() const { return m_column; }
    // Moves to the next (or previous) row whose cell in the column contains the text.
    bool findNext(bool forward);
    void setHighlight(bool on);

private:
    void onTextChanged();
    bool matches(int row) const;

    VehicleGrid* m_grid;
    QLineEdit* m_edit = nullptr;
    QPushButton* m_highlight = nullptr;
    int m_column = 0;
};

} // namespace station
