// update_deviceinfo: one refresh of the device registry from the gateway database's
// pxq_channel table. Called once at start-up on the main thread, then by the 10-second timer.
// Reports only to standard output; never throws.
#pragma once

void update_deviceinfo();
