// reload_action: the daemon's answer to SIGHUP. It tells the service manager a reload began,
// reloads the media kit's own file, judges configstorage.ini (service/settings_reload.h) and,
// when it is right, makes its settings the ones in force: the live snapshot the report
// threads, the disk guard and the registry refresh read, the upload cycle's per-file settings
// and the HTTP client's CA file and cap. It prints the decision's lines, records the outcome
// in the metrics and tells the manager it is ready again. Made by the start-up sequence on
// the main thread; run() only on the signal relay's thread, one reload at a time.
#pragma once

#include <string>

#include "settings/settings_table.h"

class service_notifier;
class upload_cycle;

class reload_action {
  public:
    // path is configstorage.ini; running the settings start-up applied (secrets included).
    // cycle and notifier outlive every run (the signal relay ends before the teardown).
    reload_action(std::string path, settings_values running, upload_cycle* cycle,
                  service_notifier* notifier);

    void run();

  private:
    const std::string path_;
    settings_values running_;  // the settings in force; the relay's thread only
    upload_cycle* const cycle_;
    service_notifier* const notifier_;
};
