// Owning handles for the MySQL C API: a client connection that is closed, and a stored result
// set that is freed, on every path out of the scope that holds them. Used by the registry
// refresh; each handle belongs to the one thread that made it.
#pragma once

#include <mysql.h>

#include "common/c_handle.h"

using mysql_handle = c_handle<MYSQL, mysql_close>;
using mysql_result = c_handle<MYSQL_RES, mysql_free_result>;
