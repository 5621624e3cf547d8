#pragma once

class QSettings;

namespace zok {

class ClientTab;
class ServerTab;

// What the window remembers from one run to the next: the shared folder,
// the port and the options of the server tab; the last server's address and
// port, the password option and the save folder of the client tab. Never a
// password. A value never remembered leaves its field as the tab made it.
void restore_form(const QSettings& settings, ServerTab& server, ClientTab& client);
void remember_form(QSettings& settings, const ServerTab& server, const ClientTab& client);

}  // namespace zok
