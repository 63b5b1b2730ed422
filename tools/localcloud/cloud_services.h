// The two services of the local cloud on their loopback servers (both plain http, or both TLS
// with the configured certificate): the object store's upload
// endpoint (POST "/", multipart form with token, key and file) and the device API's segment
// report (POST "/v1/device/segments", device-signed JSON). Each server also takes control
// commands at POST /__control. start() and stop() from the owner thread; the handlers run on
// connection threads and share only the activity log, the fault plans and the store (each safe).
#pragma once

#include <string>

#include "tools/localcloud/activity_log.h"
#include "tools/localcloud/cloud_config.h"
#include "tools/localcloud/fault_plan.h"
#include "tools/localcloud/http_server.h"
#include "tools/localcloud/object_store.h"

namespace localcloud {

inline constexpr const char* kReportPath = "/v1/device/segments";

class CloudServices {
  public:
    explicit CloudServices(CloudConfig config);

    // Creates the store, opens the records, applies the start-up faults and binds both ports.
    // Empty on success, else why not.
    std::string start();
    void stop();
    int upload_port() const { return upload_server_.port(); }
    int report_port() const { return report_server_.port(); }
    const CloudConfig& config() const { return config_; }

  private:
    HttpResponse handle_upload(const HttpRequest& request);
    HttpResponse handle_report(const HttpRequest& request);
    HttpResponse handle_control(const HttpRequest& request);
    void log_fault(const char* service, const HttpRequest& request, const Fault& fault);

    CloudConfig config_;
    ObjectStore store_;
    ActivityLog log_;
    FaultPlan upload_faults_;
    FaultPlan report_faults_;
    TlsContext tls_;  // loaded by start() when the config names a certificate
    HttpServer upload_server_;
    HttpServer report_server_;
};

}  // namespace localcloud
