#include "server/p2p_server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/background_thread.h"
#include "base/console.h"
#include "base/failure.h"
#include "base/rate_limit.h"
#include "nat/hole_punching.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/password_token.h"
#include "server/download_stream.h"
#include "server/punch_limit.h"
#include "server/shared_file.h"
#include "server/shared_folder.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_DATAGRAM_SIZE = 1024;
constexpr std::chrono::milliseconds RESPONDER_WAIT{1000};
constexpr std::chrono::milliseconds ACCEPT_WAIT{1000};
constexpr int LISTEN_BACKLOG = 5;
// Enough for a client's burst of small downloads: a batch runs four at once,
// and each takes one key.
constexpr std::size_t KEYS_KEPT_READY = 16;

// A failing accept (out of descriptors, say) fails again at once: the loop
// pauses before the next try, longer each time up to the last.
constexpr std::chrono::milliseconds FIRST_ACCEPT_PAUSE{100};
constexpr std::chrono::milliseconds LAST_ACCEPT_PAUSE{1000};

// A blocked caller's request is drained for at most this long, and this much.
constexpr std::chrono::milliseconds BLOCKED_DRAIN_TIME{1000};
constexpr std::size_t BLOCKED_DRAIN_LIMIT = 64 * 1024;

Json error_response(const std::string& message) {
    Json response = Json::object();
    response["status"] = "error";
    response["message"] = message;
    return response;
}

const Json* find_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The names callers of the protocol know the JSON types by.
std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::binary:
            return "bytes";
        default:
            return "NoneType";
    }
}

std::string megabytes(std::uint64_t size) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(size) / 1048576.0);
    return text;
}

// Lets the caller read the answer rather than a reset: closing with its
// request unread would make the system reset the connection.
void drain(Socket& client_socket) {
    try {
        client_socket.shutdown_send();
        const auto end = Clock::now() + BLOCKED_DRAIN_TIME;
        std::array<std::uint8_t, 4096> buffer{};
        std::size_t drained = 0;
        while (drained < BLOCKED_DRAIN_LIMIT) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) break;
            client_socket.set_timeout(left);
            const std::size_t received = client_socket.receive_some(buffer);
            if (received == 0) break;
            drained += received;
        }
    } catch (const std::exception&) {
        // The caller went away or stayed silent; either way the answer is out.
    }
}

}  // namespace

P2PServer::P2PServer(std::filesystem::path folder_, std::string password_, std::uint16_t port_,
                     bool use_password_, bool use_ipban_, LogCallback log_callback,
                     TunnelAgentSettings agent, PayloadMode mode, ConnectionLimits limits)
    : folder(std::move(folder_)),
      password(std::move(password_)),
      password_hash(password_token(password)),
      port(port_),
      use_password(use_password_),
      use_ipban(use_ipban_),
      log_callback_(std::move(log_callback)),
      mode_(mode),
      keys_(protects_payload() && mode == PayloadMode::strong
                ? std::make_unique<KeyPool>(*password_hash, KEYS_KEPT_READY)
                : nullptr),
      limits_(limits),
      slots_(limits.max_connections, limits.max_connections_per_address),
      failure_lines_([this](const std::string& line) { log(line); }),
      tunnel_(std::move(agent)) {}

void P2PServer::log(const std::string& line) const {
    if (log_callback_) log_callback_(line);
}

bool P2PServer::is_running() const { return started_ && !stopping_.cancelled(); }

bool P2PServer::is_blocked(const std::string& ip) const {
    std::lock_guard lock(access_mutex_);
    return blocked_ips_.contains(ip);
}

std::vector<std::string> P2PServer::blocked_addresses() const {
    std::lock_guard lock(access_mutex_);
    return {blocked_ips_.begin(), blocked_ips_.end()};
}

void P2PServer::unblock(const std::string& ip) {
    {
        std::lock_guard lock(access_mutex_);
        if (blocked_ips_.erase(ip) == 0) return;
        failed_attempts_.erase(ip);
    }
    log("[情報] ブロック解除: " + ip);
}

bool P2PServer::count_failed_attempt(const std::string& client_ip) {
    std::lock_guard lock(access_mutex_);
    const int count = ++failed_attempts_[client_ip];
    if (count < MAX_FAILED_ATTEMPTS) return false;
    blocked_ips_.insert(client_ip);
    return true;
}

void P2PServer::reset_failed_attempts(const std::string& client_ip) {
    std::lock_guard lock(access_mutex_);
    failed_attempts_[client_ip] = 0;
}

bool P2PServer::protects_payload() const { return use_password && !password.empty(); }

void P2PServer::send_response(Socket& client_socket, const Json& response) {
    const std::string text = to_wire_json(response);
    send_data(client_socket, as_bytes(text));
}

void P2PServer::refuse_blocked(Socket& client_socket, const std::string& client_ip) {
    send_response(client_socket, error_response("IP Blocked"));
    failure_lines_.write(client_ip, "[拒否] ブロック済みIP: ", client_ip);
    drain(client_socket);
}

void P2PServer::refuse_unauthorized(Socket& client_socket, const std::string& client_ip) {
    if (use_ipban && client_ip == TUNNEL_ADDRESS) return refuse_guess(client_socket);
    if (use_ipban && count_failed_attempt(client_ip)) {
        failure_lines_.write(client_ip, "[警告] IP自動ブロック: ", client_ip);
    }
    send_response(client_socket, error_response("Unauthorized"));
    failure_lines_.write(client_ip, "[拒否] 認証失敗: ", client_ip);
}

void P2PServer::refuse_guess(Socket& client_socket) {
    const std::optional<GuessDelay::Wait> wait = guess_delay_.failed();
    // Written at once: the answer may come late or never.
    failure_lines_.write(TUNNEL_ADDRESS, "[拒否] 認証失敗: ", TUNNEL_ADDRESS);
    if (!wait) return;
    // Waits without a lock; a stop ends the wait, and closes the connection.
    if (stopping_.wait_for(wait->length())) return;
    send_response(client_socket, error_response("Unauthorized"));
}

void P2PServer::handle_client(Socket client_socket, Endpoint client_address) {
    serve_connection(std::move(client_socket), client_address.ip, nullptr);
}

void P2PServer::serve_connection(Socket client_socket, const std::string& address,
                                 const ConnectionSlots::Slot* slot) {
    const Cancellation::Watch closed_by_stop(&stopping_, client_socket);
    const Cancellation::Watch closed_by_slots(slot != nullptr ? &slot->closing() : nullptr,
                                              client_socket);
    try {
        // Every wait on the connection ends after this long without progress.
        client_socket.set_timeout(limits_.send_stall_limit);
        serve(client_socket, address, slot);
    } catch (const std::exception& error) {
        log_connection_failure(address, error, slot);
    }
    client_socket.close();
}

void P2PServer::log_connection_failure(const std::string& address, const std::exception& error,
                                       const ConnectionSlots::Slot* slot) {
    // Cut by the stop: nothing went wrong with the connection itself.
    if (stopping_.cancelled()) return;
    const std::optional<ConnectionSlots::Closed> closed =
        slot != nullptr ? slot->closed() : std::nullopt;
    if (closed == ConnectionSlots::Closed::to_make_room) {
        failure_lines_.write(address, "[拒否] 接続数上限: ", address);
        return;
    }
    // A silent caller is closed from another thread; for the caller it is
    // a wait that timed out.
    const FailureReport report =
        closed == ConnectionSlots::Closed::silent ? report_of(timed_out()) : report_of(error);
    failure_lines_.write(address, "[エラー] ", address + ": " + report.kind_and_text());
}

void P2PServer::serve(Socket& client_socket, const std::string& address,
                      const ConnectionSlots::Slot* slot) {
    if (use_ipban && is_blocked(address)) {
        refuse_blocked(client_socket, address);
        return;
    }
    FrameLimits request_limits{MAX_REQUEST_LENGTH, Clock::now() + limits_.request_deadline};
    if (slot != nullptr) {
        request_limits.on_received = [slot](std::size_t count) { slot->received(count); };
    }
    const auto payload = receive_data(client_socket, request_limits);
    if (slot != nullptr) slot->request_complete();
    if (!payload || payload->empty()) return;
    const Json request = parse_wire_json(as_text(*payload), REQUEST_JSON_LIMITS);
    if (!request.is_object()) {
        throw Failure(ATTRIBUTE_ERROR,
                      "'" + type_name(request) + "' object has no attribute 'get'");
    }
    const Json* command = find_member(request, "command");

    if (use_password) {
        if (!token_matches(find_member(request, "auth"), password_hash)) {
            refuse_unauthorized(client_socket, address);
            return;
        }
        if (use_ipban) reset_failed_attempts(address);
    }

    if (command != nullptr && *command == "list") {
        handle_list(client_socket, address);
    } else if (command != nullptr && *command == "download") {
        const Json* filename = find_member(request, "filename");
        handle_download(client_socket, address, filename != nullptr ? *filename : Json());
    } else {
        send_response(client_socket, error_response("Unknown command"));
    }
}

void P2PServer::handle_list(Socket& client_socket, const std::string& client_ip) {
    const std::vector<ListingEntry> entries = list_shared_files(folder);
    Json files = Json::array();
    for (const ListingEntry& entry : entries) {
        Json item = Json::object();
        item["name"] = entry.name;
        item["size"] = entry.size;
        files.push_back(std::move(item));
    }
    Json response = Json::object();
    response["status"] = "success";
    response["files"] = std::move(files);
    send_response(client_socket, response);
    log("[接続] ファイル一覧送信: " + client_ip + " (" + std::to_string(entries.size()) +
        "ファイル)");
}

void P2PServer::handle_download(Socket& client_socket, const std::string& client_ip,
                                const Json& filename) {
    const std::string shown =
        filename.is_string() ? filename.get<std::string>() : to_wire_json(filename);
    bool answered = false;
    try {
        if (!filename.is_string()) {
            throw Failure(TYPE_ERROR,
                          "expected str, bytes or os.PathLike object, not " + type_name(filename));
        }
        const auto& name = filename.get_ref<const std::string&>();
        if (name.find('\0') != std::string::npos) throw Failure(VALUE_ERROR, "embedded null byte");

        SharedFile target = open_shared_file(folder, name);
        if (target.found == SharedFile::Found::outside) {
            send_response(client_socket, error_response("Access denied"));
            failure_lines_.write(client_ip, "[エラー] 不正アクセス試行: ", shown);
            return;
        }
        if (target.found == SharedFile::Found::missing) {
            send_response(client_socket, error_response("File not found"));
            failure_lines_.write(client_ip, "[エラー] ファイル不明: ", shown);
            return;
        }

        std::optional<PayloadProtection> protection;
        if (protects_payload()) {
            protection = PayloadProtection{mode_, password_hash.value_or(""), keys_.get()};
        }
        DownloadStream stream(std::move(target.file), std::move(target.path), std::move(protection),
                              client_socket);

        Json response = Json::object();
        response["status"] = "success";
        response["size"] = stream.payload_size();
        // From here on the client reads a frame; an error response would be
        // taken for file bytes, so a failure only ends the connection.
        answered = true;
        send_response(client_socket, response);
        stream.send_frame(client_socket);
        log("[送信] " + shown + " -> " + client_ip + " (" + megabytes(stream.payload_size()) +
            "MB)");
    } catch (const std::exception& error) {
        if (answered) throw;
        const FailureReport report = report_of(error);
        send_response(client_socket, error_response(report.text));
        failure_lines_.write(client_ip, "[エラー] ", shown + ": " + report.kind_and_text());
    }
}

void P2PServer::udp_listener() {
    const auto failed_setup = [this](const std::exception& error) {
        // A stop that closed the socket under way is no failure to report.
        if (!stopping_.cancelled()) log("[エラー] UDP待受け失敗: " + report_of(error).text);
    };
    Socket socket;
    try {
        socket = Socket::udp();
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    // Watched before it is bound, so the port is free once stop() returns.
    const Cancellation::Watch closes_socket(&stopping_, socket);
    try {
        socket.bind({"0.0.0.0", port});
        // Bounds the answers' sends; receives wait as the loop says.
        socket.set_timeout(RESPONDER_WAIT);
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    PunchLimit limit;
    // A failed receive is told like a punch, at most once a second: on some
    // systems a datagram can provoke one.
    LogThrottle receive_failures;
    while (!stopping_.cancelled()) {
        try {
            // The wait ends at least once a second, so these come in time.
            for (const std::string& line : limit.ignored_lines()) log(line);
            const std::optional<Datagram> datagram =
                socket.receive_from_within(MAX_DATAGRAM_SIZE, RESPONDER_WAIT);
            if (!datagram || as_text(datagram->data) != PUNCH_DATAGRAM ||
                !limit.admit(datagram->source.ip)) {
                continue;
            }
            const Endpoint& source = datagram->source;
            socket.send_to(as_bytes(PUNCH_ACK_DATAGRAM), source.ip, source.port);
            log("[ホールパンチング] " + source.ip + ":" + std::to_string(source.port) +
                " からの接続準備");
        } catch (const std::exception& error) {
            if (stopping_.cancelled()) continue;
            if (const auto held_back = receive_failures.pass()) {
                print_line(
                    counting_held_back("UDP listener error: " + report_of(error).text, *held_back));
            }
        }
    }
}

void P2PServer::start(OutcomeCallback on_outcome) {
    if (stopping_.cancelled()) return;
    started_ = true;
    if (keys_) keys_->fill();
    try {
        start_up(on_outcome);
    } catch (...) {
        // Only the owner's outcome callback can end up here; start() still
        // must not throw into the thread that runs it.
    }
}

void P2PServer::start_up(const OutcomeCallback& on_outcome) {
    const auto report = [&on_outcome](StartupOutcome outcome) {
        if (on_outcome) on_outcome(outcome);
    };
    const auto failed = [&](const std::exception& error) {
        // Once stopped, the failure is the stop's doing (a socket closed,
        // a step refused): start-up ends without an outcome.
        if (stopping_.cancelled()) return;
        const FailureReport failure = report_of(error);
        log("[エラー] サーバー起動失敗: " + failure.text);
        startup_advice_ =
            failure.text == system_failure(EADDRINUSE).text()
                ? "ポート " + std::to_string(port) + " は使用中です。別のポートを指定してください"
                : "サーバーを起動できませんでした: " + failure.text;
        report(StartupOutcome::failed);
    };
    // A stop() ends start-up at the next check between the steps; within a
    // step it closes the sockets the step waits on.
    try {
        listener_ = Socket::tcp();
        // Watched before it is bound, so the port is free once stop() returns.
        listener_watch_.emplace(&stopping_, listener_);
        bind_and_listen();
        stopping_.throw_if_cancelled();
        start_punch_responder();
        stopping_.throw_if_cancelled();
        if (!start_tunnel_agent()) {
            startup_advice_ = tunnel_.advice();
            report(StartupOutcome::tunnel_failed);
            return;
        }
        stopping_.throw_if_cancelled();
    } catch (const std::exception& error) {
        return failed(error);
    }
    report(StartupOutcome::serving);
    accept_loop();
}

void P2PServer::bind_and_listen() {
    listener_.set_listener_address_use();
    listener_.bind({"0.0.0.0", port});
    tunnel_.reset();
    listener_.listen(LISTEN_BACKLOG);
    log("[起動] P2Pサーバー起動: 0.0.0.0:" + std::to_string(port));
}

void P2PServer::start_punch_responder() {
    start_background_thread("Punch responder", shared_from_this(),
                            [](P2PServer& server) { server.udp_listener(); });
}

bool P2PServer::start_tunnel_agent() {
    if (!use_password) log("[情報] パスワード認証: 無効");
    if (!use_ipban) log("[情報] IPブロック: 無効");
    // Refused once stopped; an agent started before the stop is ended by it.
    if (!start_ngrok_tunnel()) {
        log("[エラー] ngrokトンネル開始に失敗したため、サーバーを起動できませんでした。");
        return false;
    }
    return true;
}

void P2PServer::accept_loop() {
    LogThrottle refusals;
    LogThrottle failures;
    std::chrono::milliseconds pause{0};
    while (!stopping_.cancelled()) {
        // At least once a second: the accept wait ends that often.
        slots_.close_silent(limits_.first_byte_deadline);
        failure_lines_.flush();
        try {
            std::optional<Accepted> accepted = listener_.accept_within(ACCEPT_WAIT);
            if (!accepted) continue;
            pause = std::chrono::milliseconds(0);
            std::optional<ConnectionSlots::Slot> slot = slots_.take(accepted->peer.ip);
            if (!slot) {
                // Closed unread and without a thread: a caller beyond the
                // caps, with no room to make, costs nothing more.
                accepted->socket.close();
                if (const auto held_back = refusals.pass()) {
                    log(counting_held_back("[拒否] 接続数上限: " + accepted->peer.ip, *held_back));
                }
                continue;
            }
            start_background_thread("Connection handler", shared_from_this(),
                                    [client = std::move(accepted->socket), address = accepted->peer,
                                     held = std::move(*slot)](P2PServer& server) mutable {
                                        server.serve_connection(std::move(client), address.ip,
                                                                &held);
                                    });
        } catch (const std::exception& error) {
            if (stopping_.cancelled()) continue;
            if (const auto held_back = failures.pass()) {
                log(counting_held_back("[エラー] " + report_of(error).text, *held_back));
            }
            pause = std::clamp(pause * 2, FIRST_ACCEPT_PAUSE, LAST_ACCEPT_PAUSE);
            // No longer than the accept wait, and a stop ends it at once.
            stopping_.wait_for(pause);
        }
    }
}

void P2PServer::stop() {
    // Cancelling first: an agent whose start comes later is refused, and
    // one that started before is there for tunnel_.stop() to end.
    stopping_.cancel();
    stop_ngrok_tunnel();
}

bool P2PServer::start_ngrok_tunnel() { return tunnel_.start(port, &stopping_); }

void P2PServer::stop_ngrok_tunnel() { tunnel_.stop(); }

std::string P2PServer::ngrok_host() const { return tunnel_.host(); }

std::string P2PServer::ngrok_port() const { return tunnel_.port(); }

}  // namespace zok
