/*
 * Shows the console's messages and questions as modal Qt dialogs, each call returning once the
 * operator has closed the box.
 */
#include "central/CentralPrompts.h"

#include <QInputDialog>
#include <QMessageBox>

namespace station::central {

void DialogCentralPrompts::message(QWidget* parent, const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

bool DialogCentralPrompts::confirm(QWidget* parent, const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // Closing the box in any way other than with Yes counts as a refusal.
    return box.exec() == QMessageBox::Yes;
}

bool DialogCentralPrompts::inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, caption, prompt, QLineEdit::Normal, value, &ok);
    // On Cancel getText returns an empty string, which must not replace the caller's text.
    if (ok)
        value = text;
    return ok;
}

} // namespace station::central
