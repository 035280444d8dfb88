#include "http_request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/system_trust.h"

namespace postwick::oauth {

namespace {

void startCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The authorities the system trusts, as the relay's own TLS to servers has them: where
// OpenSSL knows no folder of them (Windows), libcurl would otherwise trust none.
CURLcode onTlsContext(CURL*, void* context, void*) {
    platform::trustSystemAuthorities(static_cast<SSL_CTX*>(context));
    return CURLE_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* answer) {
    static_cast<HttpAnswer*>(answer)->body.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* answer) {
    const std::string_view line(data, size * count);
    if (line.size() > 5 && (line.starts_with("Date:") || line.starts_with("date:"))) {
        const std::string value(line.substr(5));
        const auto when = curl_getdate(value.c_str(), nullptr);
        if (when != -1) static_cast<HttpAnswer*>(answer)->date = when;
    }
    return size * count;
}

HttpAnswer perform(const std::string& url, const std::string* form,
                   std::chrono::milliseconds timeout) {
    startCurl();
    HttpAnswer answer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        answer.failure = "libcurl could not start";
        return answer;
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    // Tokens go to the provider's own address and nowhere a redirect points.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    if (form) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    const CURLcode result = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        answer.failure = error[0] ? error : curl_easy_strerror(result);
        answer.body.clear();
        return answer;
    }
    answer.reached = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace

std::string formEncode(const FormFields& fields) {
    startCurl();
    std::string text;
    for (const auto& [name, value] : fields) {
        if (!text.empty()) text += '&';
        char* n = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
        char* v = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
        text += std::string(n) + "=" + v;
        curl_free(n);
        curl_free(v);
    }
    return text;
}

std::string urlDecode(std::string_view text) {
    startCurl();
    std::string plus(text);
    for (auto& c : plus)
        if (c == '+') c = ' ';
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length);
    std::string result(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return result;
}

HttpAnswer postForm(const std::string& url, const FormFields& fields,
                    std::chrono::milliseconds timeout) {
    const auto form = formEncode(fields);
    return perform(url, &form, timeout);
}

HttpAnswer getUrl(const std::string& url, std::chrono::milliseconds timeout) {
    return perform(url, nullptr, timeout);
}

}  // namespace postwick::oauth
