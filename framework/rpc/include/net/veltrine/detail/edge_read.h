#pragma once

#include <cstddef>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

namespace oru::veltrine {

// A connection's socket: Asio's generic stream socket, which also lets
// EdgeRead reach the reactor's record of its descriptor.
class StreamSocket : public boost::asio::generic::stream_protocol::socket {
public:
    using Base = boost::asio::generic::stream_protocol::socket;
    using Base::Base;

private:
    friend class EdgeRead;
    auto& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

// Reads a socket through its loop's reactor the way an edge-triggered
// server does, asking the owner where the bytes go only when they are there
// (so a connection that waits holds no read buffer). A short read that the
// owner allows to count as drained leaves the socket to the reactor's next
// readiness edge: the next read waits for it instead of trying the socket
// first, which would find nothing once per request (Asio's own receive
// always tries first). The reactor's registration does not report a peer's
// close (EPOLLRDHUP), and a close that arrived with the last bytes makes no
// further edge: an owner allows it only where it learns of such a close by
// other means (HangupWatch). One read at a time.
class EdgeRead {
public:
    // What a read needs of its owner.
    class Owner {
    public:
        // Where the bytes go and how many fit; on the thread that reads,
        // while no other thread touches the owner's read state. `drained`:
        // a read shorter than `size` may count as draining the socket.
        virtual char* read_place(size_t& size, bool& drained) = 0;
        // The socket had nothing after all: `place` is not needed now.
        virtual void read_unused(char* place) = 0;
        // The read finished (eof as an error, like Asio's receive); on the
        // socket's loop thread, outside any strand.
        virtual void read_complete(const boost::system::error_code& ec, size_t n) = 0;
        // The loop went away with the read still pending.
        virtual void read_abandoned() = 0;

    protected:
        ~Owner() = default;
    };

    explicit EdgeRead(Owner& owner);
    ~EdgeRead();
    EdgeRead(const EdgeRead&) = delete;
    EdgeRead& operator=(const EdgeRead&) = delete;

    // Starts a read of `socket` (open, non-blocking). `continuation`: called
    // from a handler on the socket's own loop.
    void start(StreamSocket& socket, bool continuation);

private:
    struct Op;
    Op& op();
    // The reactor operation, kept in place: nothing to allocate per connection.
    // Its size with the Boost release the tree is built with; a release
    // whose operation is larger fails the build (edge_read.cpp).
    static constexpr size_t kOpSize = 80;
    alignas(16) unsigned char op_storage_[kOpSize];
};

}  // namespace oru::veltrine
