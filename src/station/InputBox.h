#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace station {

// The small modal prompt used for the correction password. Its geometry follows the
// font's average character size so it reads the same at any font.
class InputBoxDialog : public QDialog {
    Q_OBJECT
public:
    InputBoxDialog(const QString& caption, const QString& prompt, const QString& value, bool masked,
                   QWidget* parent = nullptr);
    QString text() const;
    QLineEdit* edit() const { return m_edit; }

private:
    QLineEdit* m_edit = nullptr;
};

// True when confirmed with "确定"; value then holds the typed text, otherwise it is unchanged.
bool inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value, bool masked);

} // namespace station
