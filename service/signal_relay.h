// signal_relay: hands SIGINT and SIGHUP from their handlers to an ordinary thread. The
// handlers only write one byte to a pipe (async-signal-safe); the relay's thread reads it and
// runs on_interrupt or on_hangup, one at a time, so two reloads never overlap. One relay per
// process, made on the main thread. Once installed, the handlers stay for the process's life.
#pragma once

#include <functional>
#include <thread>

class signal_relay {
  public:
    signal_relay(std::function<void()> on_interrupt, std::function<void()> on_hangup);
    // Stops the relay's thread after the action in progress; later signals are still caught
    // and then ignored.
    ~signal_relay();
    signal_relay(const signal_relay&) = delete;
    signal_relay& operator=(const signal_relay&) = delete;

    // Starts the thread, then installs the SIGINT handler and the SIGHUP handler. False, with
    // both signals left at their default actions, when the pipe or a handler cannot be set up.
    bool install();

  private:
    void run(int read_fd);

    std::function<void()> on_interrupt_;
    std::function<void()> on_hangup_;
    std::thread thread_;
};
