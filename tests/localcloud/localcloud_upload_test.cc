// The object store side of the real localcloud process: tokens it must accept and refuse, where
// objects land, keys it must refuse, and malformed forms.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/localcloud/cloud_request_builders.h"
#include "tests/support/localcloud_process.h"
#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"

namespace {

// Posts multipart forms to a real server process and checks three things against each other: the
// HTTP answer, the file in the store directory and the server's upload record. Forms go from
// test_multipart through post_form to post_raw, while tests of broken forms call post_raw directly
// with a body of their own. Every test has a fresh process and store, so records and files can be
// counted from zero.
const char kAk[] = "AK0123456789abcdefghijklmnopqrstuvwxyzAB";
const char kSk[] = "SKsecret-0123456789abcdefghijklmnopqrstu";
const char kBoundary[] = "--------CORVFormBoundaryb1c2d3e4f5g6h7i8";

// Gives 64 lowercase digits, two for each of the 32 digest bytes, to compare with the hash in the
// server's record.
std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    // Two hex digits and the terminating NUL. The "02" in the format keeps a leading zero, so byte
    // 0x0a becomes "0a".
    char buf[3];
    for (unsigned char b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

class LocalCloudUpload : public ::testing::Test {
  protected:
    // Only an upload key pair is registered, no device key.
    local_cloud_process cloud_{
        local_cloud_options{"videobucket", {{kAk, kSk}}, {}, "", "", "", ""}};

    // The scope names the bucket alone, so one token fits any object key, and it stays valid for
    // an hour.
    std::string good_token() const {
        return test_upload_token(kAk, kSk, test_policy("videobucket", test_now_seconds() + 3600));
    }

    // The body is always built with kBoundary, so a caller that passes its own content_type must
    // name the same boundary if the form is to be readable.
    httplib::Result post_form(const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::string& content_type =
                                  std::string("multipart/form-data; boundary=") + kBoundary) {
        return post_raw(test_multipart(kBoundary, fields), content_type);
    }

    // Sends the body untouched, which lets a test pair a good body with a wrong content type or
    // send a cut one.
    httplib::Result post_raw(const std::string& body, const std::string& content_type) {
        httplib::Client client("127.0.0.1", cloud_.upload_port());
        client.set_read_timeout(10);
        return client.Post("/", body, content_type.c_str());
    }
};

TEST_F(LocalCloudUpload, AcceptedUploadIsStoredUnderItsKeyWithItsMetadata) {
    // Slashes and "==" in the key check that it is used as given and that the nested directories
    // come into being.
    const std::string key =
        "corvane/v1/X1-MQ==/ts/1700000000000-1700000060000-MTcwMDAwMDAwMDAwMA.ts";
    // The explicit length 8 keeps the NUL byte, which would otherwise end the string. The
    // "\r\n--x" before the boundary text looks like the start of a delimiter but isn't one, so a
    // parser that stops too early would store less than the full 5048 bytes.
    const std::string bytes =
        std::string("\x47\x00\x11\r\n--x", 8) + kBoundary + std::string(5000, 'T');
    // Kept in a variable because a second call would read the clock again and could yield another
    // token than the one searched for below.
    const std::string token = good_token();
    auto res = post_form({{"token", token},
                          {"key", key},
                          {"x-vr-meta-o", "ABCDEFGHIJKLMNOPQRST"},
                          {"x-vr-meta-d", "60000"},
                          {"x-vr-meta-s", "123"},
                          {"x-vr-meta-c", "1"},
                          {"file", bytes}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find(key), std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Reqid").size(), 16u);
    // An unreadable file counts as empty and so fails the comparison instead of throwing.
    EXPECT_EQ(read_whole(cloud_.object_path(key)).value_or(""), bytes);

    auto uploads = cloud_.records("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].outcome, "stored");
    EXPECT_EQ(uploads[0].key, key);
    EXPECT_EQ(uploads[0].size, static_cast<long long>(bytes.size()));
    EXPECT_EQ(uploads[0].sha256, sha256_hex(bytes));
    EXPECT_EQ(uploads[0].access_key, kAk);
    // Comes from the "fileType":1 that test_policy writes, not from a form field. A missing entry
    // would read as 0 and fail.
    EXPECT_EQ(uploads[0].numbers["file_type"], 1);
    std::map<std::string, std::string> meta = {{"x-vr-meta-o", "ABCDEFGHIJKLMNOPQRST"},
                                               {"x-vr-meta-d", "60000"},
                                               {"x-vr-meta-s", "123"},
                                               {"x-vr-meta-c", "1"}};
    EXPECT_EQ(uploads[0].meta, meta);

    std::string out = cloud_.output();
    EXPECT_NE(out.find("upload 200 stored " + key), std::string::npos) << out;
    // The third string is the signature alone: a 20-byte digest makes 28 base64 characters, found
    // right after the first colon. Searching for it apart from the token catches a partial leak.
    for (const std::string& secret :
         {std::string(kSk), token, token.substr(token.find(':') + 1, 28)}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(uploads[0].json.find(secret), std::string::npos);
    }
}

TEST_F(LocalCloudUpload, RefusesTokensThatAreNotGoodForThisUpload) {
    const int64_t later = test_now_seconds() + 3600;
    const std::string good_policy = test_policy("videobucket", later);
    const std::string good = test_upload_token(kAk, kSk, good_policy);
    // One second added to the deadline changes the encoded policy while the policy stays
    // plausible, so joined to the old signature it can fail only on the signature check.
    const std::string other_policy_encoded =
        test_base64(test_policy("videobucket", later + 1), true);
    // All rows expect 401, so the status can't tell them apart. The reason is a fragment that must
    // occur in the server's record, which proves that the intended check did the refusing.
    struct test_case {
        const char* what;
        std::string token;
        const char* reason;
    } cases[] = {
        {"wrong signature", test_upload_token(kAk, "another secret", good_policy), "signature"},
        {"unknown access key", test_upload_token("NOBODY", kSk, good_policy), "unknown access key"},
        {"expired deadline",
         test_upload_token(kAk, kSk, test_policy("videobucket", test_now_seconds() - 5)),
         "expired"},
        {"wrong scope", test_upload_token(kAk, kSk, test_policy("otherbucket", later)), "bucket"},
        {"scope of another key",
         test_upload_token(kAk, kSk, test_policy("videobucket:other/key.ts", later)), "key"},
        {"policy swapped after signing", good.substr(0, good.rfind(':') + 1) + other_policy_encoded,
         "signature"},
        {"no separators", "just-a-string", "access key, signature and policy"},
        {"policy without deadline", test_upload_token(kAk, kSk, "{\"scope\":\"videobucket\"}"),
         "deadline"},
        {"policy not JSON", test_upload_token(kAk, kSk, "scope=videobucket"), "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post_form({{"token", c.token}, {"key", "k/one.ts"}, {"file", "bytes"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_NE(res->body.find("\"error\""), std::string::npos);
        auto uploads = cloud_.records("upload");
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back().outcome, "refused");
        EXPECT_NE(uploads.back().reason.find(c.reason), std::string::npos) << uploads.back().reason;
    }
    // Every row uses the same key, so one look at the end covers them all.
    EXPECT_FALSE(std::filesystem::exists(cloud_.object_path("k/one.ts")));
}

TEST_F(LocalCloudUpload, RefusesKeysThatWouldLeaveTheStore) {
    // Both "../escaped.ts" and "a/../../escaped.ts" resolve to this directory, one level above the
    // store: in the second, "a/.." cancels out and the next ".." leaves it.
    const std::string parent = std::filesystem::path(cloud_.store_dir()).parent_path();
    for (const std::string& key :
         std::vector<std::string>{std::string("../escaped.ts"), std::string("/tmp/escaped.ts"),
                                  std::string("a/../../escaped.ts"), std::string("a//b.ts"),
                                  std::string(""), std::string("a\0b.ts", 6)}) {
        SCOPED_TRACE(key);
        auto res = post_form({{"token", good_token()}, {"key", key}, {"file", "bytes"}});
        ASSERT_TRUE(res);
        // The token is good for the whole bucket, so a 400 here is about the key and not about
        // authorization. That includes the empty key and the six-byte key with a NUL inside.
        EXPECT_EQ(res->status, 400);
    }
    EXPECT_FALSE(std::filesystem::exists(parent + "/escaped.ts"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.ts"));
    // One record for each of the six keys: a refused upload leaves a record though it stores no
    // object.
    EXPECT_TRUE(cloud_.records("upload").size() == 6u);
}

TEST_F(LocalCloudUpload, RefusesMalformedFormsWith400) {
    const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
    // A complete, valid form. The rows reuse it with a wrong content type or with its end cut off,
    // so that nothing else about it is at fault.
    const std::string full =
        test_multipart(kBoundary, {{"token", good_token()}, {"key", "k.ts"}, {"file", "x"}});
    // For the missing delimiter, 30 bytes are cut from a tail of 44 (the 40-character boundary and
    // "--\r\n"). That leaves 14 characters of the boundary, so the file's data has no recognizable
    // end.
    struct test_case {
        const char* what;
        std::string body;
        std::string content_type;
    } cases[] = {
        {"no file field", test_multipart(kBoundary, {{"token", good_token()}, {"key", "k.ts"}}),
         type},
        {"no key field", test_multipart(kBoundary, {{"token", good_token()}, {"file", "x"}}), type},
        {"no token field", test_multipart(kBoundary, {{"key", "k.ts"}, {"file", "x"}}), type},
        {"not multipart", full, "application/octet-stream"},
        {"no boundary", full, "multipart/form-data"},
        {"closing delimiter missing", full.substr(0, full.size() - 30), type},
        {"key given twice",
         test_multipart(kBoundary,
                        {{"token", good_token()}, {"key", "k.ts"}, {"key", "j.ts"}, {"file", "x"}}),
         type},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post_raw(c.body, c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find("\"error\""), std::string::npos);
    }
    // Checked once after all rows, since none of them may leave an object under this key.
    EXPECT_FALSE(std::filesystem::exists(cloud_.object_path("k.ts")));
}

TEST_F(LocalCloudUpload, UploadAgainUnderTheSameKeyReplacesTheWholeObject) {
    const std::string key = "corvane/v1/app-MQ==/ts/1-2-MQ.ts";
    // Long first, then short: if the second upload wrote over the first without truncating, 99,995
    // old bytes would remain after "short" and the comparison would fail.
    for (const std::string& bytes :
         std::vector<std::string>{std::string(100000, 'a'), std::string("short")}) {
        auto res = post_form({{"token", good_token()}, {"key", key}, {"file", bytes}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(read_whole(cloud_.object_path(key)).value_or(""), bytes);
    }
    // No temporary file is left behind anywhere in the store.
    size_t files = 0;
    // Walks the tree recursively because the key's slashes create directories. These aren't
    // counted, so the single regular file is the object itself.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cloud_.store_dir())) {
        if (entry.is_regular_file())
            ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
