// crash_point: the named steps of a segment's way (upload answered, booking durable, file
// removed, report answered, a journal record half written) at which the crash tests stop the
// daemon hard. The environment variable SEGUP_CRASH_AT ("<step>" or "<step>:<n>", n from 1)
// names one step; the n-th time any thread reaches it the process kills itself with SIGKILL,
// as a power cut or an out-of-memory kill would. Unset (as the product always runs) nothing
// happens: a step costs one load of a flag read once. Called from the upload cycle, the report
// keeper and the journal, on any of their threads.
#pragma once

#include <cstdint>

// Environment variable of the crash tests; the product never sets it.
constexpr char kCrashAtEnv[] = "SEGUP_CRASH_AT";

// The steps, as SEGUP_CRASH_AT names them.
namespace crash_step {
constexpr char kAfterUpload[] = "after-upload";    // the store answered 200, nothing booked
constexpr char kAfterBooking[] = "after-booking";  // the booking is durable, the file still there
constexpr char kAfterRemoval[] = "after-removal";  // the file is gone, the report not yet sent
constexpr char kAfterReport[] = "after-report";    // the device API accepted the report
constexpr char kMidRecord[] = "mid-record";        // half of a journal record written
}  // namespace crash_step

// Kills the process when step is the one named and its count is reached.
void crash_point(const char* step);

// Counts a visit to step like crash_point(), but answers true instead of killing when this is
// the visit named; the journal then writes half of its record and calls crash_now().
bool crash_point_reached(const char* step);
// Kills the process with SIGKILL.
[[noreturn]] void crash_now();
