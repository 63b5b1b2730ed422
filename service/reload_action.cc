// The SIGHUP reload, step by step; see reload_action.h. The new settings are published whole
// before READY=1, so `systemctl reload` returns once the next file would use them.
#include "service/reload_action.h"

#include <cstdlib>
#include <utility>

#include "common/progress_line.h"
#include "pipeline/upload_cycle.h"
#include "platform/mediakit/config.h"
#include "service/cloud_transport.h"
#include "service/service_notifier.h"
#include "service/settings_reload.h"
#include "settings/live_settings.h"
#include "status/metrics.h"

reload_action::reload_action(std::string path, settings_values running, upload_cycle* cycle,
                             service_notifier* notifier)
    : path_(std::move(path)), running_(std::move(running)), cycle_(cycle), notifier_(notifier) {}

void reload_action::run() {
    notifier_->reloading();
    // The media kit's own file, as before: written again when it was deleted.
    mediakit::loadIniConfig(nullptr);
    const reload_decision d = decide_reload(path_, std::getenv("CREDENTIALS_DIRECTORY"), running_);
    for (const std::string& line : d.lines) {
        progress_line("%s\n", line.c_str());
    }
    if (d.applied) {
        running_ = d.values;
        live_settings values = live_settings_of(running_);
        apply_cloud_transport(values);
        if (cycle_ != nullptr) {
            cycle_->set_settings(upload_settings_of(values));
        }
        publish_live_settings(std::move(values));
    }
    metrics_reload_done(!d.applied);
    notifier_->reloaded();
}
