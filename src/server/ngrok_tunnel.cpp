/*
 * Runs the tunnel agent as a child process and learns the public address from the agent's HTTP
 * API. start() ends an earlier agent, makes sure that nothing else answers on the API port,
 * launches the agent and polls it; read_tunnel_answer() sorts each answer into an address, no
 * tunnel yet, or unreadable. Only "no tunnel yet" and a failed connection lead to another poll.
 * The mutex guards the process, the address and the advice, and is not held while polling or while
 * waiting for the agent to end.
 */
#include "server/ngrok_tunnel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/failure.h"
#include "base/path_text.h"
#include "net/address_text.h"
#include "net/cancellation.h"
#include "net/http_get.h"
#include "protocol/wire_json.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

constexpr int MAX_POLLS = 5;
constexpr auto API_TIMEOUT = 3s;
// The API port is on this machine, where a program listening on it accepts
// a connection at once.
constexpr auto API_PORT_PROBE_TIMEOUT = 500ms;
constexpr auto PAUSE_AFTER_FAILED_CONNECTION = 1s;
constexpr auto STOP_WAIT = 5s;
constexpr std::string_view TCP_SCHEME = "tcp://";

// Null, false, zero, "" and empty arrays and objects say nothing.
bool is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

// A tunnel's local address, when the answer tells it.
const std::string* local_address_of(const Json& tunnel) {
    // The body comes from whatever program answered, so the type of each level is checked before
    // it is used.
    if (!tunnel.is_object()) return nullptr;
    const auto config = tunnel.find("config");
    if (config == tunnel.end() || !config->is_object()) return nullptr;
    const auto address = config->find("addr");
    if (address == config->end() || !address->is_string()) return nullptr;
    return &address->get_ref<const std::string&>();
}

// The tunnel that forwards to our port: an agent may run several, and any
// program may answer on the agent's port. Without any local address told,
// the first; with some told but none ours, none yet.
const Json* tunnel_for(const Json& tunnels, std::uint16_t port) {
    // The colon belongs to the match: for port 80, "localhost:8080" ends with "80" but not with
    // ":80".
    const std::string port_suffix = ":" + std::to_string(port);
    bool addresses_told = false;
    for (const Json& tunnel : tunnels) {
        const std::string* local_address = local_address_of(tunnel);
        if (local_address == nullptr) continue;
        if (local_address->ends_with(port_suffix)) return &tunnel;
        addresses_told = true;
    }
    // front() needs at least one element; read_tunnel_answer() has ruled out an empty array before
    // calling. The element may still be something other than an object, which the caller checks.
    return addresses_told ? nullptr : &tunnels.front();
}

// Decimal digits without a leading zero, from 1 to 65535.
bool is_port_text(std::string_view text) {
    // At most five digits keep the value at 99999 or less, so the sum below cannot overflow.
    // Refusing a leading zero also rules out port 0.
    if (text.empty() || text.size() > 5 || text.front() == '0') return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

// Whatever answers on the agent's API port before the agent runs is another
// program, which would decide the address we advertise.
bool answers_before_the_agent(const std::string& url) {
    try {
        // Anything but a failed connection counts as an answer, even an error or a reply that
        // cannot be used: the port is taken all the same.
        return http_get(url, API_PORT_PROBE_TIMEOUT, MAX_TUNNEL_ANSWER_SIZE).status !=
               HttpReply::Status::connection_failed;
    } catch (const std::exception&) {
        // No GET can be made at all; the polls will tell why.
        return false;
    }
}

}  // namespace

std::vector<std::string> default_agent_command() {
#ifdef _WIN32
    return {"ngrok"};
#else
    // With a slash in it, the name means the file in the working folder and is not searched for in
    // PATH.
    return {"./ngrok"};
#endif
}

// The outcome steers the polling in start(): NoTunnelYet asks again, UnreadableAnswer gives up.
// What an agent may say while still starting must therefore map to the former.
TunnelAnswer read_tunnel_answer(std::string_view body, std::uint16_t port) {
    Json data;
    try {
        data = parse_wire_json(body);
    } catch (const Failure& failure) {
        return UnreadableAnswer{failure.text()};
    }
    // Emptiness is tested before the type, so null or [] means "not yet" instead of a malformed
    // answer. The same holds for "tunnels" below.
    if (is_empty(data)) return NoTunnelYet{};
    if (!data.is_object()) return UnreadableAnswer{"the answer is not a JSON object"};
    const auto tunnels = data.find("tunnels");
    if (tunnels == data.end()) return UnreadableAnswer{"the answer has no \"tunnels\""};
    if (is_empty(*tunnels)) return NoTunnelYet{};
    if (!tunnels->is_array()) return UnreadableAnswer{"\"tunnels\" is not an array"};
    const Json* ours = tunnel_for(*tunnels, port);
    // The agent told of tunnels, but to other ports; ours may still be added.
    if (ours == nullptr) return NoTunnelYet{};
    const Json& tunnel = *ours;
    if (!tunnel.is_object()) return UnreadableAnswer{"the tunnel is not an object"};
    const auto public_url = tunnel.find("public_url");
    if (public_url == tunnel.end()) return UnreadableAnswer{"the tunnel has no \"public_url\""};
    if (!public_url->is_string()) return UnreadableAnswer{"\"public_url\" is not a string"};
    const std::string& url = public_url->get_ref<const std::string&>();
    // A tunnel with another scheme is passed over as not ready, so polling goes on.
    if (!url.starts_with(TCP_SCHEME)) return NoTunnelYet{};
    const std::string_view address = std::string_view(url).substr(TCP_SCHEME.size());
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return UnreadableAnswer{"the public URL has no port"};
    const std::string_view host = address.substr(0, colon);
    // Pieces after a second colon are not part of the port.
    const std::string_view rest = address.substr(colon + 1);
    const std::string_view public_port = rest.substr(0, rest.find(':'));
    if (!is_host_name_or_ipv4(host)) {
        return UnreadableAnswer{"the public URL has no host name or IPv4 address"};
    }
    if (!is_port_text(public_port)) {
        return UnreadableAnswer{"the public URL has no port from 1 to 65535"};
    }
    return PublicAddress{std::string(host), std::string(public_port)};
}

NgrokTunnel::NgrokTunnel(TunnelAgentSettings settings) : settings_(std::move(settings)) {}

bool NgrokTunnel::start(std::uint16_t port, const Cancellation* cancellation) {
    // An earlier agent has to go first: it could still answer on the API port, and the probe below
    // would take it for another program.
    stop();
    // Takes the mutex itself, so a caller holding `starting` must unlock it first. Returns false
    // so that it can end start() directly.
    const auto failed = [this](std::string advice) {
        std::lock_guard lock(mutex_);
        advice_ = std::move(advice);
        return false;
    };
    std::vector<std::string> command = settings_.command;
    command.push_back("tcp");
    command.push_back(std::to_string(port));
    const std::string api_address = settings_.api_host + ":" + std::to_string(settings_.api_port);
    const std::string url = "http://" + api_address + "/api/tunnels";
    // Must come before the launch, or our own agent would be the one answering. It may last as
    // long as its timeout, so it is done before the lock is taken.
    const bool api_port_taken = answers_before_the_agent(url);
    // Started under the lock, so a stop() from another thread either comes
    // first or finds the agent and ends it.
    std::unique_lock starting(mutex_);
    // Checked under the same lock that covers the launch: a cancellation seen here leaves no agent
    // behind. The exception releases the lock on its way out.
    if (cancellation != nullptr) cancellation->throw_if_cancelled();
    if (api_port_taken) {
        starting.unlock();
        const std::string advice =
            "ngrokのAPIポート(" + api_address +
            ")は他のプログラムが使用中です。そのプログラムを終了してください";
        print_line("[NGROK] エラー: " + advice + "。");
        return failed(advice);
    }
    try {
        // A group of its own, so that stopping it ends whatever it started.
        process_.emplace(command, ChildProcess::Group::own);
    } catch (const std::exception& error) {
        // Released before printing and before failed(), which locks again.
        starting.unlock();
        const FailureReport report = report_of(error);
        // A missing executable gets advice on where to put it; other launch errors are passed on
        // in their own words.
        if (report.kind != FILE_NOT_FOUND_ERROR) {
            print_line("[NGROK] 予期せぬ起動エラー: " + report.text);
            return failed("ngrokを起動できませんでした: " + report.text);
        }
        // The command is found from the working folder, wherever ZOK is.
        std::error_code no_folder;
        // The error_code overload does not throw when the working folder cannot be determined; the
        // path then comes out empty, and the advice is still given.
        const std::string place =
            utf8_of(std::filesystem::absolute(path_from_utf8(command.front()), no_folder)
                        .lexically_normal());
        print_line("[NGROK] エラー: 'ngrok'実行ファイルが見つかりません。" + place +
                   " に置いてください。");
        return failed("ngrok が見つかりません: " + place + " に置いてください");
    }
    // From here a stop() from another thread can take the agent away while it is being polled.
    starting.unlock();

    for (int poll = 0; poll < MAX_POLLS; ++poll) {
        HttpReply reply;
        try {
            reply = http_get(url, API_TIMEOUT, MAX_TUNNEL_ANSWER_SIZE);
        } catch (const std::exception& error) {
            // An exception becomes a failed reply, which is turned into an UnreadableAnswer below
            // and ends the polling.
            reply = {HttpReply::Status::failed, report_of(error).text};
        }
        if (reply.status == HttpReply::Status::connection_failed) {
            // The agent needs a moment before it listens. Each refused connection uses up one of
            // the MAX_POLLS tries, so these pauses add up to 5 s at most.
            std::this_thread::sleep_for(PAUSE_AFTER_FAILED_CONNECTION);
            continue;
        }
        // For a reply that was not answered, body_or_error holds the error text, which is reported
        // the same way as an answer that cannot be parsed.
        const TunnelAnswer answer = reply.status == HttpReply::Status::answered
                                        ? read_tunnel_answer(reply.body_or_error, port)
                                        : UnreadableAnswer{reply.body_or_error};
        if (const auto* address = std::get_if<PublicAddress>(&answer)) {
            {
                std::lock_guard lock(mutex_);
                host_ = address->host;
                port_ = address->port;
            }
            print_line("[NGROK] トンネル開始成功: " + address->host + ":" + address->port);
            {
                std::lock_guard lock(mutex_);
                // Advice left from an earlier failed start no longer applies.
                advice_.clear();
            }
            return true;
        }
        if (const auto* unreadable = std::get_if<UnreadableAnswer>(&answer)) {
            print_line("[NGROK] APIデータ解析エラー: " + unreadable->error);
            // Leaves the loop for the common failure path below, which stops the agent.
            break;
        }
    }
    print_line("[NGROK] トンネル確立に失敗しました。ngrokプロセスを停止します。");
    // Called without the lock, since stop() takes it. It is also harmless when another thread has
    // already stopped the agent: it then finds no process and returns.
    stop();
    return failed(
        "ngrokトンネルを開始できませんでした。ngrokの認証トークンとネットワークを確認してください");
}

// Moves the process out under the lock and ends it after releasing it, so host(), port() and
// advice() are not held up for the seconds this may take. Of two calls at once only one gets the
// process; the other returns at once. The address and the advice stay as they were.
void NgrokTunnel::stop() {
    std::optional<ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        process.swap(process_);
    }
    if (!process) return;
    print_line("[NGROK] トンネル停止中...");
    try {
        process->terminate();
        // Follows terminate() with no pause, so STOP_WAIT covers the time after both.
        process->kill();
        if (!process->wait_for(STOP_WAIT)) {
            // Thrown only to reach the handler below, which prints it like the other errors;
            // callers of stop() do not see it. The text repeats the value of STOP_WAIT and has to
            // change with it.
            throw Failure(TIMEOUT_ERROR, "the agent did not end within 5 seconds");
        }
    } catch (const std::exception& error) {
        print_line("[NGROK] 停止エラー: " + report_of(error).text);
    }
    process.reset();
    print_line("[NGROK] トンネル停止完了");
}

void NgrokTunnel::reset() {
    // Declared before the lock, so it is destroyed after the lock is released, and letting go of
    // the process does not hold up other threads. Unlike stop(), this neither prints nor calls
    // terminate() or kill(), and it forgets the address too.
    std::optional<ChildProcess> process;
    std::lock_guard lock(mutex_);
    process.swap(process_);
    host_.clear();
    port_.clear();
}

std::string NgrokTunnel::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

std::string NgrokTunnel::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string NgrokTunnel::advice() const {
    std::lock_guard lock(mutex_);
    return advice_;
}

}  // namespace zok
