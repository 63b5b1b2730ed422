// Tests of sorting failed uploads and reports into the service's trouble and one request's.
#include "devicecloud/failure_scope.h"

#include <gtest/gtest.h>

namespace {

// Runs two tables of failure codes through upload_failure_scope and report_failure_scope, each row
// naming the scope it must get. An upload is judged by its return value together with the HTTP
// status, a report by one number that holds either a status or a negative code. The tables differ
// on purpose-relevant rows: 401 and 403 are the service's trouble for an upload but one item's for
// a report.
constexpr failure_scope S = failure_scope::service;
constexpr failure_scope F = failure_scope::one_item;

TEST(FailureScope, Uploads) {
    const struct {
        int ret;
        int status;
        failure_scope scope;
    } cases[] = {
        {-1, 0, S},   {-2, 0, F},   {-3, 0, F},   {-4, 0, S},   {-5, 0, S},
        {-6, 500, S}, {-6, 503, S}, {-6, 429, S}, {-6, 401, S}, {-6, 403, S},
        {-6, 400, F}, {-6, 409, F}, {-6, 413, F}, {-6, 302, S}, {-6, 201, S},
    };
    for (const auto& c : cases) {
        // The loop runs on after a mismatch, so the streamed values are what identifies the
        // failing row.
        EXPECT_EQ(upload_failure_scope(c.ret, c.status), c.scope) << c.ret << " " << c.status;
    }
}

TEST(FailureScope, Reports) {
    const struct {
        int32_t ret;
        failure_scope scope;
    } cases[] = {
        {500, S},   {503, S},   {429, S},   {400, F},   {401, F},   {403, F},   {302, S},
        {-1000, S}, {-2000, S}, {-2100, S}, {-2110, S}, {-7000, S}, {-2200, F}, {-2500, F},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_failure_scope(c.ret), c.scope) << c.ret;
    }
}

}  // namespace
