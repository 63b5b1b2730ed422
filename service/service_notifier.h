// The daemon's side of the service manager's notification protocol (systemd, Type=notify):
// READY=1 once start-up is done, WATCHDOG=1 at half the manager's watchdog interval for as
// long as both timer tasks keep to their time limits, a STATUS= line with the waiting files
// and the last upload ("; last reload failed" added while the last reload of configstorage.ini
// kept the old settings), RELOADING=1 and READY=1 around a reload, and STOPPING=1 on the way
// out. Without NOTIFY_SOCKET in the environment it sends nothing and starts no thread. Made,
// told ready and told stopping on the main thread; told of reloads on the signal relay's
// thread; its own thread sends the regular messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "common/annotated_mutex.h"
#include "common/task_watch.h"

class service_notifier {
  public:
    // The manager's watchdog interval (WATCHDOG_USEC for this process), zero when there is none
    // or no manager listens.
    static std::chrono::microseconds watchdog_interval();

    // For a process that ends at once with status 0 (another instance runs): READY=1 with the
    // status, so that the manager counts the exit as a clean one and does not restart it.
    static void ready_and_leaving(const std::string& status);

    // refresh and upload are the two timer tasks' watches; they outlive the notifier.
    service_notifier(const task_watch& refresh, const task_watch& upload);
    ~service_notifier();  // stops its thread
    service_notifier(const service_notifier&) = delete;
    service_notifier& operator=(const service_notifier&) = delete;

    // Start-up is over: READY=1 with the first status, then the regular messages.
    void ready();
    // A reload begins: RELOADING=1 with MONOTONIC_USEC (which systemd 253 and later want with
    // Type=notify-reload; earlier ones ignore it), so that `systemctl reload` waits.
    void reloading();
    // The reload was applied or refused: READY=1 with the status (the metrics say which).
    void reloaded();
    // The daemon is stopping: STOPPING=1. The watchdog pings go on until the notifier goes,
    // since the stop itself still runs the timers.
    void stopping();

  private:
    void run() EXCLUDES(mutex_);
    // The STATUS= text, or why the watchdog is not fed when a task is overdue.
    std::string status_line(bool* on_time) const;
    // The same without the reload's part.
    std::string task_status(bool* on_time) const;

    const task_watch& refresh_;
    const task_watch& upload_;
    const bool listening_;                    // NOTIFY_SOCKET is set
    const std::chrono::microseconds period_;  // between regular messages

    annotated_mutex mutex_;
    std::condition_variable wake_;
    bool quit_ GUARDED_BY(mutex_) = false;
    std::thread thread_;  // started by ready(), joined by the destructor: main thread only
};
