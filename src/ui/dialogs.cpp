#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace zok {

QtDialogs::QtDialogs(QWidget* parent) : parent_(parent) {}

void QtDialogs::information(const QString& title, const QString& text) {
    QMessageBox::information(parent_, title, text);
}

void QtDialogs::warning(const QString& title, const QString& text) {
    QMessageBox::warning(parent_, title, text);
}

void QtDialogs::error(const QString& title, const QString& text) {
    QMessageBox::critical(parent_, title, text);
}

bool QtDialogs::ask_yes_no(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<QString> QtDialogs::choose_folder() {
    const QString folder = QFileDialog::getExistingDirectory(parent_);
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace zok
