#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace zok {

// The dialogs the window shows. Titles and texts are shown as plain text,
// never read as markup. Tests put a recording stand-in here, so no modal
// window ever waits for a click.
class Dialogs {
  public:
    enum class Choice { yes, no, cancel };
    // A button beside OK that does something more, such as opening a folder.
    struct Action {
        QString label;
        std::function<void()> run;
    };

    virtual ~Dialogs() = default;
    virtual void information(const QString& title, const QString& text) = 0;
    // An information dialog whose second button runs the action.
    virtual void information(const QString& title, const QString& text, const Action& action) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void error(const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
    // Closing the dialog without a button is cancel.
    virtual Choice ask_yes_no_cancel(const QString& title, const QString& text) = 0;
    // The folder the user chose, or nothing when the chooser was cancelled.
    virtual std::optional<QString> choose_folder() = 0;
};

// The system's message boxes and folder chooser, placed over `parent`.
class QtDialogs : public Dialogs {
  public:
    explicit QtDialogs(QWidget* parent);
    void information(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text, const Action& action) override;
    void warning(const QString& title, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    Choice ask_yes_no_cancel(const QString& title, const QString& text) override;
    std::optional<QString> choose_folder() override;

  private:
    QPointer<QWidget> parent_;
};

}  // namespace zok
