// tell: writes the configuration, from a JSON document or, when the body is
// not JSON, from one key=value assignment.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/detail/json_document.h"
#include "veltrine/detail/property_text.h"
#include "veltrine/detail/token_mask.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

// The store merges only documents whose root is an object.
bool parse_document(const std::string& body, tree& out) {
    auto first = std::find_if(body.begin(), body.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first == body.end() || *first != '{') return false;
    return detail::read_json_document(body, out);
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The body as it may appear in the log line: tokens masked, and cut.
std::string loggable(const std::string& body, bool is_document) {
    if (is_document) return log_value(detail::mask_document(body));
    auto eq = body.find('=');
    if (eq != std::string::npos) {
        const std::string key = trim(body.substr(0, eq));
        const std::string value = trim(body.substr(eq + 1));
        const std::string shown = detail::shown_value(key, value);
        if (shown == value) return log_value(body);
        return log_value(body.substr(0, eq + 1) + shown);
    }
    // Neither form writes anything, but a broken document may still hold a
    // token, and where its value ends cannot be told.
    std::string lower(body);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool may_hold = lower.find("token") != std::string::npos || body.find('\\') != std::string::npos;
    return may_hold ? std::string(detail::kSecretMask) : log_value(body);
}

std::string tell_handler(const std::string& body) {
    tree doc;
    const bool is_document = parse_document(body, doc);
    if (current_loglevel() > 3) LOG_INFO("tell: %s", loggable(body, is_document).c_str());
    try {
        PropertyStorage& store = default_properties();
        if (is_document) {
            std::istringstream in(body);
            // The document parsed, so a failed merge means a write or one of
            // its listeners failed.
            if (!store.merge(in)) throw handler_exception(400, "bad request");
        } else {
            store.update(body);
        }
    } catch (const handler_exception&) {
        throw;
    } catch (const std::exception&) {
        throw handler_exception(400, "bad request");
    }
    return std::string();
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(tell, tell_handler)

}  // namespace oru::veltrine
