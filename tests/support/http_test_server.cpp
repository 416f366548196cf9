// A minimal server for end-to-end tests of the serving path: accepts on
// 127.0.0.1 and answers each request with its body ("echo:" + body). A body
// "status:NNN" raises a handler error with that status; "slow:MS" answers
// after MS milliseconds from another thread. Prints the bound port.
// With a second argument "queued" the requests go through a queued service
// (guarded by rpc.token when set) and a host thread gives the same answers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"

using namespace oru::veltrine;
namespace asio = boost::asio;

namespace {

std::string handle(const std::string& body) {
    if (body.rfind("status:", 0) == 0) throw handler_exception(std::atoi(body.c_str() + 7), "failed on request");
    if (body.rfind("slow:", 0) == 0) {
        auto session = Session::current()->shared_from_this();
        int ms = std::atoi(body.c_str() + 5);
        std::thread([session, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            session->write("late");
        }).detach();
        throw std::logic_error("async");
    }
    return "echo:" + body;
}

void accept_next(Context& ctx, asio::ip::tcp::acceptor& acceptor, size_t timeout) {
    auto socket = std::make_shared<SessionImpl::socket_type>(ctx.next_io());
    acceptor.async_accept(*socket, [&ctx, &acceptor, socket, timeout](const boost::system::error_code& ec) {
        if (!ec) {
            auto session = std::make_shared<SessionImpl>(socket, timeout, KeepAliveSettings{timeout, 1000});
            MsgHandler handler = [raw = session.get()](const std::string& body) -> std::string {
                try {
                    raw->set_async(false);
                    return handle(body);
                } catch (const std::logic_error&) {
                    raw->set_async(true);
                    return "";
                }
            };
            session->start(handler);
        }
        accept_next(ctx, acceptor, timeout);
    });
}

}  // namespace

int main(int argc, char** argv) {
    size_t timeout = static_cast<size_t>(default_properties().get_integer("rpc.keepalive", 5000));
    Context ctx(argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 2);
    if (argc > 2 && std::string(argv[2]) == "queued") {
        QueuedService* queued = ctx.queued_service("127.0.0.1:0");
        std::printf("%d\n", queued->service().get_bind_port());
        std::fflush(stdout);
        std::thread([queued] {
            for (;;) {
                std::string body = queued->read();
                if (body.rfind("status:", 0) == 0)
                    queued->error(std::atoi(body.c_str() + 7), "failed on request");
                else
                    queued->write("echo:" + body);
            }
        }).detach();
        ctx.run();
        return 0;
    }
    asio::ip::tcp::acceptor acceptor(ctx.first_io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    asio::post(ctx.first_io(), [&] { accept_next(ctx, acceptor, timeout); });
    ctx.run();
    return 0;
}
