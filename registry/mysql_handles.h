// Owning handles for the MySQL C API: a client connection that is closed, and a stored result
// set that is freed, on every path out of the scope that holds them. Used by the registry
// refresh; each handle belongs to the one thread that made it.
#pragma once

#include <mysql.h>

#include <memory>

struct MysqlCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};

struct MysqlResultFreer {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using MysqlResult = std::unique_ptr<MYSQL_RES, MysqlResultFreer>;
