#pragma once
// libcurl and libmrss opened on first use. This module defines the curl_* and mrss_* functions
// the task library and taskcgi call and forwards each to the real library, opened (RTLD_LOCAL)
// the first time any of its functions is called: an action that does not fetch loads neither
// (libmrss alone brings libnxml, a second libcurl and its TLS stack). When a library cannot be
// opened, each function gives its own failure value (NULL, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR, MRSS_ERR_POSIX with errno ELIBACC), which its callers already report.
//
// The definitions are hidden: a shared library built with this module keeps them to itself, so a
// program that also links libcurl still calls the real one from its own code. Include the
// libraries' own headers to call them: the interface is theirs.
#include <curl/curl.h>
#include <mrss.h>
