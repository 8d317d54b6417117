// Owners of what libcurl hands out, for the HTTP and FTP clients alike: each
// frees its object also when the code on the way out throws (an allocation
// that failed while copying from it).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace mvnet {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A text libcurl gives out through a char** (curl_url_get).
struct CurlText {
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(text); }
    std::string str() const { return text ? text : ""; }

    char* text = nullptr;
};

}  // namespace mvnet
