// The CLOUD transport settings put into effect, and the start-up warning for endpoints that
// send in clear text off this machine. Plain http stays accepted there, so that nothing
// configured before https existed stops working; the warning makes the risk visible.
#include "service/cloud_transport.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>

#include "common/progress_line.h"
#include "devicecloud/ghttp_transport.h"
#include "devicecloud/ghttp_url.h"
#include "devicecloud/upload_rate_limit.h"
#include "settings/live_settings.h"
#include "settings/settings.h"
#include "status/metrics.h"

namespace {

bool is_loopback_host(const std::string& host) {
    if (strcasecmp(host.c_str(), "localhost") == 0)
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The metrics writer's look at the cap in force: a timetable's minute changes it without any
// event of its own.
void publish_upload_cap() {
    const upload_caps caps = ghttp_upload_caps_now();
    metrics_set_upload_cap(caps.under_way.kind == upload_cap_kind::rate
                               ? static_cast<uint64_t>(caps.under_way.kib_per_second)
                               : 0,
                           caps.new_uploads.kind == upload_cap_kind::pause);
}

void warn_if_clear_text(const char* key, const std::string& url) {
    ghttp_url_origin parts;
    // Only scheme, host and port are shown: nothing else of the URL reaches the output.
    if (is_clear_text_off_host(url) && ghttp_url_parts(url, &parts)) {
        progress_line(
            "warning: %s %s sends in clear text (http) to a host that is not loopback; use https\n",
            key, parts.endpoint().c_str());
    }
}

}  // namespace

bool is_clear_text_off_host(const std::string& url) {
    ghttp_url_origin parts;
    if (!ghttp_url_parts(url, &parts))
        return false;
    return parts.scheme == "http" && !is_loopback_host(parts.host);
}

void apply_cloud_transport() {
    ghttp_set_ca_file(g_ca_file);
    if (!g_upload_timetable_problem.empty()) {
        progress_line("warning: %s; uploads are not capped (segment-uploader --check explains)\n",
                      g_upload_timetable_problem.c_str());
    }
    ghttp_set_upload_transfers(g_transfers);
    ghttp_set_upload_timetable(g_upload_timetable);
    metrics_set_sampler(publish_upload_cap);
    warn_if_clear_text("UPLOAD_URL", g_upload_url);
    warn_if_clear_text("DEVICE_API_URL", g_device_api_url);
}

void apply_cloud_transport(const live_settings& values) {
    ghttp_set_ca_file(values.ca_file);
    // The shared cap's new timetable; an upload under way keeps the cap it met.
    ghttp_set_upload_timetable(values.upload_cap);
    warn_if_clear_text("UPLOAD_URL", values.upload_url);
    warn_if_clear_text("DEVICE_API_URL", values.device_api_url);
}
