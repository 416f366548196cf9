#pragma once

#include <exception>
#include <string>

#include "veltrine/export.h"

namespace oru::veltrine {

// Internal status codes; everything else a handler throws is an HTTP status.
enum ErrorCode {
    ERR_HANDLER_INVALID = 2000,  // a property listener asks to be removed
    ERR_EXCUTE_FAILED = 2001,
};

// The error carried to clients: a status code and a text.
class VELTRINE_API handler_exception : public std::exception {
public:
    handler_exception(int code, const std::string& msg) : code_(code), what_(msg) {}
    handler_exception(const handler_exception& other) = default;
    ~handler_exception() override = default;

    const char* what() const noexcept override { return what_.c_str(); }
    int code() const { return code_; }

private:
    int code_;
    std::string what_;
};

}  // namespace oru::veltrine
