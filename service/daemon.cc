// The daemon's start-up sequence, its wait for SIGINT, and its teardown. run_daemon() runs on
// the main thread; the timer tasks run on poller threads, the metrics file's writes on the
// metrics writer's own thread and the signal actions on the SignalRelay's thread.
#include "service/daemon.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/upload_cycle.h"
#include "pipeline/upload_stop.h"
#include "platform/mediakit/config.h"
#include "platform/toolkit/async_log_writer.h"
#include "platform/toolkit/event_poller_pool.h"
#include "platform/toolkit/log_channel.h"
#include "platform/toolkit/logger.h"
#include "platform/toolkit/semaphore.h"
#include "platform/toolkit/timer.h"
#include "registry/device_refresh.h"
#include "service/build_version.h"
#include "service/cloud_transport.h"
#include "service/host_utils.h"
#include "service/settings.h"
#include "service/settings_table.h"
#include "service/signal_relay.h"
#include "service/startup_signals.h"
#include "status/metrics_file.h"
#include "status/metrics_writer.h"

// The two repeating timers; made once at start-up and released at teardown.
static std::shared_ptr<toolkit::Timer> updateDeviceInfoTimer;
static std::shared_ptr<toolkit::Timer> uploadTsTimer;
// Rewrites the metrics file once a second on a thread of its own, so that the file can hold
// up neither the timers' pollers nor the stop; only when STATUS METRICS_FILE is set.
static std::unique_ptr<metrics_writer> metricsWriter;

namespace {

constexpr float kRefreshIntervalSec = 10.0f;
constexpr float kUploadIntervalSec = 0.5f;
constexpr auto kMetricsInterval = std::chrono::seconds(1);
constexpr auto kStopPause = std::chrono::seconds(2);

void setup_logging() {
    toolkit::Logger& logger = toolkit::Logger::Instance();
    logger.add(std::make_shared<toolkit::ConsoleChannel>());
    logger.add(std::make_shared<toolkit::FileChannel>());
    logger.setWriter(std::make_shared<toolkit::AsyncLogWriter>());
}

// Stops everything start-up began, in an order where nothing still running uses what has
// gone: timers first (a running task finishes), then the pollers, the logger last.
void teardown() {
    // A pass under way ends after its current file rather than draining the directory.
    stop_upload_passes();
    uploadTsTimer.reset();
    updateDeviceInfoTimer.reset();
    metricsWriter.reset();
    toolkit::EventPollerPool::Instance().shutdown();
    toolkit::Logger::Instance().setWriter(nullptr);
    toolkit::Logger::Instance().flush();
    fflush(stdout);
}

}  // namespace

int run_daemon() {
    hold_startup_signals();
    // Line-buffered even under a pipe or a service manager, so progress shows at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (isSingleProcess()) {
        printf("process is running in another place\n");
        fflush(stdout);
        return 0;
    }

    char exe_dir[1024];
    memset(exe_dir, 0, sizeof(exe_dir));
    if (get_exe_path(exe_dir, sizeof(exe_dir)) == nullptr) {
        printf(
            "cannot find the executable's directory (/proc/self/exe unreadable or its path "
            "longer than 1022 bytes); exiting\n");
        fflush(stdout);
        return 1;
    }
    printf("%s\n", exe_dir);

    settings_values settings = read_settings(std::string(exe_dir) + "configstorage.ini");
    apply_settings(settings);
    // The secret key and the database password are never printed.
    printf("bucket = %s, ak = %s\n", g_bucket.c_str(), g_ak.c_str());
    if (getIP(settings.interface_name, g_hostip) == -1)
        g_hostip = "127.0.0.1";
    apply_cloud_transport();

    setup_logging();
    mediakit::loadIniConfig(nullptr);
    update_deviceinfo();

    updateDeviceInfoTimer = std::make_shared<toolkit::Timer>(
        kRefreshIntervalSec,
        [] {
            update_deviceinfo();
            return true;
        },
        nullptr, true);
    uploadTsTimer = std::make_shared<toolkit::Timer>(
        kUploadIntervalSec,
        [] {
            up_ts_file_thread();
            return true;
        },
        nullptr, true);

    if (!g_metrics_file.empty()) {
        auto file = std::make_shared<metrics_file>(metrics_file_path(exe_dir, g_metrics_file),
                                                   kSegupVersion, kSegupBuild);
        metricsWriter = std::make_unique<metrics_writer>(file, kMetricsInterval);
    }

    toolkit::semaphore sem;
    {
        SignalRelay relay([&sem] { sem.post(1); }, [] { mediakit::loadIniConfig(nullptr); });
        if (!relay.install()) {
            printf("cannot install the SIGINT and SIGHUP handlers: %s\n", strerror(errno));
        }
        release_startup_signals();
        sem.wait();
        request_upload_stop();
        // The timers keep running through the pause: a pass that falls due still runs.
        std::this_thread::sleep_for(kStopPause);
    }  // a reload in progress finishes before the relay's thread ends
    teardown();
    return 0;
}
