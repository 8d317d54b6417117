// The one table from libcurl's results to the Internet client's error codes.
#pragma once

#include <curl/curl.h>

#include "platform/wininet.h"

namespace molvane::internet {

// The platform code for a failed transfer. `easy` (may be null) lets the
// mapping look at the socket's errno and the TLS verification result, so that
// a reset peer and the certificate failures get their own codes.
DWORD InternetErrorFromCurl(CURLcode code, CURL* easy);

// The platform code for a certificate that failed verification, from the
// verification result (X509_V_ERR_* as libcurl's CURLINFO_SSL_VERIFYRESULT
// reports it).
DWORD CertificateErrorFromVerifyResult(long verifyResult);

}  // namespace molvane::internet
