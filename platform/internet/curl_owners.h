// Owners of what libcurl hands out, for the HTTP and FTP clients alike: each
// frees its object also when the code on the way out throws (an allocation
// that failed while copying from it). libcurl gives no object only for want
// of memory; the makers throw that, so no code goes on with a null handle and
// the call's guard reports ERROR_NOT_ENOUGH_MEMORY.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <new>
#include <string>

namespace molvane::internet {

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

// Header lines or commands, as libcurl's options take them.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

template <class Owner>
Owner Owned(typename Owner::pointer object)
{
    if (!object) throw std::bad_alloc();
    return Owner(object);
}

inline EasyPtr NewEasy() { return Owned<EasyPtr>(curl_easy_init()); }
inline MultiPtr NewMulti() { return Owned<MultiPtr>(curl_multi_init()); }
inline UrlPtr NewUrl() { return Owned<UrlPtr>(curl_url()); }

// libcurl keeps copies of the strings it is given (options, URL parts) and
// may have no memory for one: every call that hands one over goes through
// these, so that nothing goes on without what it was meant to carry (a
// method, a proxy, credentials, where a redirect points).
inline void Copied(CURLcode code)
{
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}
// Whether libcurl took or gave the URL part.
inline bool UrlOk(CURLUcode code)
{
    if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
    return code == CURLUE_OK;
}

// Adds a copy of `line` at the end of `list` (which may be empty); when it
// cannot, the list stays as it was.
inline void Append(ListPtr& list, const std::string& line)
{
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw std::bad_alloc();
    list.release();  // the same head when the list had one
    list.reset(head);
}

// A text libcurl gives out through a char** (curl_url_get).
struct CurlText {
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(text); }
    std::string str() const { return text ? text : ""; }

    char* text = nullptr;
};

}  // namespace molvane::internet
