/*
 * Supports the LAN discovery tests with a recorder for callbacks, plain UDP sends and receives,
 * and two system lookups: whether a UDP port is bound and how many threads this process has.
 * DiscoveryTest counts the threads before a test and compares again after it, so a discovery
 * thread that stays alive fails the test. Tests wait for the port to be bound before they send,
 * since a datagram to an unbound port is lost. Both lookups have a Windows form and one that reads
 * /proc.
 */
#include "discovery_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <vector>

// Winsock's header goes before the others that use its types.
#include <winsock2.h>

#include <iphlpapi.h>
#include <tlhelp32.h>
#endif

#include "base/failure.h"

namespace zok::test {

using namespace std::chrono_literals;

// Leaves the thread out, so that an expected peer can be written with an empty thread id.
bool HeardPeer::same_values(const HeardPeer& other) const {
    return ip == other.ip && port == other.port && external_ip == other.external_ip &&
           external_port == other.external_port;
}

void PrintTo(const HeardPeer& peer, std::ostream* out) {
    const auto optional_text = [](const auto& value) {
        std::ostringstream text;
        if (value) {
            text << *value;
        } else {
            text << "(absent)";
        }
        return text.str();
    };
    *out << "{" << peer.ip << ", " << peer.port << ", " << optional_text(peer.external_ip) << ", "
         << optional_text(peer.external_port) << "}";
}

PeerCallback PeerRecorder::callback() {
    // The callback shares ownership of the list, so a discovery thread may still call it after the
    // recorder itself is gone.
    return [shared = shared_](const std::string& peer_ip, int peer_port,
                              std::optional<std::string> external_ip,
                              std::optional<int> external_port) {
        std::lock_guard lock(shared->mutex);
        shared->peers.push_back({peer_ip, peer_port, std::move(external_ip), external_port,
                                 std::this_thread::get_id()});
    };
}

std::vector<HeardPeer> PeerRecorder::peers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->peers;
}

std::size_t PeerRecorder::count() const { return peers().size(); }

bool PeerRecorder::wait_for_port(int port, std::chrono::milliseconds limit) const {
    return wait_for(
        [&] {
            for (const HeardPeer& peer : peers()) {
                if (peer.port == port) return true;
            }
            return false;
        },
        limit);
}

UdpReceiver::UdpReceiver() : socket_(Socket::udp()) {
    socket_.bind({"127.0.0.1", 0});
    // Binding to port 0 lets the system choose a free port, which has to be read back.
    port_ = socket_.local_endpoint().port;
}

std::optional<Datagram> UdpReceiver::receive(std::chrono::milliseconds limit) {
    return socket_.receive_from_within(2048, limit);
}

void send_datagram(std::uint16_t port, std::string_view text, const std::string& from) {
    Socket sender = Socket::udp();
    sender.bind({from, 0});
    sender.send_to(as_bytes(text), "127.0.0.1", port);
}

#ifdef _WIN32
bool udp_port_bound(std::uint16_t port) {
    ULONG size = 0;
    std::vector<std::uint8_t> table;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The first call has no room and stores the needed size in size. The table may grow before the
    // next call, so this repeats until it fits.
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        table.resize(size);
        result = ::GetUdpTable(reinterpret_cast<MIB_UDPTABLE*>(table.data()), &size, FALSE);
    }
    if (result != NO_ERROR) return false;
    const auto* rows = reinterpret_cast<const MIB_UDPTABLE*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        // The port is stored in network byte order in the low 16 bits, hence the cast before
        // ntohs.
        if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port) return true;
    }
    return false;
}

int thread_count() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, whatever process id was passed, so
        // they are filtered here.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}
#else
bool udp_port_bound(std::uint16_t port) {
    char wanted[8];
    // The table gives ports as four upper-case hex digits: port 9999 is looked for as ":270F", the
    // end of an address such as "0100007F:270F".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local_address;
        fields >> slot >> local_address;
        if (local_address.ends_with(wanted)) return true;
    }
    return false;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the 8 characters of "Threads:"; stoi passes over the white space before the
        // number.
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

#endif

std::vector<std::string> lines_starting(const ConsoleCapture& console, std::string_view prefix) {
    std::vector<std::string> found;
    for (const std::string& line : console.lines()) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

void DiscoveryTest::SetUp() {
    // Sanitizers start a helper thread with the first thread a program makes;
    // make it exist before counting.
    std::thread([] {}).join();
    baseline_ = thread_count();
}

void DiscoveryTest::TearDown() {
    // After a failure the count says nothing more: under Wine, reporting a
    // failure starts a thread of Wine's own that stays.
    if (HasFailure()) return;
    EXPECT_TRUE(threads_settle_at(0)) << "a discovery thread outlived its run";
}

bool DiscoveryTest::threads_settle_at(int extra, std::chrono::milliseconds limit) const {
    // The count must match exactly, so a thread that ended too early fails this as well as one too
    // many.
    return wait_for([&] { return thread_count() == baseline_ + extra; }, limit);
}

void DiscoveryTest::wait_until_listening(std::uint16_t port) {
    ASSERT_TRUE(wait_for([port] { return udp_port_bound(port); }))
        << "nothing bound UDP port " << port;
}

}  // namespace zok::test
