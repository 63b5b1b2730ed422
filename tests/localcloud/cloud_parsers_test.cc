// Tables of accepted and refused inputs for the local cloud's own parsers: object keys,
// multipart bodies and their boundaries, and fault texts.
#include <gtest/gtest.h>

#include "tools/localcloud/fault_plan.h"
#include "tools/localcloud/multipart_form.h"
#include "tools/localcloud/object_store.h"

namespace localcloud {
namespace {

// An empty result means the key is accepted. The table sits on the edges of the rules: dots are
// fine inside a longer name ("..a", "b..") or in front of one (".hidden"), and a single name may
// be 255 bytes long, while the next test refuses 256.
TEST(ObjectKeyFault, AcceptsKeysThatStayInsideTheStore) {
    for (const std::string& key : std::vector<std::string>{
             "a", "corvane/v1/X1-MQ==/ts/1700000000000-1700000060000-MTc.ts", "a+b/c=d/e f.ts",
             "x/.hidden", "..a/b..", std::string(255, 'k')}) {
        EXPECT_EQ(object_key_fault(key), "") << key;
    }
}

TEST(ObjectKeyFault, RefusesKeysThatEscapeOrCannotBeStored) {
    // "a\0b" needs its explicit length of 3: built from the bare literal it would end at the NUL
    // and become "a", which is an accepted key. The two .localcloud names are refused although
    // "x/.hidden" passes, so a leading dot alone is not what rules them out.
    for (const std::string& key : std::vector<std::string>{
             std::string(), std::string("/etc/passwd"), std::string("../up"),
             std::string("a/../../b"), std::string("a//b"), std::string("a/"), std::string("./a"),
             std::string("a/."), std::string("a\0b", 3), std::string(".localcloud-records.jsonl"),
             std::string("x/.localcloud-tmp"), std::string(256, 'k'),
             std::string(600, 'a') + "/" + std::string(430, 'b')}) {
        EXPECT_NE(object_key_fault(key), "") << key;
    }
}

// The media type matches in any letter case, other parameters may come first, and quotes are
// stripped from the value. An empty boundary yields nullopt rather than "", and 71 characters are
// one more than RFC 2046 allows.
TEST(MultipartBoundary, ReadsTheBoundaryOfFormDataOnly) {
    struct test_case {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=--------CORVFormBoundaryb1c2",
         "--------CORVFormBoundaryb1c2"},
        {"Multipart/Form-Data; charset=x; boundary=\"a b\"", "a b"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"text/plain; boundary=abc", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
    }
}

TEST(multipart_form, SplitsFieldsByteForByte) {
    // Binary bytes, CRLFs and a near-delimiter that lacks the boundary all belong to the value.
    const std::string value("bin\0\r\n-- \r\n--C", 14);
    // The CRLF in front of a delimiter belongs to the delimiter, so the file value must end at its
    // own "--C", which differs from "--B" in the last byte only.
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nT\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n"
        "Content-Type: video/mp2t\r\n\r\n" +
        value + "\r\n--B--\r\n";
    multipart_form form = parse_multipart_form(body, "B");
    ASSERT_EQ(form.error, "");
    // Checked before the lookups below, because operator[] would insert a missing name as an empty
    // field.
    ASSERT_EQ(form.fields.size(), 2u);
    EXPECT_EQ(form.fields["token"], "T");
    EXPECT_EQ(form.fields["file"], value);
}

TEST(multipart_form, RefusesMalformedBodies) {
    // One complete part, ending in CRLF but with no closing delimiter, so that a case can append
    // the next "--B" directly.
    const std::string part = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    struct test_case {
        const char* what;
        std::string body;
    } cases[] = {
        {"no delimiter", "hello"},
        {"no closing delimiter", part},
        {"truncated part", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz"},
        {"headers never end", "--B\r\nContent-Disposition: form-data; name=\"a\""},
        {"name given twice",
         part + "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ny\r\n--B--"},
        {"part without name", "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--"},
        {"part without headers", "--B\r\n\r\nx\r\n--B--"},
        {"junk after delimiter", "--Bjunk\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(parse_multipart_form(c.body, "B").error, "") << c.what;
    }
}

// Each next() uses up one request of the plan: count=2 faults two calls and leaves the third
// clean.
TEST(fault_plan, CountsDownAndClears) {
    fault_plan plan;
    ASSERT_EQ(plan.set("status=503,count=2"), "");
    EXPECT_EQ(plan.next().status, 503);
    EXPECT_EQ(plan.next().status, 503);
    EXPECT_FALSE(plan.next().any());

    ASSERT_EQ(plan.set("drop always"), "");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(plan.next().action, fault_action::kDrop);
    // Only a clear ends an "always" plan, which no number of calls exhausts.
    ASSERT_EQ(plan.set("clear"), "");
    EXPECT_FALSE(plan.next().any());

    ASSERT_EQ(plan.set("delay=20"), "");
    request_fault delayed = plan.next();
    // A delay alone sets no action, so a caller has to look at delay_ms as well.
    EXPECT_EQ(delayed.action, fault_action::kNone);
    EXPECT_EQ(delayed.delay_ms, 20);
}

TEST(fault_plan, ProbabilityDrawsRepeatWithTheSameSeed) {
    // Every call builds a fresh plan, so equal strings of 64 draws show that the seed alone fixes
    // the sequence.
    auto draws = [](const std::string& text) {
        fault_plan plan;
        EXPECT_EQ(plan.set(text), "");
        std::string seen;
        for (int i = 0; i < 64; ++i)
            seen += plan.next().any() ? 'x' : '.';
        return seen;
    };
    EXPECT_EQ(draws("garbage p=0.5 seed=7"), draws("garbage p=0.5 seed=7"));
    EXPECT_NE(draws("garbage p=0.5 seed=7").find('x'), std::string::npos);
    EXPECT_NE(draws("garbage p=0.5 seed=7").find('.'), std::string::npos);
    // At p=0 and p=1 the outcome does not hang on the draw, so no seed is given.
    EXPECT_EQ(draws("cut p=0"), std::string(64, '.'));
    EXPECT_EQ(draws("cut p=1"), std::string(64, 'x'));
}

TEST(fault_plan, RefusesMalformedTextsAndKeepsThePlan) {
    fault_plan plan;
    // "always" keeps the plan alive to the end, where status 500 shows that none of the refused
    // texts replaced or cleared it.
    ASSERT_EQ(plan.set("status=500 always"), "");
    for (const char* text :
         {"status=99", "status=abc", "delay=-1", "p=2", "count=x", "explode", "drop=1"}) {
        EXPECT_NE(plan.set(text), "") << text;
    }
    EXPECT_EQ(plan.next().status, 500);
}

}  // namespace
}  // namespace localcloud
