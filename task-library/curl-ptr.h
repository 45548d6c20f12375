#pragma once
// Owners for libcurl's easy handles and header lists, for the task library's modules that fetch.
#include <curl/curl.h>

#include <memory>

struct Curl_Deleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Curl_Ptr = std::unique_ptr<CURL, Curl_Deleter>;

struct Curl_Slist_Deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Curl_Slist_Ptr = std::unique_ptr<curl_slist, Curl_Slist_Deleter>;
