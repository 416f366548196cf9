#include "veltrine/detail/edge_read.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

// The reactor path relies on the reactor interface of the Boost release the
// tree is built with (Debian 12); other releases read through Asio's receive.
#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VELTRINE_EDGE_READ 1
#else
#define VELTRINE_EDGE_READ 0
#endif

namespace oru::veltrine {

namespace asio_detail = boost::asio::detail;

struct EdgeRead::Op : asio_detail::reactor_op {
    explicit Op(Owner& o) : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete), owner(o) {}

    static status perform(reactor_op* base) {
        Op* op = static_cast<Op*>(base);
        size_t size = 0;
        bool drained = false;
        char* place = op->owner.read_place(size, drained);
        for (;;) {
            const ssize_t n = ::recv(op->fd, place, size, 0);
            if (n > 0) {
                op->ec_ = boost::system::error_code();
                op->bytes_transferred_ = static_cast<size_t>(n);
                // Less than there was room for: drained until the next edge.
                return drained && static_cast<size_t>(n) < size ? done_and_exhausted : done;
            }
            if (n == 0) {
                op->ec_ = boost::asio::error::eof;
                op->bytes_transferred_ = 0;
                return done_and_exhausted;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                op->owner.read_unused(place);
                return not_done;
            }
            op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
            op->bytes_transferred_ = 0;
            return done;
        }
    }

    static void complete(void* owner_ctx, asio_detail::operation* base, const boost::system::error_code&, size_t) {
        Op* op = static_cast<Op*>(base);
        Owner& o = op->owner;
        // Nothing touches the op after the owner was told: it may be gone.
        if (!owner_ctx) {
            o.read_abandoned();
            return;
        }
        o.read_complete(op->ec_, op->bytes_transferred_);
    }

    Owner& owner;
    int fd = -1;
#if VELTRINE_EDGE_READ
    asio_detail::reactor* reactor = nullptr;  // the socket's loop's, found once
#endif
};

EdgeRead::EdgeRead(Owner& owner) {
    static_assert(sizeof(Op) <= kOpSize && alignof(Op) <= 16, "the op does not fit its storage");
    new (op_storage_) Op(owner);
}

EdgeRead::~EdgeRead() { op().~Op(); }

EdgeRead::Op& EdgeRead::op() { return *std::launder(reinterpret_cast<Op*>(op_storage_)); }

void EdgeRead::start(StreamSocket& socket, bool continuation) {
    Op& op = this->op();
    op.ec_ = boost::system::error_code();
    op.bytes_transferred_ = 0;
    op.fd = socket.native_handle();
#if VELTRINE_EDGE_READ
    if (socket.non_blocking()) {
        if (!op.reactor) op.reactor = &boost::asio::use_service<asio_detail::reactor>(socket.get_executor().context());
        op.reactor->start_op(asio_detail::reactor::read_op, op.fd, socket.reactor_data(), &op, continuation, true);
        return;
    }
#endif
    (void)continuation;
    // Tells the owner when the handler is dropped without having run.
    struct Pending {
        Owner* owner;
        explicit Pending(Owner* o) : owner(o) {}
        Pending(Pending&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
        ~Pending() {
            if (owner) owner->read_abandoned();
        }
    };
    size_t size = 0;
    bool drained = false;
    char* place = op.owner.read_place(size, drained);
    socket.async_read_some(boost::asio::buffer(place, size),
                           [pending = Pending(&op.owner)](const boost::system::error_code& ec, size_t n) mutable {
                               std::exchange(pending.owner, nullptr)->read_complete(ec, n);
                           });
}

}  // namespace oru::veltrine
