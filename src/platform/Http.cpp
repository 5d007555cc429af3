#include "platform/Http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace dudodozo::platform::http {
namespace {

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    Bytes body;
    std::size_t limit = 0;
    bool overflowed = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    const std::size_t length = size * count;
    if (sink->body.size() + length > sink->limit) {
        sink->overflowed = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.insert(sink->body.end(), data, data + length);
    return length;
}

bool hasHttpScheme(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::expected<Response, Failure> perform(const Request& request) {
    using Kind = Failure::Kind;
    if (!hasHttpScheme(request.url))
        return std::unexpected(
            Failure{Kind::invalidRequest, "not an http address: " + request.url});
    initialiseOnce();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(Failure{Kind::invalidRequest, "libcurl could not start"});

    Sink sink;
    sink.limit = request.maximumBodyBytes;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto lines = request.headers;
    // No "Expect: 100-continue" round trip before a POST body.
    if (request.method == Request::Method::post) lines.emplace_back("Expect", "");
    for (const auto& [name, value] : lines) {
        curl_slist* grown = curl_slist_append(
            headers.get(), (value.empty() ? name + ":" : name + ": " + value).c_str());
        if (grown == nullptr)
            return std::unexpected(Failure{Kind::invalidRequest, "header could not be added"});
        headers.release();
        headers.reset(grown);
    }

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.maximumBodyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Request::Method::post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        Kind kind = Kind::transport;
        if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED)
            kind = Kind::tooLarge;
        else if (code == CURLE_COULDNT_CONNECT)
            kind = Kind::connectionRefused;
        else if (code == CURLE_OPERATION_TIMEDOUT)
            kind = Kind::timedOut;
        else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
            kind = Kind::invalidRequest;
        return std::unexpected(Failure{kind, curl_easy_strerror(code)});
    }
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.url = effective;
    response.body = std::move(sink.body);
    return response;
}

}  // namespace dudodozo::platform::http
