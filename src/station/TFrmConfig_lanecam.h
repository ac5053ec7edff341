#pragma once

#include "util/StationSettings.h"

#include <QDialog>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace station {

class Exchanges;

class Prompts;

// The settings dialog (F1). It only edits its controls: the main window fills them from
// the settings record, and takes them back only when the dialog was confirmed.
class TFrmConfig_lanecam : public QDialog {
    Q_OBJECT
public:
    // base address, account, password digest -> whether the backend accepted them.
    // Only checks the account; the station's own login is left alone.
    using LoginCheck = std::function<bool(const std::string& base, const std::string& user,
                                          const std::string& passwordDigest)>;
    // Lets the operator pick a printer; name in/out, true when one was chosen.
    using PrinterChooser = std::function<bool(QWidget* parent, QString& printerName)>;

    TFrmConfig_lanecam(Prompts& prompts, LoginCheck login, QWidget* parent = nullptr);

    // Where the check login runs: in the window a thread of its own, so that a slow backend
    // holds neither the window behind the dialog nor the dialog itself (it shows a busy
    // pointer and takes no second "确认" meanwhile). At once on the calling thread until set.
    void setExchanges(Exchanges& exchanges) { m_exchanges = &exchanges; }
    // The check login is under way.
    bool checking() const { return m_checking; }

    void setPrinterChooser(PrinterChooser chooser) { m_choosePrinter = std::move(chooser); }
    // Where "默认配置" reads the deployment defaults from.
    void setDefaultsFile(std::filesystem::path file) { m_defaultsFile = std::move(file); }

    // Fills every control from the record. The password box stays empty: the stored
    // password is never shown, and an untouched box keeps it.
    void loadFrom(const StationSettings& settings, bool withHandWorkArrive);
    // Copies the controls back: texts trimmed except the scale numbers and the two timers.
    void storeTo(StationSettings& settings) const;

    bool confirmed() const { return m_confirmed; }

    // "确认" (its check login answers later when the exchanges are a thread), "默认配置".
    void confirm();
    void applyDefaults();

    // The digest the test login and the record get from the password box.
    std::string passwordDigest() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* addEdit(QGridLayout* grid, int row, const char* name, const QString& label, bool red = false);
    QCheckBox* addCheck(const char* name, const QString& caption, QWidget* parent);
    void choosePrinter(QLineEdit* edit);
    void finishConfirm(bool loggedIn);

    Prompts& m_prompts;
    LoginCheck m_login;
    Exchanges* m_exchanges;
    bool m_checking = false;
    PrinterChooser m_choosePrinter;
    std::filesystem::path m_defaultsFile;
    bool m_confirmed = false;
    // The password as the record holds it (typed or marked digest) when nothing new is typed.
    std::string m_keptPassword;
    bool m_passwordTyped = false;
    // The video addresses as stored; the boxes show them with the password masked, and a box
    // the operator did not touch gives back the stored address.
    std::array<std::string, 4> m_keptVideo;
    std::array<bool, 4> m_videoTyped{};
    // The broker's password as stored; its box shows "***" for it.
    std::string m_keptMqttPassword;
};

} // namespace station
