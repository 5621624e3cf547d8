/*
 * Takes the place of real dialogs in tests: each call is appended to one list in the order made,
 * and the questions return whatever answer the test set beforehand. Nothing blocks, so a test
 * reads the list after the action under test has finished.
 */
#include "ui/recording_dialogs.h"

namespace zok::test {

void RecordingDialogs::information(const QString& title, const QString& text) {
    calls.push_back({QStringLiteral("information"), title, text});
}

void RecordingDialogs::information(const QString& title, const QString& text,
                                   const Action& action) {
    calls.push_back({QStringLiteral("information"), title, text});
    // Grows only here, so an index into actions does not match one into calls.
    actions.push_back(action);
}

void RecordingDialogs::warning(const QString& title, const QString& text) {
    calls.push_back({QStringLiteral("warning"), title, text});
}

void RecordingDialogs::error(const QString& title, const QString& text) {
    calls.push_back({QStringLiteral("error"), title, text});
}

bool RecordingDialogs::ask_yes_no(const QString& title, const QString& text) {
    calls.push_back({QStringLiteral("ask_yes_no"), title, text});
    return yes_no_answer;
}

Dialogs::Choice RecordingDialogs::ask_yes_no_cancel(const QString& title, const QString& text) {
    calls.push_back({QStringLiteral("ask_yes_no_cancel"), title, text});
    return yes_no_cancel_answer;
}

std::optional<QString> RecordingDialogs::choose_folder() {
    calls.push_back({QStringLiteral("choose_folder"), QString(), QString()});
    // Empty unless the test sets it, which means no folder was chosen.
    return folder_answer;
}

}  // namespace zok::test
