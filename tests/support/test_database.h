// The private MariaDB servers of the tests. mariadb_test_server::shared() is the one server of
// this build directory, started once per ctest run by the fixture "mariadb" (tests that use it
// set PROPERTIES FIXTURES_REQUIRED mariadb); a test that must kill its database makes its own
// with mariadb_test_server::start_private. scratch_database gives each test its own database with
// an empty pxq_channel table, so tests running in parallel never see each other's rows.
// Test-only helpers; failures are reported as gtest failures. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where and how a test server is reached. The test user may use `database` and every
// scratch_database; the admin user may do anything.
struct test_database_coordinates {
    int port = 0;        // TCP port on 127.0.0.1
    std::string socket;  // Unix socket path
    std::string user;    // plain test user, with a password
    std::string password;
    std::string database;    // a database the test user owns
    std::string admin_user;  // all privileges
    std::string admin_password;
};

class mariadb_test_server {
  public:
    // The fixture's server of this build directory (SEGUP_TEST_DB_DIR overrides the
    // directory). The first call reads its coordinates and exports MYSQL_TCP_PORT; throws
    // std::runtime_error when the fixture has not run.
    static mariadb_test_server& shared();

    // Sets up a new server of its own in dir (an empty directory the test owns): its own
    // datadir, port, users and passwords. Stopped and wiped when the object goes. Returns
    // nullptr, after a gtest failure, when it cannot start. Does not export its port.
    static std::unique_ptr<mariadb_test_server> start_private(const std::string& dir);

    ~mariadb_test_server();
    mariadb_test_server(const mariadb_test_server&) = delete;
    mariadb_test_server& operator=(const mariadb_test_server&) = delete;

    const test_database_coordinates& coordinates() const { return coordinates_; }
    const std::string& dir() const { return dir_; }

    // Sets MYSQL_TCP_PORT to this server's port for the whole process. libmariadb reads the
    // variable once, when the library initialises (the first mysql_init or
    // mysql_library_init), so this must come before anything in the process touches it.
    void export_port() const;

    // Stops the server (its clients see the connection refused) and starts it again on the
    // same port, datadir and users. Bounded waits; false after a gtest failure.
    bool stop();
    bool start();

    // Runs one or more ';'-separated statements as the admin user over TCP (explicit port),
    // in database db when it is not empty. False, after a gtest failure naming the error,
    // when a statement fails.
    bool run_admin_sql(const std::string& sql, const std::string& db = "");

    // The rows of one query as text, a NULL column as std::nullopt; empty after a gtest
    // failure when the query fails.
    std::vector<std::vector<std::optional<std::string>>> admin_query(const std::string& sql,
                                                                     const std::string& db = "");

    // sql-quoted literal of bytes (NUL and quotes included), or NULL for std::nullopt.
    std::string quote(const std::optional<std::string>& value);

  private:
    mariadb_test_server(std::string dir, test_database_coordinates coordinates, bool owned);
    bool run_script(const std::string& command);

    std::string dir_;
    test_database_coordinates coordinates_;
    bool owned_;
};

// One row of pxq_channel; std::nullopt inserts NULL. number goes into an integer column.
struct channel_row {
    std::optional<std::string> device_index_code;
    std::optional<std::string> number;
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
    std::optional<std::string> channel_index;
    std::optional<std::string> sub_rtsp;
};

// A database of its own for one test, holding an empty pxq_channel table (NUMBER an integer
// column, the other five text), usable by the server's test user. Dropped when the object goes.
class scratch_database {
  public:
    explicit scratch_database(mariadb_test_server& server = mariadb_test_server::shared());
    ~scratch_database();
    scratch_database(const scratch_database&) = delete;
    scratch_database& operator=(const scratch_database&) = delete;

    const std::string& name() const { return name_; }
    mariadb_test_server& server() const { return server_; }

    // Admin SQL run inside this database.
    bool sql(const std::string& statements) { return server_.run_admin_sql(statements, name_); }

    // Inserts the rows, in order, in one statement.
    bool insert_channels(const std::vector<channel_row>& rows);

  private:
    mariadb_test_server& server_;
    std::string name_;
};
