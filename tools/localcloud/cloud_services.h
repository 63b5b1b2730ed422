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

class cloud_services {
  public:
    explicit cloud_services(cloud_config config);

    // Creates the store, opens the records, applies the start-up faults and binds both ports.
    // Empty on success, else why not.
    std::string start();
    void stop();
    int upload_port() const { return upload_server_.port(); }
    int report_port() const { return report_server_.port(); }
    const cloud_config& config() const { return config_; }

  private:
    http_response handle_upload(const http_request& request);
    http_response handle_report(const http_request& request);
    http_response handle_control(const http_request& request);
    void log_fault(const char* service, const http_request& request, const request_fault& fault);

    cloud_config config_;
    object_store store_;
    activity_log log_;
    fault_plan upload_faults_;
    fault_plan report_faults_;
    tls_context tls_;  // loaded by start() when the config names a certificate
    http_server upload_server_;
    http_server report_server_;
};

}  // namespace localcloud
