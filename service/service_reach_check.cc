// The --check lines about what the daemon talks to: the database (the refresh's own login
// options and its own channel query, so that what passes here is what the refresh will meet)
// and the two cloud endpoints (a TCP connection and, for https, a TLS handshake with the
// certificate verified against CA_FILE or the system's store, as uploads do; no request is
// sent). Main thread; every wait is bounded.
#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "common/c_handle.h"
#include "common/printable_text.h"
#include "devicecloud/clock_offset.h"
#include "devicecloud/ghttp_url.h"
#include "registry/device_refresh.h"
#include "registry/mysql_handles.h"
#include "service/config_check.h"
#include "service/host_utils.h"

namespace {

constexpr long kConnectTimeoutMs = 10000;

}  // namespace

void check_database(const settings_values& values, std::vector<check_line>* lines) {
    std::string host;
    std::string host_note;
    if (getIP(values.interface_name, host) == -1) {
        host = "127.0.0.1";
        host_note = " (interface " + values.interface_name +
                    " has no IPv4 address, so the daemon uses 127.0.0.1)";
    }
    const std::string what = "database " + values.mysql_dbname + " as " + values.mysql_username +
                             " at " + host + host_note;
    mysql_handle mysql(mysql_init(nullptr));
    if (!mysql) {
        lines->push_back({false, what + ": the client library cannot start (out of memory)"});
        return;
    }
    set_database_options(mysql.get());
    if (mysql_real_connect(mysql.get(), host.c_str(), values.mysql_username.c_str(),
                           values.mysql_passwd.c_str(), values.mysql_dbname.c_str(), 0, nullptr,
                           0) == nullptr) {
        lines->push_back(
            {false, what + ": cannot log in: " + printable_text(mysql_error(mysql.get())) +
                        "; check [MYSQL] USERNAME, PASSWD and DATABASE, "
                        "[DATAMATCH] NAME and that the server is running"});
        return;
    }
    if (mysql_query(mysql.get(), kChannelQuery) != 0) {
        lines->push_back({false, what + ": the pxq_channel query fails: " +
                                     printable_text(mysql_error(mysql.get())) +
                                     "; the user needs SELECT on pxq_channel with its six "
                                     "columns"});
        return;
    }
    mysql_result result(mysql_store_result(mysql.get()));
    if (!result) {
        lines->push_back({false, what + ": the pxq_channel query gives no result: " +
                                     printable_text(mysql_error(mysql.get()))});
        return;
    }
    unsigned long long channels = 0;
    unsigned long long with_stream = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (row[0] == nullptr || row[1] == nullptr)
            continue;  // no device key: the refresh does not take it either
        ++channels;
        if (row[5] != nullptr && row[5][0] != '\0')
            ++with_stream;
    }
    if (channels == 0) {
        lines->push_back({false, what + ": logged in, but pxq_channel holds no channel; "
                                        "nothing would be uploaded until the recorder's "
                                        "channels are in it"});
        return;
    }
    lines->push_back({true, what + ": ok, " + std::to_string(channels) + " channels in " +
                                "pxq_channel (" + std::to_string(with_stream) +
                                " with a sub-stream URL)"});
}

namespace {

// What both the connection check and the clock check ask of libcurl: no proxy, the check's
// time limits, and the same TLS rules as the uploads (verified peer and host name, TLS 1.2 at
// least).
void set_check_options(CURL* c, const std::string& ca_file) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2 * kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
}

size_t keep_date(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    if (strncasecmp(line.c_str(), "Date:", 5) == 0) {
        std::string value = line.substr(5);
        const size_t first = value.find_first_not_of(" \t");
        const size_t last = value.find_last_not_of(" \t\r\n");
        *static_cast<std::string*>(user) =
            first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
    return size * count;
}

// The peer's clock against this one's: one HEAD request of "/", whose answer's Date header
// tells the peer's time. Upload tokens live an hour: a clock further off than that makes the
// store refuse them until the daemon has learnt the store's time.
void check_clock(const char* key, const std::string& endpoint, const std::string& ca_file,
                 std::vector<check_line>* lines) {
    const std::string what = std::string("clock against ") + key + " " + endpoint;
    const c_handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
    if (!curl) {
        return;
    }
    CURL* c = curl.get();
    std::string date;
    curl_easy_setopt(c, CURLOPT_URL, (endpoint + "/").c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    set_check_options(c, ca_file);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_date);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &date);
    const auto began = std::chrono::system_clock::now();
    const CURLcode code = curl_easy_perform(c);
    const auto ended = std::chrono::system_clock::now();
    if (code != CURLE_OK || date.empty()) {
        lines->push_back({true, what + ": ok (the peer's answer carries no Date: offset unknown)"});
        return;
    }
    clock_offset_record(endpoint, date.c_str(), began, ended);
    const std::optional<clock_offset_estimate> e = clock_offset_of(endpoint);
    if (!e) {
        lines->push_back({true, what + ": ok (the peer's Date does not parse: offset unknown)"});
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%+.0f s (the peer's clock minus this one's, within %.1f s)",
                  e->offset_s, e->uncertainty_s);
    constexpr double kTokenLifetimeS = 3600;
    if (std::fabs(e->offset_s) - e->uncertainty_s > kTokenLifetimeS) {
        lines->push_back({false, what + ": " + text +
                                     ": more than an upload token's lifetime (3600 s); set this "
                                     "host's clock (a time server, systemd-timesyncd)"});
        return;
    }
    lines->push_back({true, what + ": ok (offset " + text + ")"});
}

void check_endpoint(const char* key, const std::string& url, const std::string& ca_file,
                    std::vector<check_line>* lines) {
    ghttp_url_origin parts;
    if (!ghttp_url_parts(url, &parts))
        return;  // a URL that does not parse has its line from the file check
    const std::string what = std::string(key) + " " + parts.endpoint();
    const c_handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
    if (!curl) {
        lines->push_back({false, what + ": the HTTP library cannot start"});
        return;
    }
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // Only the connection and, for https, the TLS handshake: no request goes out.
    curl_easy_setopt(c, CURLOPT_URL, (parts.endpoint() + "/").c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    set_check_options(c, ca_file);
    const CURLcode code = curl_easy_perform(c);
    const bool tls = parts.scheme == "https";
    if (code == CURLE_OK) {
        lines->push_back(
            {true, what + (tls ? ": ok (connected, certificate verified)" : ": ok (connected)")});
        check_clock(key, parts.endpoint(), ca_file, lines);
        return;
    }
    const std::string reason = printable_text(error[0] != '\0' ? error : curl_easy_strerror(code));
    const bool tls_refused = code == CURLE_PEER_FAILED_VERIFICATION ||
                             code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE;
    const std::string fix =
        tls_refused ? "; the certificate must chain to the system's CA store or to [CLOUD] "
                      "CA_FILE and name the URL's host"
                    : "; check the URL, that the service runs and that this host may reach it";
    lines->push_back(
        {false, what + (tls_refused ? ": TLS handshake not verified: " : ": no connection: ") +
                    reason + fix});
}

}  // namespace

void check_endpoints(const settings_values& values, std::vector<check_line>* lines) {
    check_endpoint("UPLOAD_URL", values.upload_url, values.ca_file, lines);
    check_endpoint("DEVICE_API_URL", values.device_api_url, values.ca_file, lines);
}
