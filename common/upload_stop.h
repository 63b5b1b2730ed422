// The shutdown request of uploads and reports: once set, the transfers take no further file
// (the files under way finish their upload and report) and no new listing starts, so the
// daemon stops in seconds however many files wait; those stay for the next run. Set by the
// daemon's teardown on the main thread, read by the transfer threads, the upload timer's
// thread and the report threads.
#pragma once

// Asks the running pass, and every later one, to stop before the next file. Never undone.
void stop_upload_passes();

// True once stop_upload_passes() was called.
bool upload_passes_stopped();

// Says that SIGINT arrived (the daemon still runs its pause): from now on a failing segment
// report is parked at once instead of running out its attempts, and parked reports are not
// sent, so the stop waits for at most one report exchange. Never undone.
void request_upload_stop();

// True once request_upload_stop() or stop_upload_passes() was called.
bool upload_stop_requested();
