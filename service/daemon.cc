// The daemon's start-up sequence, its wait for SIGINT, and its teardown. run_daemon() runs on
// the main thread; the timer tasks run on poller threads, the metrics file's writes on the
// metrics writer's own thread and the signal actions (the stop, the reload) on the
// signal_relay's thread.
#include "service/daemon.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/progress_line.h"
#include "common/task_watch.h"
#include "common/upload_stop.h"
#include "common/wait_divisor.h"
#include "devicecloud/ghttp_url.h"
#include "pipeline/upload_cycle.h"
#include "platform/mediakit/config.h"
#include "platform/toolkit/async_log_writer.h"
#include "platform/toolkit/event_poller_pool.h"
#include "platform/toolkit/exe_path.h"
#include "platform/toolkit/log_channel.h"
#include "platform/toolkit/logger.h"
#include "platform/toolkit/semaphore.h"
#include "platform/toolkit/timer.h"
#include "registry/device_refresh.h"
#include "service/build_version.h"
#include "service/cloud_transport.h"
#include "service/host_utils.h"
#include "service/reload_action.h"
#include "service/service_notifier.h"
#include "service/signal_relay.h"
#include "service/startup_signals.h"
#include "service/state_directory.h"
#include "settings/credentials.h"
#include "settings/settings.h"
#include "settings/settings_table.h"
#include "status/metrics_file.h"
#include "status/metrics_writer.h"

// The objects below are touched by the main thread only: made at start-up, released at
// teardown; the timers' tasks capture what they use by value instead of reading them.
// The two repeating timers.
static std::shared_ptr<toolkit::Timer> updateDeviceInfoTimer;
static std::shared_ptr<toolkit::Timer> uploadTsTimer;
// The upload cycle and its threads (transfers, report lanes, the directory's events); the
// upload timer's ticks drive its listings and other duties. Ends after the timer.
static std::unique_ptr<upload_cycle> uploadCycle;
// Rewrites the metrics file once a second on a thread of its own, so that the file can hold
// up neither the timers' pollers nor the stop; only when STATUS METRICS_FILE is set.
static std::unique_ptr<metrics_writer> metricsWriter;

namespace {

constexpr float kRefreshIntervalSec = 10.0f;
constexpr float kUploadIntervalSec = 0.5f;
constexpr auto kMetricsInterval = std::chrono::seconds(1);
constexpr auto kStopPause = std::chrono::seconds(2);

// What a run of each timer task may take before the watchdog counts it as hung. A refresh
// waits at most 5 s for each of the database's connect, request and answer. A tick of the
// upload cycle has no limit as a whole: each exchange it makes (a parked report's resend)
// marks its own limit, and its own work between them gets the allowance below; the cycle's
// transfers and report lanes join the upload watch with watches of their own, each judged by
// the limit of the exchange under way.
constexpr std::chrono::milliseconds kRefreshBudget(15000);
constexpr std::chrono::milliseconds kPassBudget(0);
// The allowance for a task's own work between marked steps: the manager's watchdog interval
// (the operator's idea of how long a silence may last), at least 5 s.
constexpr std::chrono::milliseconds kLeastAllowance(5000);

std::chrono::milliseconds task_allowance() {
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        service_notifier::watchdog_interval());
    return std::max(interval, kLeastAllowance);
}

// The two timer tasks' watches; they outlive the timers and the notifier.
task_watch& refresh_watch() {
    static task_watch watch(task_allowance());
    return watch;
}
task_watch& upload_watch() {
    static task_watch watch(task_allowance());
    return watch;
}

void setup_logging() {
    toolkit::Logger& logger = toolkit::Logger::Instance();
    logger.add(std::make_shared<toolkit::ConsoleChannel>());
    logger.add(std::make_shared<toolkit::FileChannel>());
    logger.setWriter(std::make_shared<toolkit::AsyncLogWriter>());
}

// Stops everything start-up began, in an order where nothing still running uses what has
// gone: timers first (a running task finishes), then the pollers, the logger last.
void teardown() {
    // A pass under way ends after the files under way (one per transfer) rather than draining
    // the directory.
    stop_upload_passes();
    uploadTsTimer.reset();
    uploadCycle.reset();  // the transfers finish the files under way, the lanes their reports
    updateDeviceInfoTimer.reset();
    metricsWriter.reset();
    toolkit::EventPollerPool::Instance().shutdown();
    toolkit::Logger::Instance().setWriter(nullptr);
    toolkit::Logger::Instance().flush();
    // Line buffering sends every whole line at once; this gives out a text that has no line
    // end yet (the refresh's "mysql_init sucess" text ends in a space after its "\n").
    fflush(stdout);
}

}  // namespace

int run_daemon() {
    hold_startup_signals();
    // Line-buffered even under a pipe or a service manager, so progress shows at once: every
    // progress_line relies on this instead of flushing.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (isSingleProcess()) {
        progress_line("process is running in another place\n");
        service_notifier::ready_and_leaving("another instance is running; this one ends");
        return 0;
    }

    char exe_dir[1024];
    memset(exe_dir, 0, sizeof(exe_dir));
    if (get_exe_path(exe_dir, sizeof(exe_dir)) == nullptr) {
        progress_line(
            "cannot find the executable's directory (/proc/self/exe unreadable or its path "
            "longer than 1022 bytes); exiting\n");
        return 1;
    }
    progress_line("%s\n", exe_dir);

    settings_values settings;
    const std::string refusal =
        read_settings_file(std::string(exe_dir) + "configstorage.ini", &settings);
    if (!refusal.empty()) {
        progress_line("%s\n", refusal.c_str());
        return 1;
    }
    // Secrets systemd hands the service replace those of the settings file.
    const std::vector<std::string> credential_problems =
        apply_credentials(std::getenv("CREDENTIALS_DIRECTORY"), &settings);
    for (const std::string& problem : credential_problems) {
        progress_line("%s; exiting\n", problem.c_str());
    }
    if (!credential_problems.empty()) {
        return 1;
    }
    // The daemon sends to paths of its own: a URL that names another part would be mangled.
    for (const auto& [key, url] : {std::make_pair("UPLOAD_URL", &settings.upload_url),
                                   std::make_pair("DEVICE_API_URL", &settings.device_api_url)}) {
        const std::string extra = ghttp_url_extra_parts(*url);
        if (!extra.empty()) {
            progress_line(
                "[CLOUD] %s = %s has %s, which is not allowed: give scheme, host and "
                "port only; exiting\n",
                key, ghttp_url_shown(*url).c_str(), extra.c_str());
            return 1;
        }
    }
    apply_settings(settings);
    // The secret key and the database password are never printed.
    progress_line("bucket = %s, ak = %s\n", g_bucket.c_str(), g_ak.c_str());
    if (getIP(settings.interface_name, g_hostip) == -1)
        g_hostip = "127.0.0.1";
    apply_cloud_transport();

    setup_logging();
    mediakit::loadIniConfig(nullptr);
    update_deviceinfo();

    updateDeviceInfoTimer = std::make_shared<toolkit::Timer>(
        // Shorter only for the end-to-end tests that wait for the next refresh.
        kRefreshIntervalSec / static_cast<float>(wait_divisor()),
        [] {
            const task_watch_run run(&refresh_watch(), kRefreshBudget);
            update_deviceinfo();
            return true;
        },
        nullptr, true);
    // The cycle lives as long as the timer's task that runs it. Its journal lives in the state
    // directory, where no member of the recorder's group may write; one left beside the
    // executable by an earlier version is taken over once.
    const std::string exe_path = toolkit::exeFullPath();
    const std::string state_dir = state_directory_of(exe_path);
    const std::string state_problem = prepare_state_directory(state_dir);
    if (!state_problem.empty()) {
        progress_line("report journal: %s; reports are kept in memory only\n",
                      state_problem.c_str());
    }
    upload_cycle_config cycle_config = upload_cycle_config_from_settings(
        exe_dir, state_problem.empty() ? state_dir + "/reports" : std::string());
    cycle_config.source_epoch_s = kSegupSourceEpoch;
    cycle_config.watch = &upload_watch();
    const std::string old_journal = exe_path + ".reports";
    cycle_config.earlier_journals.push_back(old_journal);
    for (int n = 2; n <= 9; ++n) {
        cycle_config.earlier_journals.push_back(old_journal + "." + std::to_string(n));
    }
    uploadCycle = std::make_unique<upload_cycle>(std::move(cycle_config));
    uploadTsTimer = std::make_shared<toolkit::Timer>(
        kUploadIntervalSec,
        // The cycle outlives the timer (teardown), so the task needs no share of it.
        [cycle = uploadCycle.get()] {
            const task_watch_run run(&upload_watch(), kPassBudget);
            up_ts_file_thread(*cycle);
            return true;
        },
        nullptr, true);

    if (!g_metrics_file.empty()) {
        auto file = std::make_shared<metrics_file>(metrics_file_path(exe_dir, g_metrics_file),
                                                   kSegupVersion, kSegupBuild);
        metricsWriter = std::make_unique<metrics_writer>(file, kMetricsInterval);
    }

    toolkit::semaphore sem;
    service_notifier notifier(refresh_watch(), upload_watch());
    // SIGHUP reloads the media kit's file and configstorage.ini; the settings applied above
    // are the ones a reload compares with.
    reload_action reload(std::string(exe_dir) + "configstorage.ini", settings, uploadCycle.get(),
                         &notifier);
    {
        signal_relay relay([&sem] { sem.post(1); }, [&reload] { reload.run(); });
        if (!relay.install()) {
            progress_line("cannot install the SIGINT and SIGHUP handlers: %s\n", strerror(errno));
        }
        release_startup_signals();
        notifier.ready();
        sem.wait();
        notifier.stopping();
        request_upload_stop();
        // The timers keep running through the pause: a pass that falls due still runs.
        std::this_thread::sleep_for(kStopPause);
    }  // a reload in progress finishes before the relay's thread ends
    teardown();
    return 0;
}
