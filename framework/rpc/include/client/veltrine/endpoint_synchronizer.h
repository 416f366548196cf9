#pragma once

#include <memory>
#include <string>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

// Keeps the endpoint list of one service fresh on a thread of its own and
// hands out one endpoint per call, chosen at random by weight. The list
// comes from the endpoint service through Resolver("endpoint:/" +
// service_name): a plain name is a namespace on the cache server,
// "host:port/ns" a namespace on that service. It is refreshed 100 ms after
// start() and then 3 s after the end of each refresh; a failed refresh
// keeps the list it had.
//
// get_endpoint() gives "addr:port/api/predict", the form a Channel's
// endpoint function returns, so a channel can ask it at every connect.
class VELTRINE_API EndpointSynchronizer : public DependencyContainer<EndpointSynchronizer>, public noncopyable {
public:
    EndpointSynchronizer(const std::string& service_name, const std::string& region);
    // Stops first when started.
    ~EndpointSynchronizer();

    // Starts the thread; a second start() while started does nothing.
    void start();
    // Waits for a refresh in progress, then ends the thread. Does nothing
    // when not started.
    void stop();

    // One endpoint by weight followed by "/api/predict". While the list is
    // empty it looks every 100 ms for up to 10 s; "" when that runs out or
    // when no endpoint has a weight above 0.
    std::string get_endpoint();
    bool has_endpoint();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oru::veltrine
