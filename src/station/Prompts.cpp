/*
 * Shows the operator real modal dialogs: message and question each build a box on the stack and
 * return once exec() ends, while inputBox hands over to the free function.
 */
#include "station/Prompts.h"

#include "station/InputBox.h"

#include <QMessageBox>

namespace station {

void DialogPrompts::message(QWidget* parent, const QString& caption, const QString& text, Icon icon)
{
    const QMessageBox::Icon kind = icon == Icon::Warning ? QMessageBox::Warning
                                   : icon == Icon::Error ? QMessageBox::Critical
                                                         : QMessageBox::Information;
    QMessageBox box(kind, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

bool DialogPrompts::question(QWidget* parent, const QString& caption, const QString& text)
{
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // Only a click on Yes gives true; dismissing the box with Esc counts as No.
    return box.exec() == QMessageBox::Yes;
}

bool DialogPrompts::inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                             bool masked)
{
    // The namespace is needed: the bare name would find this member first.
    return station::inputBox(parent, caption, prompt, value, masked);
}

} // namespace station
