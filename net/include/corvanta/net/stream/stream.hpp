// The byte stream under every WebSocket of the server and of the management client.
//
// A connection's socket is shared: the reading stream and the writing stream each hold it (one
// descriptor, closed when its last holder lets go) and write through one shared, locked handle, so
// whole buffers of the two never interleave. Server connections also carry read accounting: every byte read
// counts against the connection, its address and the whole server until it has been taken as a complete
// message. Past the address's budget a read fails; past the server's budget the biggest other reader is shed
// (its socket shut down) until the server is back within budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/net/address/counter.hpp"
#include "corvanta/net/stream/socket.hpp"

namespace corvanta::net {

inline constexpr std::string_view kBusyReading =
    "the server is busy reading from others: try again in a moment";

struct IoError {
    enum class Kind {
        TimedOut,     // the stream's deadline passed
        WouldBlock,   // the socket's receive or send time-out fired
        Interrupted,  // a signal interrupted the call
        Busy,         // refused by the read budgets (or this connection was shed)
        Other,        // any other system error; `code` is its errno (0 when none)
    };
    Kind kind = Kind::Other;
    int code = 0;
    std::string detail;  // for Other without an errno

    static IoError from_errno(int e);
    static IoError other(std::string text) { return IoError{Kind::Other, 0, std::move(text)}; }
    std::string fmt() const;
    // A time-out of any kind, or an interrupted call: a read may be tried again.
    bool is_timeout() const { return kind == Kind::TimedOut || kind == Kind::WouldBlock; }
};

template <class T>
using IoResult = Result<T, IoError>;

// What the WebSocket layer reads from and writes to.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Up to out.size() bytes; 0 at the end of the stream.
    virtual IoResult<std::size_t> read(std::span<uint8_t> out) = 0;
    // The whole buffer, or an error.
    virtual IoResult<void> write(ByteSpan bytes) = 0;
};

// A TLS client session over a stream's descriptor (set by the management client for secure
// addresses; never by the server). Reads and writes take its own lock.
class TlsSession {
  public:
    virtual ~TlsSession() = default;
    virtual IoResult<std::size_t> read(int fd, std::span<uint8_t> out) = 0;
    virtual IoResult<void> write(int fd, ByteSpan bytes) = 0;
    std::mutex lock;
};

// The write handle shared by the two streams of one connection.
class SharedSocket {
  public:
    explicit SharedSocket(Socket s) : socket_(std::move(s)) {}
    // Sends the whole buffer under the lock (or through the TLS session, under this lock and then the
    // session's).
    IoResult<void> write_all(ByteSpan bytes, TlsSession* tls);

    int fd() const { return socket_.fd(); }

  private:
    IoResult<void> send_all(const uint8_t* data, std::size_t size);

    std::mutex mutex_;
    Socket socket_;
};

class ReadRegistry;

// The read accounting of one server connection; dropping it gives back its unconsumed bytes and takes
// the connection out of the registry.
class ReadAccount {
  public:
    ReadAccount(SharedCounter connection, std::shared_ptr<std::atomic<bool>> shed, SharedCounter address,
                SharedCounter server, std::shared_ptr<ReadRegistry> registry, uint64_t id,
                uint64_t address_budget, uint64_t server_budget)
        : connection_(std::move(connection)),
          shed_(std::move(shed)),
          address_(std::move(address)),
          server_(std::move(server)),
          registry_(std::move(registry)),
          id_(id),
          address_budget_(address_budget),
          server_budget_(server_budget) {}
    ReadAccount(ReadAccount&&) noexcept = default;
    ReadAccount& operator=(ReadAccount&&) = delete;
    ReadAccount(const ReadAccount&) = delete;
    ~ReadAccount();

    // Counts `k` bytes just read; the busy error when a budget refuses them.
    IoResult<void> charge(uint64_t k);
    // The connection's bytes have been taken as a whole message: its count goes back to 0 and off the
    // address and server counts.
    void consumed();

    const SharedCounter& connection() const { return connection_; }
    bool shed() const { return shed_->load(); }
    uint64_t id() const { return id_; }

  private:
    SharedCounter connection_;
    std::shared_ptr<std::atomic<bool>> shed_;
    SharedCounter address_;
    SharedCounter server_;
    std::shared_ptr<ReadRegistry> registry_;
    uint64_t id_;
    uint64_t address_budget_;
    uint64_t server_budget_;
};

// The connections that are reading, by connection id; the shedding looks for the biggest reader here.
class ReadRegistry {
  public:
    static std::shared_ptr<ReadRegistry> create() { return std::make_shared<ReadRegistry>(); }
    std::size_t size() const;

  private:
    friend class ReadAccount;
    friend ReadAccount open_stream(uint64_t, int, std::shared_ptr<ReadRegistry>, SharedCounter, SharedCounter,
                                   uint64_t, uint64_t);
    friend ReadAccount open_stream(uint64_t, Socket, std::shared_ptr<ReadRegistry>, SharedCounter,
                                   SharedCounter, uint64_t, uint64_t);
    struct Entry {
        SharedCounter connection;
        SharedCounter address;
        std::shared_ptr<std::atomic<bool>> shed;
        Socket socket;
    };
    // Sheds the biggest unshed reader other than `self`; false when there is none to shed.
    bool shed_one(uint64_t self, const SharedCounter& server);
    mutable std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
};

class NetStream : public ByteStream {
  public:
    NetStream(Socket socket, std::shared_ptr<SharedSocket> write, std::shared_ptr<TlsSession> tls)
        : write_(std::move(write)), tls_(std::move(tls)), socket_(std::move(socket)) {}
    NetStream(NetStream&&) noexcept = default;

    // When set, reads give up at the deadline and a receive time-out before it is retried.
    void set_deadline(std::optional<clock::Instant> deadline) { deadline_ = deadline; }
    std::optional<clock::Instant> deadline() const { return deadline_; }
    void set_account(ReadAccount account) { account_.emplace(std::move(account)); }
    ReadAccount* account() { return account_ ? &*account_ : nullptr; }
    // When set, a read never waits: with nothing to read it fails with WouldBlock (without a deadline).
    void set_nonblocking_reads(bool on) { nonblocking_ = on; }
    bool nonblocking_reads() const { return nonblocking_; }
    // For an event loop told of new bytes by edges: a read that came back short found the socket empty,
    // so until the loop calls readable() (a new edge) reads fail with WouldBlock without asking it.
    void readable() { drained_ = false; }
    // The peer has ended its side (or reset): no edge comes after the one that said so, so from now on
    // every read asks the socket, which gives what is left and then the end of the stream.
    void peer_ended() {
        ended_ = true;
        drained_ = false;
    }

    IoResult<std::size_t> read(std::span<uint8_t> out) override;
    IoResult<void> write(ByteSpan bytes) override;
    int fd() const { return socket_.fd(); }

  private:
    std::optional<clock::Instant> deadline_;
    std::shared_ptr<SharedSocket> write_;
    std::shared_ptr<TlsSession> tls_;
    std::optional<ReadAccount> account_;
    Socket socket_;
    bool nonblocking_ = false;
    bool drained_ = false;
    bool ended_ = false;
};

struct DupStreams {
    NetStream reader;
    NetStream writer;
    Socket socket;
};

// Three more holders of the socket (shared, not duplicated): the shared write handle, the reading
// stream's and the writing stream's. Takes the socket over and gives it back beside the streams; on
// failure closes everything.
IoResult<DupStreams> dup_socket(Socket socket, std::shared_ptr<TlsSession> tls = {});

// Registers a server connection for read accounting (without a duplicate of the socket it can't be
// shed, but it is still accounted).
ReadAccount open_stream(uint64_t id, int fd, std::shared_ptr<ReadRegistry> registry, SharedCounter address,
                        SharedCounter server, uint64_t address_budget, uint64_t server_budget);
// The same with a holder of the socket (`Socket::share`) instead of a duplicate descriptor.
ReadAccount open_stream(uint64_t id, Socket socket, std::shared_ptr<ReadRegistry> registry,
                        SharedCounter address, SharedCounter server, uint64_t address_budget,
                        uint64_t server_budget);

// Sets the socket's receive (or send) time-out; zero is refused, as the system would read it as none.
IoResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout);
IoResult<void> set_send_timeout(int fd, std::chrono::microseconds timeout);

}  // namespace corvanta::net
