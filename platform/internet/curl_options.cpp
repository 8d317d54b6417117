// The libcurl options every transfer of the client carries (see
// curl_options.h).
#include "internet/curl_options.h"

#include "internet/curl_owners.h"
#include "internet/trace.h"

namespace molvane::internet {

void ApplyCommonOptions(CURL* easy, const Settings& settings)
{
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its name is still being resolved (cancelled, or
    // out of time) leaves the resolver's thread to finish alone, instead of
    // waiting out the name server's timeout.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    if (!settings.agent.empty()) Copied(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.agent.c_str()));
    InstallTrace(easy, settings.trace);
    // Debian's libcurl carries its own bundle path and ignores these in-process.
    if (!settings.caFile.empty()) {
        Copied(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str()));
        Copied(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings.caFile.c_str()));
    }
    if (!settings.caPath.empty()) {
        Copied(curl_easy_setopt(easy, CURLOPT_CAPATH, settings.caPath.c_str()));
        Copied(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.caPath.c_str()));
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL's own suites, in the order browsers offer them: AES-128-GCM
    // first, which a server that takes the client's order then uses, and
    // which costs both ends fewer rounds per byte than AES-256-GCM. The TLS
    // 1.2 list is the default set (security level included), reordered.
    Copied(curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS,
                            "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"));
    Copied(curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "ALL:!COMPLEMENTOFDEFAULT:!eNULL"));
    // The key exchange groups in OpenSSL's own default order, as browsers
    // offer them: X25519 first. The first group's key share goes with the
    // hello, and a system configuration that puts P-384 there costs every
    // handshake about 2 ms more CPU at each end. P-256, P-384 and P-521 stay
    // offered: a server that takes none but one of them asks for its share
    // (one round trip more), as it would of OpenSSL's default.
    Copied(curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521"));
}

}  // namespace molvane::internet
