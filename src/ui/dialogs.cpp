/*
 * Shows modal message boxes and a folder picker over one parent widget. Each call blocks in a
 * nested event loop until the user answers, so posted events still reach the rest of the window
 * meanwhile. Plain messages and questions share show_box, whose result the questions translate
 * into a bool or a Choice; the message with an extra action builds its own box to see which button
 * was clicked.
 */
#include "ui/dialogs.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace zok {

namespace {

// Built here rather than by QMessageBox's static functions, which leave the
// text to be guessed at: a text that quotes a peer must never be read as
// markup.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // The questions name their answers in the window's language.
    for (const auto& [button, label] :
         {std::pair{QMessageBox::Yes, QStringLiteral("はい")},
          std::pair{QMessageBox::No, QStringLiteral("いいえ")},
          std::pair{QMessageBox::Cancel, QStringLiteral("キャンセル")}}) {
        // button() gives null for a standard button the box lacks, so an OK-only box passes
        // through the loop unchanged.
        if (QAbstractButton* shown = box.button(button)) shown->setText(label);
    }
    return box.exec();
}

}  // namespace

QtDialogs::QtDialogs(QWidget* parent) : parent_(parent) {}

void QtDialogs::information(const QString& title, const QString& text) {
    show_box(parent_, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void QtDialogs::information(const QString& title, const QString& text, const Action& action) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    QPushButton* extra = box.addButton(action.label, QMessageBox::ActionRole);
    box.exec();
    // The added button has no StandardButton value, so it is recognised by pointer, which the box
    // owns and keeps valid here. The action runs only after the box has closed; OK or Escape skips
    // it.
    if (box.clickedButton() == extra) action.run();
}

void QtDialogs::warning(const QString& title, const QString& text) {
    show_box(parent_, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

void QtDialogs::error(const QString& title, const QString& text) {
    show_box(parent_, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

bool QtDialogs::ask_yes_no(const QString& title, const QString& text) {
    return show_box(parent_, QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

Dialogs::Choice QtDialogs::ask_yes_no_cancel(const QString& title, const QString& text) {
    switch (show_box(parent_, QMessageBox::Question, title, text,
                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)) {
        case QMessageBox::Yes:
            return Choice::yes;
        case QMessageBox::No:
            return Choice::no;
        // Closing the box without choosing counts as Cancel too.
        default:
            return Choice::cancel;
    }
}

std::optional<QString> QtDialogs::choose_folder() {
    const QString folder = QFileDialog::getExistingDirectory(parent_);
    // Qt returns a null string when the picker is cancelled.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace zok
