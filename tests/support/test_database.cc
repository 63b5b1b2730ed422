// The tests' MariaDB servers: reads the coordinates the fixture script writes, drives that
// script to stop, start and set up servers, and runs admin SQL over the C API.
#include "tests/support/test_database.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "registry/mysql_handles.h"

namespace {

// Makes text a single shell word. Nothing can be escaped inside single quotes, so an embedded
// quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string fixture_script() {
    return std::string(SEGUP_SOURCE_DIR) + "/scripts/mariadb-fixture.sh";
}

// Fills *out from key=value lines. Keys that are absent leave their fields as they were, and *out
// may be partly filled even when the result is false.
bool read_coordinates(const std::string& dir, test_database_coordinates* out) {
    std::ifstream in(dir + "/coordinates");
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a password may itself contain '='. Lines without one are
        // skipped.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "port")
            out->port = std::atoi(value.c_str());
        if (key == "socket")
            out->socket = value;
        if (key == "user")
            out->user = value;
        if (key == "password")
            out->password = value;
        if (key == "database")
            out->database = value;
        if (key == "admin_user")
            out->admin_user = value;
        if (key == "admin_password")
            out->admin_password = value;
    }
    // atoi gives 0 for text that is not a number, so a bad or absent port fails here. The socket,
    // database and passwords are not required.
    return out->port > 0 && !out->user.empty() && !out->admin_user.empty();
}

// An admin connection over TCP with the port given explicitly, so it works whatever
// MYSQL_TCP_PORT says.
mysql_handle admin_connect(const test_database_coordinates& c, const std::string& db) {
    mysql_handle mysql(mysql_init(nullptr));
    if (!mysql) {
        ADD_FAILURE() << "mysql_init failed";
        return nullptr;
    }
    // The numeric address matters: the client library takes "localhost" to mean the Unix socket
    // and would ignore the port. CLIENT_MULTI_STATEMENTS is what lets run_admin_sql send several
    // statements in one text. A null database selects none, as is needed before the database
    // exists.
    if (mysql_real_connect(mysql.get(), "127.0.0.1", c.admin_user.c_str(), c.admin_password.c_str(),
                           db.empty() ? nullptr : db.c_str(), static_cast<unsigned int>(c.port),
                           nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
        ADD_FAILURE() << "admin connect to 127.0.0.1:" << c.port << ": "
                      << mysql_error(mysql.get());
        return nullptr;
    }
    return mysql;
}

}  // namespace

mariadb_test_server& mariadb_test_server::shared() {
    // The static's initialiser runs once, even if calls race. If it throws, the static stays
    // uninitialised and the next call tries again.
    static mariadb_test_server* const server = [] {
        const char* env = std::getenv("SEGUP_TEST_DB_DIR");
        // An environment variable that is set but empty counts as unset and falls back to the
        // compiled-in directory.
        const std::string dir = env && *env ? env : SEGUP_TEST_DB_DIR;
        test_database_coordinates coordinates;
        if (!read_coordinates(dir, &coordinates)) {
            throw std::runtime_error("no test database in " + dir +
                                     ": run the test under ctest (fixture \"mariadb\")");
        }
        // Never destroyed: the fixture owns the shared server, not any one test process.
        auto* made = new mariadb_test_server(dir, coordinates, false);
        made->export_port();
        return made;
    }();
    return *server;
}

std::unique_ptr<mariadb_test_server> mariadb_test_server::start_private(const std::string& dir) {
    // The shell opens setup.log before it runs the script, so dir must already exist.
    const std::string command = "bash " + shell_quote(fixture_script()) + " setup " +
                                shell_quote(dir) + " >" + shell_quote(dir + "/setup.log") + " 2>&1";
    test_database_coordinates coordinates;
    // The coordinates are read only if the setup succeeded; either failure takes the same cleanup
    // path.
    if (std::system(command.c_str()) != 0 || !read_coordinates(dir, &coordinates)) {
        ADD_FAILURE() << "private mariadb server did not start; see " << dir << "/setup.log";
        // A half-started server must not outlive the test; the failure is reported already.
        const int cleanup = std::system(("bash " + shell_quote(fixture_script()) + " cleanup " +
                                         shell_quote(dir) + " >/dev/null 2>&1")
                                            .c_str());
        static_cast<void>(cleanup);
        return nullptr;
    }
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<mariadb_test_server>(new mariadb_test_server(dir, coordinates, true));
}

// owned decides whether the destructor runs the script's cleanup: true for start_private, false
// for the shared server, which other test processes may still be using.
mariadb_test_server::mariadb_test_server(std::string dir, test_database_coordinates coordinates,
                                         bool owned)
    : dir_(std::move(dir)), coordinates_(std::move(coordinates)), owned_(owned) {}

mariadb_test_server::~mariadb_test_server() {
    if (owned_)
        run_script("cleanup");
}

void mariadb_test_server::export_port() const {
    // The final 1 replaces a value inherited from the environment.
    setenv("MYSQL_TCP_PORT", std::to_string(coordinates_.port).c_str(), 1);
}

// command goes into the shell line unquoted, so it must be a plain word; the callers pass "stop",
// "start" and "cleanup". Output is appended to script.log, so the log keeps the history of a
// server's stops and starts.
bool mariadb_test_server::run_script(const std::string& command) {
    const std::string line = "bash " + shell_quote(fixture_script()) + " " + command + " " +
                             shell_quote(dir_) + " >>" + shell_quote(dir_ + "/script.log") +
                             " 2>&1";
    if (std::system(line.c_str()) != 0) {
        ADD_FAILURE() << "mariadb-fixture.sh " << command << " failed; see " << dir_
                      << "/script.log";
        return false;
    }
    return true;
}

bool mariadb_test_server::stop() {
    return run_script("stop");
}

// coordinates_ is not read again after a restart, so this relies on the script bringing the server
// back on the same port with the same users.
bool mariadb_test_server::start() {
    return run_script("start");
}

// Each call opens its own connection and closes it on return, so session state such as SET
// variables or temporary tables does not carry over to the next call.
bool mariadb_test_server::run_admin_sql(const std::string& sql, const std::string& db) {
    mysql_handle mysql = admin_connect(coordinates_, db);
    if (!mysql)
        return false;
    // Reports an error of the first statement only; errors of later ones come from
    // mysql_next_result below.
    if (mysql_real_query(mysql.get(), sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "admin sql failed: " << mysql_error(mysql.get())
                      << "\n  in: " << sql.substr(0, 300);
        return false;
    }
    // Drain every result of a multi-statement text; a later statement's error shows here.
    for (;;) {
        // A statement without a result set gives null here. A result that does exist must be
        // fetched before moving on, or the client library refuses the next command as out of sync.
        mysql_result result(mysql_store_result(mysql.get()));
        // Returns 0 when another result follows, -1 when there are none left and a positive value
        // on error. For two good statements the loop sees 0, then -1, and returns true.
        const int next = mysql_next_result(mysql.get());
        if (next < 0)
            return true;
        if (next > 0) {
            ADD_FAILURE() << "admin sql failed: " << mysql_error(mysql.get())
                          << "\n  in: " << sql.substr(0, 300);
            return false;
        }
    }
}

// Only the first result set is read, so sql should hold a single query.
std::vector<std::vector<std::optional<std::string>>> mariadb_test_server::admin_query(
    const std::string& sql, const std::string& db) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    mysql_handle mysql = admin_connect(coordinates_, db);
    if (!mysql)
        return rows;
    if (mysql_real_query(mysql.get(), sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "admin query failed: " << mysql_error(mysql.get()) << "\n  in: " << sql;
        return rows;
    }
    mysql_result result(mysql_store_result(mysql.get()));
    // A statement that produces no result set, such as an UPDATE, ends here with no rows and no
    // test failure.
    if (!result)
        return rows;
    const unsigned int fields = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths belong to the row just fetched, so they must be asked for again after every
        // fetch.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::optional<std::string>> values;
        for (unsigned int i = 0; i < fields; ++i) {
            if (row[i] == nullptr) {
                values.emplace_back(std::nullopt);
            } else {
                // Building the string from the reported length keeps NUL bytes inside a value; the
                // pointer alone would cut it at the first one.
                values.emplace_back(std::string(row[i], lengths[i]));
            }
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

std::string mariadb_test_server::quote(const std::optional<std::string>& value) {
    if (!value)
        return "NULL";
    // A hex literal carries any bytes, NUL included, without escaping rules.
    static const char kHex[] = "0123456789abcdef";
    // "0x" with no digits after it is not a valid literal, so empty text needs its own form.
    if (value->empty())
        return "''";
    std::string literal = "0x";
    // The unsigned type keeps the table index non-negative for bytes above 0x7F: 0xE9 gives
    // indexes 14 and 9, hence "e9".
    for (unsigned char c : *value) {
        literal += kHex[c >> 4];
        literal += kHex[c & 15];
    }
    return literal;
}

// Keeps a reference to the server, which must outlive this object because the destructor uses it.
// In the name, the pid separates test processes running in parallel, the counter separates
// databases within one process, and the random part makes a clash with leftovers of an earlier
// process with the same pid unlikely.
scratch_database::scratch_database(mariadb_test_server& server) : server_(server) {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The test user is granted every database whose name starts with segup_t_.
    name_ = "segup_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(random() % 100000);
    // Sent with no default database, so the table name is qualified. A failure shows up as a gtest
    // failure, not as an exception.
    server_.run_admin_sql("CREATE DATABASE `" + name_ +
                          "` CHARACTER SET utf8mb4; "
                          "CREATE TABLE `" +
                          name_ +
                          "`.pxq_channel (DEVICE_INDEX_CODE TEXT NULL, NUMBER INT NULL, "
                          "ACCESS_KEY TEXT NULL, SECRET_KEY TEXT NULL, CHANNEL_INDEX TEXT NULL, "
                          "SUB_RTSP TEXT NULL) CHARACTER SET utf8mb4");
}

scratch_database::~scratch_database() {
    // IF EXISTS keeps this quiet when the test has already dropped the database itself.
    server_.run_admin_sql("DROP DATABASE IF EXISTS `" + name_ + "`");
}

bool scratch_database::insert_channels(const std::vector<channel_row>& rows) {
    // VALUES with no rows after it is not valid SQL, so an empty list succeeds without a query.
    if (rows.empty())
        return true;
    std::string statement =
        "INSERT INTO pxq_channel (DEVICE_INDEX_CODE, NUMBER, ACCESS_KEY, SECRET_KEY, "
        "CHANNEL_INDEX, SUB_RTSP) VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
        const channel_row& r = rows[i];
        // NUMBER is an integer column: it takes a plain decimal literal (a hex literal would
        // be read as a number of its own).
        std::string number = "NULL";
        if (r.number) {
            const std::string& n = *r.number;
            // digits is the position of the first character that is not a digit, after an optional
            // minus: "12a" gives 2 and is refused, "-12" gives npos. n[0] is well defined on an
            // empty string, where it reads the terminator. The text goes into the statement
            // unquoted, so this check decides what may get there.
            const size_t digits = n.find_first_not_of("0123456789", n[0] == '-' ? 1 : 0);
            if (n.empty() || digits != std::string::npos) {
                ADD_FAILURE() << "NUMBER must be a decimal integer, got \"" << n << "\"";
                // Returns before anything is sent, so one bad number means none of the rows are
                // inserted.
                return false;
            }
            number = n;
        }
        if (i > 0)
            statement += ",";
        statement += "(" + server_.quote(r.device_index_code) + "," + number + "," +
                     server_.quote(r.access_key) + "," + server_.quote(r.secret_key) + "," +
                     server_.quote(r.channel_index) + "," + server_.quote(r.sub_rtsp) + ")";
    }
    return sql(statement);
}
