#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QTableWidget;
class QPushButton;
class QCheckBox;
class QLabel;

namespace station {

class PrintSpooler;

// Lets the operator tick at most one of the machine's printers for a lane. The result is a
// printer name, or empty for the system's default printer. Keeps no data of its own: the
// caller stores the choice in its printer field.
class TFrmLocalPrinter : public QDialog {
    Q_OBJECT
public:
    // Shows a message box; replaced in tests so nothing waits for a click.
    using MessageBox = std::function<void(const QString& text)>;

    // Grid columns; only the first three are visible.
    enum Column { colNumber = 0, colName = 1, colChosen = 2, kColumnCount = 9 };

    explicit TFrmLocalPrinter(const std::vector<std::string>& printerNames, QWidget* parent = nullptr);

    // In: the current setting, set before showing. Out: the chosen printer, empty for default.
    std::string selectedPrinter;
    // True only when closed by "确认并保存" or "默认设置".
    bool confirmed = false;

    void setMessageBox(MessageBox messageBox) { m_messageBox = std::move(messageBox); }

    QTableWidget* AdvGrid1() const { return m_grid; }
    QPushButton* btn1() const { return m_btn1; }
    QPushButton* btnDefault() const { return m_btnDefault; }
    QPushButton* btn2() const { return m_btn2; }

    void gridDoubleClick(int row, int column);
    void btn1Click();
    void btnDefaultClick();
    void btn2Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString cellText(int row, int column) const;
    void setCellText(int row, int column, const QString& text);

    QTableWidget* m_grid = nullptr;
    QPushButton* m_btn1 = nullptr;
    QPushButton* m_btnDefault = nullptr;
    QPushButton* m_btn2 = nullptr;
    QCheckBox* m_ckbPicturePrinter = nullptr;
    MessageBox m_messageBox;
};

// The settings dialog's "设置打印机" button: shows the dialog for the lane's current printer
// field text and returns the trimmed choice when confirmed, nothing when cancelled.
std::optional<std::string> chooseLocalPrinter(QWidget* parent, PrintSpooler& printers, const std::string& current);

} // namespace station
