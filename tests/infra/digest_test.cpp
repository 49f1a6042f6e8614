#include "infra/digest.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

TEST(DigestTest, HmacSha256MatchesTheStandardVectors) {
    const struct {
        std::string key;
        std::string data;
        std::string_view expected;
    } cases[] = {
        // RFC 4231, test cases 1, 2 and 6 (a key longer than the block, hashed first).
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.expected);
    }
}

TEST(DigestTest, FileDigestsMatchTheKnownValues) {
    const testutil::TempDir dir;
    std::ofstream(dir.path() / "nine") << "123456789";
    const auto digests = file_digests(dir.path() / "nine");
    ASSERT_OK(digests);
    EXPECT_EQ(digests->crc32c, 0xE3069283U);
    EXPECT_EQ(crc32c_base64(digests->crc32c), "4waSgw==");
    EXPECT_EQ(base64_encode(digests->md5), "JfnnlDI7RTiF9RgfG2JNCw==");
    EXPECT_EQ(digests->sha256_hex,
              "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");
    // Cloud Storage's values for an empty object.
    std::ofstream(dir.path() / "empty");
    const auto empty = file_digests(dir.path() / "empty");
    ASSERT_OK(empty);
    EXPECT_EQ(crc32c_base64(empty->crc32c), "AAAAAA==");
    EXPECT_EQ(base64_encode(empty->md5), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(crc32c("56789", crc32c("1234")), 0xE3069283U);
}

}  // namespace
}  // namespace corlen::infra
