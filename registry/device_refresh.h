// update_deviceinfo: one refresh of the device registry from the gateway database's
// pxq_channel table. Called once at start-up on the main thread, then by the 10-second timer.
// Reports only to standard output; never throws.
#pragma once

#include <mysql.h>

void update_deviceinfo();

// The refresh's query of every channel; the configuration check runs it too.
extern const char kChannelQuery[];

// The refresh's connection options: 5-second waits for connect, read and write, and only
// login methods that never send the password as it is. Before mysql_real_connect.
void set_database_options(MYSQL* mysql);
