// HTTP to a provider's endpoints (libcurl), each request bounded in time. Blocking: call
// it on a worker, never on an event loop.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace postwick::oauth {

struct HttpAnswer {
    bool reached = false;  // false: no answer (refused, timed out, name unknown)
    std::string failure;   // why not, for a user
    long status = 0;
    std::string body;
    std::optional<std::time_t> date;  // the server's Date header
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A form POST. Installed programs' registrations put client_id (and a secret, where
// the provider gives one) in the form itself.
HttpAnswer postForm(const std::string& url, const FormFields& fields,
                    std::chrono::milliseconds timeout);

HttpAnswer getUrl(const std::string& url, std::chrono::milliseconds timeout);

// application/x-www-form-urlencoded, as a token endpoint takes it and a redirect
// carries it.
std::string formEncode(const FormFields& fields);
std::string urlDecode(std::string_view text);

}  // namespace postwick::oauth
