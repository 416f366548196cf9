// A small host that serves one endpoint through the class interface:
//   service_host ENDPOINT [--inject PATH] [--inject-token PATH TOKEN] [--async]
// The service's own handler answers "own:<body>", injected paths answer
// "inj:<body>"; with --async the own handler answers from another thread.
// Prints "READY <bind port>" once accepting and stops when stdin closes.
// Configuration comes from SERVICE_CONFIG, as for any host.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "veltrine/veltrine.h"

using namespace oru::veltrine;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ENDPOINT [--inject PATH] [--inject-token PATH TOKEN] [--async]\n", argv[0]);
        return 2;
    }
    Context ctx(2);
    int status = 0;
    try {
        std::unique_ptr<Service> srv(ctx.service(argv[1]));
        bool async = false;
        MsgHandler injected = [](const std::string& body) { return "inj:" + body; };
        for (int i = 2; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--inject") && i + 1 < argc) {
                srv->inject(argv[i + 1], injected);
                i += 1;
            } else if (!std::strcmp(argv[i], "--inject-token") && i + 2 < argc) {
                srv->inject(argv[i + 1], argv[i + 2], injected);
                i += 2;
            } else if (!std::strcmp(argv[i], "--async")) {
                async = true;
            }
        }
        srv->set_async(async);
        if (async) {
            srv->run(MsgHandler([](const std::string& body) {
                auto session = Session::current()->shared_from_this();
                std::thread([session, body] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    session->write("own:" + body);
                }).detach();
                return std::string();
            }));
        } else {
            srv->run(MsgHandler([](const std::string& body) { return "own:" + body; }));
        }
        std::printf("READY %d\n", srv->get_bind_port());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "service failed: %s\n", e.what());
        status = 1;
    }
    ctx.stop();
    return status;
}
