#pragma once

#include <QString>

class QWidget;

namespace station::central {

// Every question and message of the console goes through this seam, so widget tests answer
// them in advance instead of waiting for a click.
class CentralPrompts {
public:
    virtual ~CentralPrompts() = default;
    virtual void message(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Yes/No with No preselected; true for Yes.
    virtual bool confirm(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A line of text; value is replaced only when confirmed.
    virtual bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value) = 0;
};

class DialogCentralPrompts : public CentralPrompts {
public:
    void message(QWidget* parent, const QString& caption, const QString& text) override;
    bool confirm(QWidget* parent, const QString& caption, const QString& text) override;
    bool inputText(QWidget* parent, const QString& caption, const QString& prompt, QString& value) override;
};

} // namespace station::central
