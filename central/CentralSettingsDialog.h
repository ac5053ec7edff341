#pragma once

#include "central/CentralSettings.h"

#include <QDialog>

class QLineEdit;

namespace station::central {

class CentralPrompts;

// The console's settings: broker address, user and password, CA file, operator's name. The
// stored password is never shown: the box shows "***", and left so it keeps the stored one;
// pointed at another broker, the password must be typed again so it never goes elsewhere.
class CentralSettingsDialog : public QDialog {
    Q_OBJECT
public:
    CentralSettingsDialog(const CentralSettings& settings, CentralPrompts& prompts, QWidget* parent = nullptr);

    const CentralSettings& settings() const { return m_settings; }

    void accept() override;

private:
    CentralSettings m_settings;
    CentralPrompts& m_prompts;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_ca = nullptr;
    QLineEdit* m_operator = nullptr;
};

} // namespace station::central
