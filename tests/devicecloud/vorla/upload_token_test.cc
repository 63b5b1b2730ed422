// Tests of the service's upload token: the configured bucket, type 1, one hour from now.
#include "devicecloud/vorla/upload_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "devicecloud/vorla/memory.h"
#include "tests/devicecloud/vorla/token_checks.h"

namespace {

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class UploadTokenTest : public ::testing::Test {
  protected:
    // Makes a token and checks that it is the bucket's policy with a deadline one hour after
    // some moment of the call.
    void ExpectBucketToken(const std::string& bucket, const std::string& ak, const std::string& sk,
                           const std::string& bucket_json) {
        const int64_t before = NowSeconds();
        VorlaText token(get_upload_token(bucket, ak, sk));
        const int64_t after = NowSeconds();
        ASSERT_NE(token, nullptr);
        const auto parts = token_checks::Split(token.get());
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0], ak);
        std::string digest, text;
        ASSERT_TRUE(token_checks::DecodeUrlSafe(parts[1], &digest));
        EXPECT_EQ(digest, token_checks::HmacSha1(sk, parts[2]));
        ASSERT_TRUE(token_checks::DecodeUrlSafe(parts[2], &text));
        const std::string head = "{\"scope\":" + bucket_json + ",\"fileType\":1,\"deadline\":";
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
        ASSERT_EQ(text.back(), '}');
        const int64_t deadline =
            std::stoll(text.substr(head.size(), text.size() - head.size() - 1));
        EXPECT_GE(deadline, before + 3600);
        EXPECT_LE(deadline, after + 3600);
    }
};

TEST_F(UploadTokenTest, ScopesTheConfiguredBucketForOneHour) {
    ExpectBucketToken("camera-archive", "MyAccessKey", "MySecretKey", "\"camera-archive\"");
}

TEST_F(UploadTokenTest, EmptySettingsStillGiveAToken) {
    ExpectBucketToken("", "", "", "\"\"");
}

TEST_F(UploadTokenTest, TokensFromSeveralThreadsAreAllValid) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (size_t t = 0; t < ok.size(); ++t) {
        threads.emplace_back([&ok, t] {
            for (int i = 0; i < 25; ++i) {
                VorlaText token(get_upload_token("abc", "ak", "sk"));
                ok[t] += token != nullptr && token_checks::Split(token.get()).size() == 3;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int count : ok) {
        EXPECT_EQ(count, 25);
    }
}

}  // namespace
