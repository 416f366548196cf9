/*
 * Finds the first IPv4 address of a named network interface and returns it as dotted text, or null
 * when the name is null, the listing fails or nothing matches.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "veltrine/logging.h"
#include "veltrine/tools.h"

extern "C" char* get_interface_address(const char* interface_name) {
    if (!interface_name) {
        LOG_WARN("get_interface_address called without an interface name");
        return nullptr;
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_ERROR("failed to call getifaddr");
        return nullptr;
    }
    char* result = nullptr;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) {
            LOG_WARN("got a null interface address");
            continue;
        }
        if (it->ifa_name && std::strcmp(it->ifa_name, interface_name) == 0 && it->ifa_addr->sa_family == AF_INET) {
            // The text sits in inet_ntoa's own static buffer: it survives freeifaddrs, must not be
            // freed, and is overwritten by later calls.
            result = inet_ntoa(reinterpret_cast<struct sockaddr_in*>(it->ifa_addr)->sin_addr);
            break;
        }
    }
    freeifaddrs(list);
    if (!result) LOG_INFO("cannot find interface %s of AF_INET", interface_name);
    return result;
}
