// Tests of the put-policy text and the token made from it, at fixed making times.
#include "devicecloud/vorla/rs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "devicecloud/vorla/memory.h"
#include "tests/devicecloud/vorla/token_checks.h"

namespace {

// A fixed time makes the deadline exact: with no lifetime set, 3600 seconds are added and the
// policy says 1700003600.
constexpr int64_t kMadeAt = 1700000000;

// Gives an empty string when no token was made. The short-memory test below counts its failures by
// that.
std::string TokenAt(const Vorla_RS_PutPolicy& policy, int64_t now, const char* ak = "ak",
                    const char* sk = "sk") {
    const Vorla_Mac mac{ak, sk};
    VorlaText token(Vorla_RS_PutPolicy_Token_At(&policy, &mac, now));
    return token ? std::string(token.get()) : std::string();
}

// The policy text carried in the token, after checking the token's shape and its signature
// against an HMAC computed here.
std::string PolicyTextAt(const Vorla_RS_PutPolicy& policy, int64_t now, const char* sk = "sk") {
    const auto parts = token_checks::Split(TokenAt(policy, now, "ak", sk));
    // The parts are indexed below, so any other count has to stop here. ADD_FAILURE with a return
    // does this, as a fatal assertion can't be used in a function returning a string.
    if (parts.size() != 3) {
        ADD_FAILURE() << "token has " << parts.size() << " parts";
        return {};
    }
    std::string digest, text;
    EXPECT_EQ(parts[0], "ak");
    EXPECT_EQ(parts[1].size(), 28u);
    EXPECT_TRUE(token_checks::DecodeUrlSafe(parts[1], &digest));
    EXPECT_EQ(digest, token_checks::HmacSha1(sk, parts[2]));
    EXPECT_TRUE(token_checks::DecodeUrlSafe(parts[2], &text));
    return text;
}

Vorla_RS_PutPolicy BucketPolicy(const char* bucket) {
    // The braces set all fields to null or zero, and such fields are left out of the policy text.
    // What the tests expect to see is therefore only what they set, plus the deadline.
    Vorla_RS_PutPolicy policy{};
    policy.scope = bucket;
    policy.fileType = 1;
    return policy;
}

TEST(PutPolicyToken, HandCheckedTokenForBucketAbc) {
    // The whole token is pinned, so a change in field order, spacing or encoding shows up here.
    // The last part is the same for both secret keys below; only the signature differs.
    EXPECT_EQ(TokenAt(BucketPolicy("abc"), kMadeAt, "MyAccessKey", "MySecretKey"),
              "MyAccessKey:7go_9znoKCeXQdYISJJcxCQ_p7A=:"
              "eyJzY29wZSI6ImFiYyIsImZpbGVUeXBlIjoxLCJkZWFkbGluZSI6MTcwMDAwMzYwMH0=");
    // An empty secret key still signs, with HMAC-SHA1 under an empty key.
    EXPECT_EQ(TokenAt(BucketPolicy("abc"), kMadeAt, "MyAccessKey", ""),
              "MyAccessKey:v_bU1HBWpNF7RkxOwpSwDHE3tfJ=:"
              "eyJzY29wZSI6ImFiYyIsImZpbGVUeXBlIjoxLCJkZWFkbGluZSI6MTcwMDAwMzYwMH0=");
    EXPECT_EQ(PolicyTextAt(BucketPolicy("abc"), kMadeAt, ""),
              R"({"scope":"abc","fileType":1,"deadline":1700003600})");
}

TEST(PutPolicyToken, ScopeIsEscapedExactly) {
    const struct {
        std::string bucket;
        std::string written;
    } cases[] = {
        {"", ""},
        {"a\"b\\c\x01"
         "d",
         "a\\\"b\\\\c\\u0001d"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x1f\x0b", "\\u001f\\u000b"},
        // "/", DEL and UTF-8 bytes are copied as they are.
        {"cam/1\x7f\xc3\xa9", "cam/1\x7f\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PolicyTextAt(BucketPolicy(c.bucket.c_str()), kMadeAt),
                  "{\"scope\":\"" + c.written + "\",\"fileType\":1,\"deadline\":1700003600}")
            << "bucket of " << c.bucket.size() << " bytes";
    }
}

// The values differ from one another, so two fields swapped in the output can't go unnoticed. The
// fields are set in another order than they are written. The lifetime of 8 has no entry of its
// own: it appears only in the deadline, 1700000000 + 8.
TEST(PutPolicyToken, EveryFieldInTheStoreOrder) {
    Vorla_RS_PutPolicy p{};
    p.scope = "s";
    p.saveKey = "k";
    p.isPrefixalScope = 1;
    p.callbackUrl = "cu";
    p.callbackHost = "ch";
    p.callbackBody = "cb";
    p.callbackBodyType = "cbt";
    p.callbackFetchKey = "cfk";
    p.returnUrl = "ru";
    p.returnBody = "rb";
    p.endUser = "eu";
    p.persistentOps = "po";
    p.persistentNotifyUrl = "pnu";
    p.persistentPipeline = "pp";
    p.mimeLimit = "ml";
    p.fsizeLimit = 3;
    p.fsizeMin = 2;
    p.detectMime = 4;
    p.insertOnly = 5;
    p.expires = 8;
    p.deleteAfterDays = 6;
    p.fileType = 7;
    EXPECT_EQ(PolicyTextAt(p, kMadeAt),
              R"({"scope":"s","isPrefixalScope":1,"saveKey":"k","callbackUrl":"cu",)"
              R"("callbackHost":"ch","callbackBody":"cb","callbackBodyType":"cbt",)"
              R"("callbackFetchKey":"cfk","returnUrl":"ru","returnBody":"rb","endUser":"eu",)"
              R"("persistentOps":"po","persistentNotifyUrl":"pnu","persistentPipeline":"pp",)"
              R"("mimeLimit":"ml","fsizeMin":2,"fsizeLimit":3,"detectMime":4,"insertOnly":5,)"
              R"("deleteAfterDays":6,"fileType":7,"deadline":1700000008})");
}

// 2^53 is 9007199254740992, and a double can't hold the next integer, so the cases with
// 9007199254740993 fail if a number passes through floating point. A lifetime of 4294967295 gives
// 5994967295, which needs 64-bit addition. INT64_MAX - 10 plus 3600 would overflow, so the
// deadline stops at INT64_MAX.
TEST(PutPolicyToken, NumbersAreExactDecimalIntegers) {
    const struct {
        const char* what;
        int64_t now;
        uint32_t expires;
        uint64_t fsize_limit;
        uint32_t file_type;
        const char* written;
    } cases[] = {
        {"default lifetime", kMadeAt, 0, 0, 0, R"({"deadline":1700003600})"},
        {"own lifetime", kMadeAt, 60, 0, 0, R"({"deadline":1700000060})"},
        {"lifetime past the signed 32-bit range", kMadeAt, 4294967295u, 0, 0,
         R"({"deadline":5994967295})"},
        {"deadline past 2^53", 9007199254740993, 0, 0, 0, R"({"deadline":9007199254744593})"},
        {"deadline saturates", INT64_MAX - 10, 0, 0, 0, R"({"deadline":9223372036854775807})"},
        {"fsizeLimit past 2^53", kMadeAt, 0, 9007199254740993u, 0,
         R"({"fsizeLimit":9007199254740993,"deadline":1700003600})"},
        {"largest fsizeLimit and fileType", kMadeAt, 0, UINT64_MAX, UINT32_MAX,
         R"({"fsizeLimit":18446744073709551615,"fileType":4294967295,"deadline":1700003600})"},
    };
    for (const auto& c : cases) {
        Vorla_RS_PutPolicy p{};
        p.expires = c.expires;
        p.fsizeLimit = c.fsize_limit;
        p.fileType = c.file_type;
        EXPECT_EQ(PolicyTextAt(p, c.now), c.written) << c.what;
    }
}

TEST(PutPolicyToken, SizeBoundsKeepTheirOwnValues) {
    // Two different bounds, so one written under the other's name would be seen.
    Vorla_RS_PutPolicy p = BucketPolicy("abc");
    p.fsizeMin = 1024;
    p.fsizeLimit = 1048576;
    EXPECT_EQ(PolicyTextAt(p, kMadeAt),
              R"({"scope":"abc","fsizeMin":1024,"fsizeLimit":1048576,"fileType":1,)"
              R"("deadline":1700003600})");
}

TEST(PutPolicyToken, MissingArgumentsGiveNoToken) {
    const Vorla_RS_PutPolicy policy = BucketPolicy("abc");
    const Vorla_Mac mac{"ak", "sk"};
    // Called directly, since TokenAt builds its own key pair and takes the policy by reference, so
    // it can pass neither as null.
    EXPECT_EQ(Vorla_RS_PutPolicy_Token_At(nullptr, &mac, kMadeAt), nullptr);
    EXPECT_EQ(Vorla_RS_PutPolicy_Token_At(&policy, nullptr, kMadeAt), nullptr);
}

// Fails every allocation from the n-th on, counting from 0.
size_t g_allocations_left = 0;
// The allocator is a plain function taking only a size, so its budget has to live in a global.
// With a budget of 2, two calls succeed and the third fails, as do all after it, because the count
// stays at 0.
void* FailingMalloc(size_t size) {
    if (g_allocations_left == 0) {
        return nullptr;
    }
    --g_allocations_left;
    return std::malloc(size);
}

// Puts the default allocator back even if the test is left early; otherwise later tests would go
// on with FailingMalloc and a spent budget.
struct allocator_guard {
    ~allocator_guard() { Vorla_SetAllocator(nullptr); }
};

TEST(PutPolicyToken, ShortMemoryAtAnyStepGivesNoTokenAndLeaksNothing) {
    // Made with the default allocator, before any failure is set up, as the token to compare with.
    const std::string expected = TokenAt(BucketPolicy("abc"), kMadeAt);
    ASSERT_FALSE(expected.empty());
    allocator_guard guard;
    size_t failures = 0;
    bool made = false;
    // Each round allows one allocation more, so the failure moves on by one step until a budget is
    // enough. A token that needs n allocations thus fails for budgets 0 to n - 1. The limit of 200
    // ends the loop if no token is ever made.
    for (size_t budget = 0; budget < 200 && !made; ++budget) {
        g_allocations_left = budget;
        Vorla_SetAllocator(&FailingMalloc);
        const std::string token = TokenAt(BucketPolicy("abc"), kMadeAt);
        Vorla_SetAllocator(nullptr);
        if (token.empty()) {
            ++failures;
        } else {
            // A token that does come out must be the full one; a shortened text after a failed
            // allocation is not accepted.
            EXPECT_EQ(token, expected);
            made = true;
        }
    }
    EXPECT_TRUE(made);
    // cJSON's members, the printed policy, its encoding, the digest's encoding and two joins.
    EXPECT_GE(failures, 6u);
}

}  // namespace
