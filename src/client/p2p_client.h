#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "client/local_port.h"
#include "client/save_folder.h"
#include "nat/hole_punching.h"
#include "net/cancellation.h"
#include "net/socket.h"
#include "protocol/crypto.h"
#include "protocol/frame.h"
#include "protocol/payload.h"
#include "protocol/wire_json.h"

namespace zok {

// What a client takes from a server at most, so that no server can hold it
// for ever or fill its memory.
struct ClientLimits {
    // An answer (a listing, or the one before a file's bytes) holds at most
    // this many bytes, ...
    std::uint32_t max_answer_length = 64 * 1024 * 1024;
    // ... and must have arrived whole this long after the request was sent,
    // and answer_time_per_mebibyte more for each mebibyte it announces.
    std::chrono::milliseconds answer_time{std::chrono::seconds(30)};
    std::chrono::milliseconds answer_time_per_mebibyte{std::chrono::seconds(1)};
    // A file's bytes must keep coming at least this fast (about 1 KiB/s).
    ReceivePace file_pace{.bytes = 32 * 1024, .window = std::chrono::seconds(30)};
};

// Fetches a server's listing and files, one connection per request, each made
// from the same local port after a burst of UDP hole punching.
class P2PClient {
  public:
    static constexpr int MAX_RETRIES = 10;
    static constexpr std::uint16_t LOCAL_PORT_MIN = LocalPort::MIN;
    static constexpr std::uint16_t LOCAL_PORT_MAX = LocalPort::MAX;
    // Payload bytes are received, unprotected and written in pieces of this
    // size; a download holds WRITE_BEHIND_PIECES of them whatever the file's
    // size, enough for the receiving thread to stay ahead of the writing one.
    static constexpr std::size_t PIECE_SIZE = 1024 * 1024;
    static constexpr std::size_t WRITE_BEHIND_PIECES = 4;
    // The most entries a listing may hold, and the values an answer's JSON
    // may: the answer's object, its two members, and four for each entry
    // (the entry, its name, its size and one to spare).
    static constexpr std::size_t MAX_LISTING_ENTRIES = 1'000'000;
    static constexpr JsonLimits ANSWER_JSON_LIMITS{.max_values = 3 + 4 * MAX_LISTING_ENTRIES};

    // Makes the connection a request goes over, in place of
    // connect_with_hole_punching: for feeding the client a server's bytes
    // without a server.
    using Connector = std::function<Socket()>;

    // How much of a file's frame has arrived: called with 0 once its length
    // is known, then after each part of it.
    using ReceiveProgress = std::function<void(std::uint64_t received, std::uint64_t length)>;

    // A local port of 0 draws one from LOCAL_PORT_MIN to LOCAL_PORT_MAX, and
    // another whenever the drawn one is held by some other socket.
    P2PClient(std::string host, int port, std::string password, bool use_password,
              std::uint16_t local_port = 0, PayloadMode mode = default_payload_mode(),
              Connector connector = {});

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool use_password() const { return use_password_; }
    const std::optional<std::string>& password_hash() const { return password_hash_; }
    // The port of the last request (or the next one, before any).
    std::uint16_t local_port() const { return local_port_.number(); }

    // From now on every wait of a request looks at the cancellation, and its
    // connection is closed the moment it is cancelled: the request then
    // fails at once. It must outlive the client.
    void set_cancellation(Cancellation* cancellation) { cancellation_ = cancellation; }
    void set_limits(const ClientLimits& limits) { limits_ = limits; }

    // A socket connected to the server whose 3-second time-out holds for
    // every later send and receive. A connection attempt runs alongside the
    // opening punches and ends them as soon as it connects; when it fails,
    // the numbered attempts follow the punches. Throws
    // ConnectionRefusedError after the last of them.
    Socket connect_with_hole_punching();

    // Sends one request and returns the still open connection with the
    // response; the connection is closed when anything fails, the answer's
    // limits passed included.
    std::pair<Socket, Json> connect_and_send(Json request);

    // The listing's entries; an error response throws kind Exception, and
    // more than MAX_LISTING_ENTRIES of them ValueError.
    Json get_file_list();

    // The file's bytes, unprotected.
    Bytes download_file(const std::string& filename);

    // Streams the file into its destination: the bytes go to a fresh file in
    // the destination's folder, made once the server has begun sending them,
    // and take the destination's name only once all of them arrived and
    // verified. On failure that file is removed and whatever had the name is
    // left as it was.
    void download_file_to(const std::string& filename, const Destination& destination,
                          const ReceiveProgress& progress = {});

  private:
    // One punch call from the local port, pausing as `pause` says, or as
    // pause_for() does.
    void punch(const PunchPause& pause);
    // Sleeps; throws once cancelled, at once.
    void pause_for(std::chrono::milliseconds wait) const;
    bool cancelled() const { return cancellation_ != nullptr && cancellation_->cancelled(); }
    void throw_if_cancelled() const;

    // Where the unprotected bytes go: begin() is told the frame's length
    // before the first of them; write() takes them in order, on a thread of
    // its own. In strong mode they are only vouched for once download()
    // returns.
    using PieceWriter = std::function<void(std::span<const std::uint8_t>)>;
    struct PayloadSink {
        std::function<void(std::uint64_t length)> begin;
        PieceWriter write;
        ReceiveProgress progress;
    };
    void download(const std::string& filename, const PayloadSink& sink);
    // Unprotects the payload as this client's password option and mode say.
    PayloadOpener payload_opener(std::uint64_t payload_size) const;
    void receive_payload(Socket& socket, const PayloadSink& sink);

    std::string host_;
    int port_;
    std::string password_;
    std::optional<std::string> password_hash_;
    bool use_password_;
    LocalPort local_port_;
    PayloadMode mode_;
    Connector connector_;
    Cancellation* cancellation_ = nullptr;
    ClientLimits limits_;
};

}  // namespace zok
