/*
 * Copies form values between the two tabs and QSettings. Restoring and remembering both walk the
 * one table in for_each_remembered, so a key cannot differ between them.
 */
#include "ui/remembered_form.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSettings>
#include <QString>

#include "ui/client_tab.h"
#include "ui/server_tab.h"

namespace zok {

namespace {

// The visitors tell this from Option by its member `field`, so the two structs must keep different
// member names.
struct TextField {
    const char* key;
    QLineEdit* field;
};

struct Option {
    const char* key;
    QCheckBox* check;
};

// A further value to remember needs one more visit here and nothing in the two callers. Changing a
// key leaves the value stored under the old one unread.
template <typename Visit>
void for_each_remembered(const ServerTab& server, const ClientTab& client, Visit visit) {
    visit(TextField{"server/folder", server.folder_entry()});
    visit(TextField{"server/port", server.port_entry()});
    visit(Option{"server/use_password", server.use_password_check()});
    visit(Option{"server/use_ipban", server.use_ipban_check()});
    visit(Option{"server/use_discovery", server.use_discovery_check()});
    visit(TextField{"client/address", client.global_ip_entry()});
    visit(TextField{"client/port", client.global_port_entry()});
    visit(Option{"client/use_password", client.client_use_password_var()});
    visit(TextField{"client/save_folder", client.save_entry()});
}

}  // namespace

void restore_form(const QSettings& settings, ServerTab& server, ClientTab& client) {
    for_each_remembered(server, client, [&settings](const auto& remembered) {
        const QString key = QString::fromLatin1(remembered.key);
        // On a first run "server/port" is missing, so the entry keeps the "9999" the tab put
        // there.
        if (!settings.contains(key)) return;
        // Decided at compile time for each struct; a plain `if` would not compile, as neither
        // struct has both members.
        if constexpr (requires { remembered.field; }) {
            remembered.field->setText(settings.value(key).toString());
        } else {
            remembered.check->setChecked(settings.value(key).toBool());
        }
    });
}

void remember_form(QSettings& settings, const ServerTab& server, const ClientTab& client) {
    for_each_remembered(server, client, [&settings](const auto& remembered) {
        const QString key = QString::fromLatin1(remembered.key);
        if constexpr (requires { remembered.field; }) {
            settings.setValue(key, remembered.field->text());
        } else {
            settings.setValue(key, remembered.check->isChecked());
        }
    });
    // Writes the values out now instead of leaving it to a later event or the destructor.
    settings.sync();
}

}  // namespace zok
