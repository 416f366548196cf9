// The registry helper: carries every value of rpc.port to the cluster's
// registry controller (gateway "zorvex") and keeps rpc.ready in step.

#include "veltrine/detail/zorvex_helper.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "veltrine/core.h"
#include "veltrine/helper.h"
#include "veltrine/http_client.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"
#include "veltrine/tools.h"

namespace oru::veltrine {

namespace {

// The ports the controller takes in zorvex mode.
constexpr long kLowestPort = 50000;
constexpr long kHighestPort = 59999;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string query_encode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

long port_number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

ControllerCalls default_controller_calls() {
    ControllerCalls calls;
    calls.post = simple_http_post;
    return calls;
}

ZorvexHelperImpl::ZorvexHelperImpl(ControllerCalls calls) : calls_(std::move(calls)), link_(std::make_shared<Link>()) {
    link_->helper = this;
    try {
        listen();
        // Started only now: a port standing before the helper came up is
        // carried out with every other key already taken over.
        request_thread_ = std::thread([this] { run(); });
    } catch (...) {
        PropertyStorage::Lock lock(default_properties());
        link_->helper = nullptr;
        throw;
    }
}

ZorvexHelperImpl::~ZorvexHelperImpl() {
    {
        // Listeners run under the store's lock: none is inside the helper
        // once this is done, and later ones ask the store to drop them.
        PropertyStorage::Lock lock(default_properties());
        link_->helper = nullptr;
    }
    {
        MutexLock guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (request_thread_.joinable()) request_thread_.join();
    LOG_INFO("stop zorvex helper");
}

void ZorvexHelperImpl::listen() {
    using Setter = void (ZorvexHelperImpl::*)(std::string);
    const std::pair<const char*, Setter> keys[] = {
        {"network.gateway", &ZorvexHelperImpl::set_gateway_type},
        {"network.zorvex_controller", &ZorvexHelperImpl::set_controller_addr},
        {"network.zorvex_controller_port", &ZorvexHelperImpl::set_controller_port},
        {"rpc.port", &ZorvexHelperImpl::start_updating_endpoint},
        {"model.model_name", &ZorvexHelperImpl::set_service_name},
    };
    PropertyStorage& store = default_properties();
    for (const auto& [key, setter] : keys) {
        store.listen<std::string>(
            key,
            [link = link_, setter = setter](std::string value) {
                PropertyStorage::Lock lock(default_properties());  // held already, by the store
                ZorvexHelperImpl* helper = link->helper;
                if (!helper) throw handler_exception(ERR_HANDLER_INVALID, "zorvex helper is gone");
                (helper->*setter)(std::move(value));
            },
            LEVEL_EDGE);
    }
}

void ZorvexHelperImpl::set_gateway_type(std::string value) {
    MutexLock guard(mutex_);
    fields_.gateway_type = std::move(value);
}

void ZorvexHelperImpl::set_controller_addr(std::string value) {
    MutexLock guard(mutex_);
    fields_.controller_addr = std::move(value);
}

void ZorvexHelperImpl::set_controller_port(std::string value) {
    MutexLock guard(mutex_);
    fields_.controller_port = std::move(value);
}

void ZorvexHelperImpl::set_service_name(std::string value) {
    MutexLock guard(mutex_);
    fields_.service_name = std::move(value);
}

void ZorvexHelperImpl::start_updating_endpoint(std::string port) {
    LOG_INFO("updating rpc port to %s", log_value(port).c_str());
    {
        MutexLock guard(mutex_);
        pending_.push_back(std::move(port));
    }
    wake_.notify_all();
}

ZorvexHelperImpl::Fields ZorvexHelperImpl::fields() {
    MutexLock guard(mutex_);
    return fields_;
}

void ZorvexHelperImpl::run() {
    for (;;) {
        std::string port;
        {
            UniqueLock lock(mutex_);
            while (!superseded_locked()) lock.wait(wake_);
            if (stopping_) return;
            port = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            update_endpoint(port);
        } catch (const std::exception& e) {
            LOG_ERROR("zorvex helper failed to update port %s: %s", log_value(port).c_str(),
                      log_value(e.what()).c_str());
        } catch (...) {
            LOG_ERROR("zorvex helper failed to update port %s: %s", log_value(port).c_str(), "unknown exception");
        }
    }
}

void ZorvexHelperImpl::update_endpoint(const std::string& port) {
    const long number = port_number(port);
    PropertyStorage& store = default_properties();
    if (fields().gateway_type != "zorvex") {
        store.put<int>("rpc.ready", number >= 1 ? 1 : 0);
        return;
    }
    if (number < 1) {
        LOG_INFO("unregister if current port is already registered");
        // A Unix-domain service writes the empty text: nothing to withdraw.
        if (port.empty()) return;
        if (!call_controller(false, number)) return;
        LOG_INFO("rpc switches to offline");
        store.put<int>("rpc.ready", 0);
        return;
    }
    if (number < kLowestPort || number > kHighestPort) {
        LOG_ERROR("port %ld is not valid in zorvex mode", number);
        return;
    }
    if (!call_controller(true, number)) return;
    LOG_INFO("port %s is registered to zorvex", std::to_string(number).c_str());
    store.put<int>("rpc.ready", 1);
}

bool ZorvexHelperImpl::call_controller(bool registering, long port) {
    const std::string port_text = std::to_string(port);
    for (;;) {
        const Fields f = fields();
        std::string path = registering ? "/zorvex/endpoint" : "/zorvex/delete/endpoint";
        path += "?podName=" + query_encode(env_text("POD_NAME"));
        path += "&namespace=" + query_encode(env_text("NAMESPACE"));
        path += "&port=" + port_text;
        path += "&serviceName=" + query_encode(f.service_name);
        // The lines of an attempt that fails as the one before it are
        // written only as the retry log lets them.
        RetryLog::Attempt attempt(retry_log_);
        if (registering) {
            if (const char* eni = std::getenv("ENI_NAME")) {
                const char* address = get_interface_address(eni);
                if (!address) {
                    LOG_ERROR("ENI %s is not found or without valid ip, retry 30 seconds later",
                              log_value(eni).c_str());
                    attempt.finish(true);
                    if (gives_way(port_text, calls_.interface_pause)) return false;
                    continue;
                }
                path += "&ip=" + query_encode(address);
            }
            LOG_INFO("call Zorvex controller api to register this pod and bind port. API: %s:%s%s",
                     log_value(f.controller_addr).c_str(), log_value(f.controller_port).c_str(),
                     log_value(path).c_str());
        } else {
            LOG_INFO("call Zorvex controller api to unregister port. API: %s:%s%s",
                     log_value(f.controller_addr).c_str(), log_value(f.controller_port).c_str(),
                     log_value(path).c_str());
        }
        const int status = calls_.post(f.controller_addr, f.controller_port, path, "");
        if (status == 200) {
            attempt.finish(false);
            return true;
        }
        if (status == -1)
            LOG_ERROR("failed to make zorvex controller http api call.");
        else
            LOG_ERROR("zorvex controller http api call return failure code %d", status);
        const bool written = attempt.finish(true);
        if (gives_way(port_text, std::chrono::milliseconds(0))) return false;
        if (written) LOG_INFO("retry connecting to zorvex controller in 0.5 second");
        if (gives_way(port_text, calls_.retry_pause)) return false;
    }
}

bool ZorvexHelperImpl::gives_way(const std::string& port, std::chrono::milliseconds wait) {
    {
        UniqueLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!superseded_locked())
            if (lock.wait_until(wake_, until) == std::cv_status::timeout) break;
        if (!superseded_locked()) return false;
    }
    LOG_INFO("zorvex update of port %s given up: a newer port value or the helper's stop came first",
             log_value(port).c_str());
    return true;
}

Unit ZorvexHelper() {
    auto impl = std::make_shared<ZorvexHelperImpl>();
    return [impl] {};
}

VELTRINE_REGISTER_HELPER(ZorvexHelper)

}  // namespace oru::veltrine
