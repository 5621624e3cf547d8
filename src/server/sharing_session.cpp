/*
 * Brings up sharing on a worker thread in a fixed order: external address, local address, optional
 * LAN announcements, then the server, whose start-up outcome is passed on. The worker's reports
 * all go through report(), which takes the same lock as stop() and drops them once stopping_ is
 * cancelled. In share() a dropped report also ends the remaining stages. stop() cancels first,
 * then takes down the server and the announcer.
 */
#include "server/sharing_session.h"

#include <exception>
#include <utility>

#include "base/background_thread.h"
#include "base/failure.h"
#include "discovery/local_network_discovery.h"
#include "net/socket.h"

namespace zok {

std::string get_local_ip(const Endpoint& probe) {
    try {
        // Connecting a UDP socket only picks the route and the local address.
        Socket socket = Socket::udp();
        socket.connect(probe.ip, probe.port);
        return socket.local_endpoint().ip;
    } catch (const std::exception&) {
        return "127.0.0.1";
    }
}

// server_ is built from the members because the parameters are already moved from by then, so
// settings_, seams_ and events_ must stay declared before server_. The log callback holds its own
// reference to the events, not to the session.
SharingSession::SharingSession(SharingSettings settings, std::shared_ptr<SharingEvents> events,
                               std::shared_ptr<LocalNetworkDiscovery> discovery, SharingSeams seams)
    : settings_(std::move(settings)),
      seams_(std::move(seams)),
      events_(std::move(events)),
      discovery_(std::move(discovery)),
      server_(std::make_shared<P2PServer>(
          settings_.folder, settings_.password, settings_.port, settings_.use_password,
          settings_.use_ipban,
          // The server's lines pass whatever the session's state: those of
          // work still winding down belong after "サーバー停止".
          [events = events_](const std::string& line) { events->log_line(line); },
          seams_.tunnel_agent)) {}

std::shared_ptr<SharingSession> SharingSession::start(
    SharingSettings settings, std::shared_ptr<SharingEvents> events,
    std::shared_ptr<LocalNetworkDiscovery> discovery, SharingSeams seams) {
    auto session = std::make_shared<SharingSession>(std::move(settings), std::move(events),
                                                    std::move(discovery), std::move(seams));
    // Logged before the worker exists, so it precedes whatever the worker reports.
    session->events_->log_line("[STUN] 外部アドレスを取得中...");
    start_background_thread("Sharing session", session, [](SharingSession& own) { own.run(); });
    return session;
}

template <typename Report>
bool SharingSession::report(Report&& make_report) {
    std::lock_guard lock(report_mutex_);
    if (stopping_.cancelled()) return false;
    std::forward<Report>(make_report)();
    return true;
}

void SharingSession::run() {
    try {
        share();
    } catch (const std::exception& error) {
        const std::string text = report_of(error).text;
        // After stop() this report and the outcome below are dropped, so a failure brought on by
        // stopping stays silent.
        report([&] { events_->log_line("[エラー] " + text); });
        if (!outcome_reported_) {
            report_outcome(StartupOutcome::failed, "サーバーを起動できませんでした: " + text);
        }
    }
}

void SharingSession::share() {
    const std::uint16_t port = settings_.port;
    const std::optional<MappedAddress> external =
        StunClient::get_external_address(port, seams_.stun_servers, &stopping_);
    ExternalInfo announced;
    const bool looked_up = report([&] {
        if (external) {
            events_->log_line("[STUN] 外部: " + external->ip + ":" +
                              std::to_string(external->port));
        } else {
            events_->log_line("[STUN] 警告: 外部アドレス取得失敗");
        }
        events_->external_address(external);
    });
    if (!looked_up) return;
    // A failed lookup does not end sharing: announced keeps its defaults and the later stages
    // still run.
    if (external) announced = {external->ip, external->port};

    const std::string local = get_local_ip(seams_.local_ip_probe) + ":" + std::to_string(port);
    if (!report([&] { events_->local_address(local); })) return;

    if (settings_.use_discovery) {
        // Begun under the report lock, so a stop either comes first and
        // nothing announces, or comes after and ends the announcements.
        const bool begun = report([&] {
            discovery_->start_broadcast(port, announced);
            // Set before the log line, since that event may call stop() on this thread, which
            // reads the flag to decide whether to end the broadcast.
            announcing_ = true;
            events_->log_line("[発見] LAN内ブロードキャスト開始");
        });
        if (!begun) return;
    }

    server_->start([this](StartupOutcome outcome) {
        report_outcome(outcome, outcome == StartupOutcome::serving ? std::string()
                                                                   : server_->startup_advice());
    });
}

void SharingSession::report_outcome(StartupOutcome outcome, const std::string& advice) {
    // Set ahead of the calls below, so that a failure reaching run() from them does not add a
    // second outcome.
    outcome_reported_ = true;
    PublicAddress tunnel;
    if (outcome == StartupOutcome::serving) {
        tunnel = {server_->ngrok_host(), server_->ngrok_port()};
    }
    report([&] {
        if (!advice.empty()) events_->log_line("[対処] " + advice);
        events_->outcome(outcome, tunnel, advice);
    });
}

void SharingSession::stop() {
    bool announcing = false;
    {
        std::lock_guard lock(report_mutex_);
        if (stopping_.cancelled()) return;
        stopping_.cancel();
        // Final once copied: after the cancel no new report can begin and set the flag.
        announcing = announcing_;
    }
    server_->stop();
    if (announcing) discovery_->stop_broadcast();
    events_->log_line("サーバー停止");
}

}  // namespace zok
