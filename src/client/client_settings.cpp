/*
 * Builds a new client per call, asking local_port afresh and passing 0 without one.
 */
#include "client/client_settings.h"

namespace zok {

P2PClient ClientSettings::client(Cancellation& cancellation) const {
    P2PClient made(host, port, password, use_password, local_port ? local_port() : 0);
    made.set_cancellation(&cancellation);
    made.set_limits(limits);
    return made;
}

}  // namespace zok
