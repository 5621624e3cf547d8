#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace zok {

namespace {

// Built here rather than by QMessageBox's static functions, which leave the
// text to be guessed at: a text that quotes a peer must never be read as
// markup.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

}  // namespace

QtDialogs::QtDialogs(QWidget* parent) : parent_(parent) {}

void QtDialogs::information(const QString& title, const QString& text) {
    show_box(parent_, QMessageBox::Information, title, text, QMessageBox::Ok);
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

std::optional<QString> QtDialogs::choose_folder() {
    const QString folder = QFileDialog::getExistingDirectory(parent_);
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace zok
