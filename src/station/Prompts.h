#pragma once

#include <QString>

class QWidget;

namespace station {

// Every message box and question of the shell goes through this seam, so widget tests
// answer them in advance instead of waiting for a click.
class Prompts {
public:
    enum class Icon { Information, Warning, Error };

    virtual ~Prompts() = default;

    // Modal; blocks the window thread until the operator closes it.
    virtual void message(QWidget* parent, const QString& caption, const QString& text, Icon icon) = 0;
    // Yes/No with No preselected; true for Yes.
    virtual bool question(QWidget* parent, const QString& caption, const QString& text) = 0;
    // The password prompt: value is replaced only when confirmed.
    virtual bool inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                          bool masked) = 0;
};

// The real dialogs.
class DialogPrompts : public Prompts {
public:
    void message(QWidget* parent, const QString& caption, const QString& text, Icon icon) override;
    bool question(QWidget* parent, const QString& caption, const QString& text) override;
    bool inputBox(QWidget* parent, const QString& caption, const QString& prompt, QString& value,
                  bool masked) override;
};

} // namespace station
