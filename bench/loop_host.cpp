// The echo host without the queue, for benchmarks: 4 event loops whose
// service answers every request itself with its body, on the loop that read
// it. Beside examples/echo_host it separates the loop path's cost from the
// hand-over to host threads.
//   loop_host [ENDPOINT]     (default 127.0.0.1:8000; port 0 draws a free one)
// Prints "listening on HOST:PORT" once accepting and runs until it is killed.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "veltrine/veltrine.h"

using namespace oru::veltrine;

int main(int argc, char** argv) {
    const std::string endpoint = argc > 1 ? argv[1] : "127.0.0.1:8000";
    Context ctx(4);
    std::unique_ptr<Service> srv(ctx.service(endpoint));
    srv->run(MsgHandler([](const std::string& body) { return body; }));
    const std::string host = endpoint.substr(0, endpoint.rfind(':'));
    std::printf("listening on %s:%d\n", host.c_str(), srv->get_bind_port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
