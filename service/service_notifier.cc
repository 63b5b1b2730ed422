// Notifications to the service manager through libsystemd's sd_notify. The watchdog is fed
// from a thread of its own, never from a timer task, so that a stuck task cannot keep the
// pings going: the thread feeds it only while both tasks' watches are on time.
#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "status/metrics.h"

namespace {

// STATUS= is refreshed this often when the manager has no watchdog.
constexpr std::chrono::seconds kStatusPeriod(10);

void notify(const std::string& message) {
    // Errors are not reported: the manager alone reads these, and it may have gone.
    sd_notify(0, message.c_str());
}

std::string local_time_text(int64_t unix_ms) {
    const time_t seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm parts {};
    char text[32];
    if (localtime_r(&seconds, &parts) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "?";
    }
    return text;
}

}  // namespace

std::chrono::microseconds service_notifier::watchdog_interval() {
    uint64_t usec = 0;
    if (getenv("NOTIFY_SOCKET") == nullptr || sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<int64_t>(usec));
}

void service_notifier::ready_and_leaving(const std::string& status) {
    if (getenv("NOTIFY_SOCKET") != nullptr)
        notify("READY=1\nSTATUS=" + status);
}

service_notifier::service_notifier(const task_watch& refresh, const task_watch& upload)
    : refresh_(refresh),
      upload_(upload),
      listening_(getenv("NOTIFY_SOCKET") != nullptr),
      period_(watchdog_interval().count() > 0
                  ? watchdog_interval() / 2
                  : std::chrono::duration_cast<std::chrono::microseconds>(kStatusPeriod)) {}

service_notifier::~service_notifier() {
    {
        const annotated_lock lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void service_notifier::ready() {
    if (!listening_)
        return;
    bool on_time = true;
    notify("READY=1\nSTATUS=" + status_line(&on_time));
    thread_ = std::thread([this] { run(); });
}

void service_notifier::reloading() {
    if (!listening_)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) +
           "\nSTATUS=reloading configstorage.ini");
}

void service_notifier::reloaded() {
    if (!listening_)
        return;
    bool on_time = true;
    notify("READY=1\nSTATUS=" + status_line(&on_time));
}

void service_notifier::stopping() {
    if (listening_)
        notify("STOPPING=1\nSTATUS=stopping");
}

void service_notifier::run() {
    const bool watchdog = watchdog_interval().count() > 0;
    annotated_lock lock(mutex_);
    while (!wake_.wait_for(lock.native(), period_, [this]() REQUIRES(mutex_) { return quit_; })) {
        lock.unlock();
        bool on_time = true;
        const std::string status = status_line(&on_time);
        // A task past its limit starves the watchdog: the manager then restarts the service.
        notify((watchdog && on_time ? "WATCHDOG=1\nSTATUS=" : "STATUS=") + status);
        lock.lock();
    }
}

std::string service_notifier::status_line(bool* on_time) const {
    // A failed reload stays in view until a reload succeeds: the running settings are not the
    // file's.
    const bool reload_failed = metrics_read().last_reload_failed;
    return task_status(on_time) + (reload_failed ? "; last reload failed" : "");
}

std::string service_notifier::task_status(bool* on_time) const {
    const auto now = task_watch::clock::now();
    char text[160];
    const struct {
        const task_watch& watch;
        const char* name;
    } tasks[] = {{upload_, "upload pass"}, {refresh_, "registry refresh"}};
    for (const auto& task : tasks) {
        if (!task.watch.on_time(now)) {
            *on_time = false;
            const auto late =
                std::chrono::duration_cast<std::chrono::seconds>(task.watch.overdue(now));
            snprintf(text, sizeof text, "%s stuck, %" PRId64 " s past its time limit", task.name,
                     static_cast<int64_t>(late.count()));
            return text;
        }
    }
    const metrics_snapshot m = metrics_read();
    if (m.clock_waiting) {
        return "waiting for the system clock to be set (it reads long before this build)";
    }
    const std::string last =
        m.last_upload_success_ms > 0 ? local_time_text(m.last_upload_success_ms) : "none yet";
    snprintf(text, sizeof text, "%" PRIu64 " segment files waiting, last upload %s",
             m.backlog_files, last.c_str());
    return text;
}
