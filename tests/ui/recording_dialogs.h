#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "ui/dialogs.h"

namespace zok::test {

struct DialogCall {
    // "information", "warning", "error", "ask_yes_no", "ask_yes_no_cancel"
    // or "choose_folder"
    QString kind;
    QString title;
    QString text;
    bool operator==(const DialogCall&) const = default;
};

// Records every dialog the window would show and answers at once.
class RecordingDialogs : public Dialogs {
  public:
    void information(const QString& title, const QString& text) override;
    // Recorded as "information"; its action is kept in `actions`, unrun.
    void information(const QString& title, const QString& text, const Action& action) override;
    void warning(const QString& title, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    bool ask_yes_no(const QString& title, const QString& text) override;
    Choice ask_yes_no_cancel(const QString& title, const QString& text) override;
    std::optional<QString> choose_folder() override;

    std::vector<DialogCall> calls;
    std::vector<Action> actions;
    bool yes_no_answer = true;
    Choice yes_no_cancel_answer = Choice::yes;
    std::optional<QString> folder_answer;
};

}  // namespace zok::test
