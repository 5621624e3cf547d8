/*
 * Opens a TCP connection from one local port, sends a JSON request over it and reads back a
 * listing or a framed file. connect_with_hole_punching() makes the socket, connect_and_send()
 * exchanges request and response on it, and download() passes the still open socket to
 * receive_payload(). There the calling thread receives and unprotects pieces while WriteBehind's
 * thread hands them to the sink. Cancelling closes the watched socket or cuts a wait short, so a
 * step may fail with some unrelated error; throw_if_cancelled() is therefore asked first, before
 * such an error is reported.
 */
#include "client/p2p_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/failure.h"
#include "client/early_connection.h"
#include "client/partial_file.h"
#include "client/write_behind.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/password_token.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

// The opening loop counts from 0 through this number, so it makes 6 punch calls.
constexpr int OPENING_PUNCHES = 5;
constexpr double PUNCH_DURATION = 3.0;
constexpr auto PAUSE_AFTER_PUNCH = 10ms;
constexpr auto PAUSE_AFTER_FAILED_ATTEMPT = 500ms;
constexpr auto CONNECTION_TIMEOUT = 3s;
// Progress is told after each part of this size.
constexpr std::size_t PROGRESS_STEP = 64 * 1024;

// A status that is missing or is not a string counts as no success instead of raising an error of
// its own.
bool is_success(const Json& response) {
    if (!response.is_object()) return false;
    const auto status = response.find("status");
    return status != response.end() && *status == "success";
}

// What a client shows for a response that is not a success.
Failure error_response(const Json& response) {
    if (response.is_object()) {
        const auto message = response.find("message");
        if (message != response.end()) {
            // get<std::string>() would throw on a message of another type, so such a message is
            // shown as its JSON text.
            return Failure(EXCEPTION, message->is_string() ? message->get<std::string>()
                                                           : to_wire_json(*message));
        }
    }
    return Failure(EXCEPTION, "Unknown error");
}

Failure closed_early(const char* what) {
    return Failure(CONNECTION_ERROR, std::string("connection closed before ") + what);
}

}  // namespace

// password_hash_ is computed from the member password_, since the parameter has been moved from by
// then; password_ must stay declared before password_hash_ in the class.
P2PClient::P2PClient(std::string host, int port, std::string password, bool use_password,
                     std::uint16_t local_port, PayloadMode mode, Connector connector)
    : host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      password_hash_(password_token(password_)),
      use_password_(use_password),
      local_port_(local_port),
      mode_(mode),
      connector_(std::move(connector)) {}

// A pause that stopped because of an early connection lets this return normally; only a
// cancellation makes it throw.
void P2PClient::punch(const PunchPause& pause) {
    HolePunchingManager::punch_hole(local_port_.number(), host_, port_, PUNCH_DURATION, pause);
    throw_if_cancelled();
}

void P2PClient::pause_for(std::chrono::milliseconds wait) const {
    if (cancellation_ == nullptr) {
        std::this_thread::sleep_for(wait);
        return;
    }
    cancellation_->wait_for(wait);
    throw_if_cancelled();
}

void P2PClient::throw_if_cancelled() const {
    if (cancellation_ != nullptr) cancellation_->throw_if_cancelled();
}

Socket P2PClient::connect_with_hole_punching() {
    throw_if_cancelled();
    // Comes before any punch because it may change the number, and punches and connections must
    // leave from the same port.
    local_port_.make_usable();
    const auto connected = [](Socket socket, int attempt) {
        print_line("[P2P] 接続成功 (リトライ " + std::to_string(attempt) + "回目)");
        return socket;
    };
    {
        // The opening punches and the one before the first numbered attempt.
        EarlyConnection early(local_port_, host_, port_, CONNECTION_TIMEOUT);
        // True tells the caller to stop waiting, for either of two reasons: the early connection
        // is there, or the request was cancelled.
        const PunchPause pause = [this, &early](std::chrono::milliseconds wait) {
            return early.pause(wait) || cancelled();
        };
        for (int call = 0; call <= OPENING_PUNCHES; ++call) {
            punch(pause);
            if (early.connected() || pause(PAUSE_AFTER_PUNCH)) {
                // Sorts out which of the two reasons ended the wait, so that take() is not reached
                // after a cancellation.
                throw_if_cancelled();
                return connected(early.take(), 1);
            }
        }
    }
    // Plain sleeps without a cancellation.
    PunchPause pause;
    // The earlier pause refers to the early connection, which ended with its block, so the
    // numbered attempts need one of their own.
    if (cancellation_ != nullptr) {
        pause = [this](std::chrono::milliseconds wait) { return cancellation_->wait_for(wait); };
    }
    for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
        // The last opening call already served attempt 1. With 10 attempts that makes 6 + 9 = 15
        // punch calls at most.
        if (attempt > 1) {
            punch(pause);
            pause_for(PAUSE_AFTER_PUNCH);
        }
        // Declared outside the try so that the handler can close it before the pause instead of
        // holding the port through it.
        Socket socket;
        try {
            socket = local_port_.start_connect(
                host_, checked_port(port_, "connect(): port must be 0-65535."));
            socket.set_timeout(CONNECTION_TIMEOUT);
            {
                // The watch refers to this socket and ends with the block, before the socket is
                // moved out to the caller.
                const Cancellation::Watch watch(cancellation_, socket);
                socket.finish_connect();
            }
            throw_if_cancelled();
            return connected(std::move(socket), attempt);
        } catch (const std::exception& error) {
            // A cancelled attempt fails like any other; asking first keeps it from being printed
            // and retried as a refused connection.
            throw_if_cancelled();
            print_line("[P2P] 接続失敗 (リトライ " + std::to_string(attempt) + "/" +
                       std::to_string(MAX_RETRIES) + "): " + report_of(error).text);
            socket.close();
            pause_for(PAUSE_AFTER_FAILED_ATTEMPT);
        }
    }
    throw Failure(CONNECTION_REFUSED_ERROR, "[Errno 61] Connection refused (Max retries reached: " +
                                                std::to_string(MAX_RETRIES) + ")");
}

std::pair<Socket, Json> P2PClient::connect_and_send(Json request) {
    // The socket closes itself if anything below throws.
    Socket socket = connector_ ? connector_() : connect_with_hole_punching();
    if (use_password_) {
        request.erase("auth");
        // Replaces whatever the caller put under "auth"; without a hash the member is sent as
        // null, not left out.
        request["auth"] = password_hash_ ? Json(*password_hash_) : Json(nullptr);
    }
    std::optional<Bytes> payload;
    {
        const Cancellation::Watch watch(cancellation_, socket);
        send_data(socket, as_bytes(to_wire_json(request)));
        // The deadline is taken after the request has gone out. By default an answer of 64 MiB,
        // the longest accepted, gets 30 + 64 = 94 seconds.
        payload = receive_data(socket,
                               {.max_length = limits_.max_answer_length,
                                .deadline = std::chrono::steady_clock::now() + limits_.answer_time,
                                .time_per_mebibyte = limits_.answer_time_per_mebibyte});
    }
    // Must precede the check below, or a cancellation that closed the connection could be reported
    // as the server closing it.
    throw_if_cancelled();
    if (!payload) throw closed_early("the response");
    // Even within the length limit, text can hold a great many tiny values, each costing more
    // memory than its bytes; the limit here is 4,000,003 values.
    Json response = parse_wire_json(as_text(*payload), ANSWER_JSON_LIMITS);
    return {std::move(socket), std::move(response)};
}

Json P2PClient::get_file_list() {
    // Only the response is kept; the temporary pair closes the connection at the end of this
    // statement.
    Json response = connect_and_send(Json{{"command", "list"}}).second;
    if (!is_success(response)) throw error_response(response);
    const auto found = response.find("files");
    // A success without "files" gives an empty listing. A value of another type is returned as it
    // is, so callers must check for an array.
    Json files = found == response.end() ? Json::array() : std::move(*found);
    if (files.is_array() && files.size() > MAX_LISTING_ENTRIES) {
        throw Failure(VALUE_ERROR, "listing of " + std::to_string(files.size()) +
                                       " entries exceeds the limit of " +
                                       std::to_string(MAX_LISTING_ENTRIES));
    }
    return files;
}

Bytes P2PClient::download_file(const std::string& filename) {
    Bytes data;
    download(filename, {.begin = {},
                        .write =
                            [&data](std::span<const std::uint8_t> piece) {
                                // Runs on the writing thread. Reading data after download() is
                                // sound because that returns only once the last piece has been
                                // written.
                                data.insert(data.end(), piece.begin(), piece.end());
                            },
                        .progress = {}});
    return data;
}

void P2PClient::download_file_to(const std::string& filename, const Destination& destination,
                                 const ReceiveProgress& progress) {
    // Made only once bytes come, so that no partial file waits through the
    // punches and the connection attempts.
    std::optional<PartialFile> file;
    // begin runs before any piece is queued, so write always finds the file made. It runs for a
    // length of 0 too, which is why commit() has a file even then.
    download(filename,
             {.begin = [&file, &destination](std::uint64_t) { file.emplace(destination); },
              .write = [&file](std::span<const std::uint8_t> piece) { file->write(piece); },
              .progress = progress});
    file->commit();
}

void P2PClient::download(const std::string& filename, const PayloadSink& sink) {
    auto [socket, response] =
        connect_and_send(Json{{"command", "download"}, {"filename", filename}});
    if (!is_success(response)) throw error_response(response);
    // The watch inside connect_and_send() ended with the response, so the payload needs its own.
    const Cancellation::Watch watch(cancellation_, socket);
    try {
        receive_payload(socket, sink);
    } catch (const std::exception&) {
        throw_if_cancelled();
        throw;
    }
}

PayloadOpener P2PClient::payload_opener(std::uint64_t payload_size) const {
    // Without a password in use, or without a hash, the mode is not looked at.
    if (!use_password_ || !password_hash_) return PayloadOpener::plain();
    if (mode_ == PayloadMode::fallback) return PayloadOpener::masked(*password_hash_);
    return PayloadOpener::strong(password_keys(*password_hash_), payload_size);
}

// The frame's own length rules, not the response's "size".
void P2PClient::receive_payload(Socket& socket, const PayloadSink& sink) {
    FrameReceiver receiver(socket, {.pace = limits_.file_pace});
    const std::optional<std::uint32_t> length = receiver.receive_length();
    if (!length) throw closed_early("the file data");
    if (sink.begin) sink.begin(*length);
    if (sink.progress) sink.progress(0, *length);
    PayloadOpener opener = payload_opener(*length);
    WriteBehind writer(sink.write, WRITE_BEHIND_PIECES, PIECE_SIZE);
    // A length of 2.5 MiB gives pieces of 1 MiB, 1 MiB and 512 KiB, received in 16, 16 and 8
    // parts. The piece's size is fixed before the inner loop lowers remaining.
    for (std::uint64_t remaining = *length; remaining > 0;) {
        const auto piece = writer.acquire().first(
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE_SIZE)));
        for (std::size_t offset = 0; offset < piece.size(); offset += PROGRESS_STEP) {
            const auto part = piece.subspan(offset, std::min(PROGRESS_STEP, piece.size() - offset));
            if (!receiver.receive(part)) throw closed_early("the end of the file data");
            remaining -= part.size();
            if (sink.progress) sink.progress(*length - remaining, *length);
        }
        // The opened bytes must lie inside the acquired buffer, since submit() works out their
        // offset from their address. They may be fewer than were received, or none.
        writer.submit(opener.open(piece));
    }
    // Waits for the writes and rethrows a failed one; the opener's last check follows, and its
    // failure keeps download_file_to() from committing.
    writer.finish();
    opener.finish();
}

}  // namespace zok
