// Points the daemon's database settings at a test database: host 127.0.0.1 (the connect itself
// still uses port 0, so the port comes from MYSQL_TCP_PORT, which mariadb_test_server exports),
// the server's test user and password, and the given database. Test-only; main thread only.
#pragma once

#include "settings/live_settings.h"
#include "settings/settings.h"
#include "tests/support/test_database.h"

inline void use_test_database_settings(const mariadb_test_server& server,
                                       const std::string& database) {
    g_hostip = "127.0.0.1";
    change_live_settings([&](live_settings& s) {
        s.mysql_username = server.coordinates().user;
        s.mysql_passwd = server.coordinates().password;
        s.mysql_dbname = database;
    });
}

inline void use_test_database_settings(const scratch_database& db) {
    use_test_database_settings(db.server(), db.name());
}
