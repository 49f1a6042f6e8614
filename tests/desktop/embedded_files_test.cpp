// Serving the embedded interface files: the look-up order, the media types, the entry page for
// routes but not for missing files, and the real build's table.
#include "desktop/embedded_files.hpp"

#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "support/expected.hpp"

namespace corlen::desktop {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // `size` goes in as the room in the buffer and comes back as the number of bytes written. The
    // buffer is then cut to it, so that no unused zeros follow the stream.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

class EmbeddedFiles : public ::testing::Test {
  protected:
    // The entry is built from the element just stored in `m_bytes`, so the compressed bytes are
    // added first and live in the fixture for the whole test.
    void add(std::string_view path, std::string_view content) {
        m_bytes.push_back(compress(content));
        m_files.push_back({path, m_bytes.back()});
    }
    void SetUp() override {
        // Seven files are added below, so with eight slots the outer vector does not reallocate
        // while entries are made from its elements. Raise this number along with the files.
        m_bytes.reserve(8);
        // The entry page has to stay first: the test without an entry page removes it by erasing
        // the first element.
        add("/index.html", "entry");
        add("/main-ABC.js", "main");
        add("/styles-X.css", "styles");
        add("/media/icons-Y.woff2", "font");
        add("/guide.html", "guide");
        add("/docs/index.html", "docs");
        add("/data.json", "{}");
    }
    std::vector<std::vector<std::uint8_t>> m_bytes;
    std::vector<EmbeddedFile> m_files;
};

TEST_F(EmbeddedFiles, LookUpOrderAndMediaTypes) {
    struct Case {
        std::string_view path;
        std::string_view content;
        std::string_view type;
    };
    // The last two rows show the steps between an exact match and the entry page: "/guide" finds
    // "/guide.html" and "/docs" finds "/docs/index.html". "/dashboard" matches neither form and so
    // gets the entry page.
    const Case cases[] = {
        {"/", "entry", "text/html"},
        {"/index.html", "entry", "text/html"},
        {"/dashboard", "entry", "text/html"},
        {"/settings", "entry", "text/html"},
        {"/remote-shell", "entry", "text/html"},
        {"/main-ABC.js", "main", "text/javascript"},
        {"/styles-X.css", "styles", "text/css"},
        {"/media/icons-Y.woff2", "font", "font/woff2"},
        {"/data.json", "{}", "application/json"},
        {"/guide", "guide", "text/html"},
        {"/docs", "docs", "text/html"},
    };
    for (const Case& c : cases) {
        // The result has two layers: the outer one says whether serving worked, the inner one
        // whether there is such a file. A missing file is therefore a success holding nothing.
        const auto served = serve_embedded_file(m_files, c.path);
        ASSERT_OK(served);
        ASSERT_TRUE(served->has_value()) << c.path;
        EXPECT_EQ((*served)->bytes, c.content) << c.path;
        EXPECT_EQ((*served)->media_type, c.type) << c.path;
    }
}

TEST_F(EmbeddedFiles, MissingFilesWithAnExtensionAreNotFoundNotTheEntryPage) {
    // An extension in the last part of the path marks a file and not a route. A page asking for
    // "/main-OLD.js" would otherwise receive HTML where it expects a script.
    for (const std::string_view path :
         {"/x.js", "/main-OLD.js", "/media/gone.woff2", "/favicon.ico", "/a/b.css"}) {
        const auto served = serve_embedded_file(m_files, path);
        ASSERT_OK(served);
        EXPECT_FALSE(served->has_value()) << path;
    }
}

TEST_F(EmbeddedFiles, WithoutAnEntryPageNothingStandsInForRoutes) {
    // "/docs/index.html" is still in the table and must not be taken as the entry page for other
    // routes.
    m_files.erase(m_files.begin());
    const auto served = serve_embedded_file(m_files, "/dashboard");
    ASSERT_OK(served);
    EXPECT_FALSE(served->has_value());
}

TEST(BrotliDecode, RefusesCorruptAndTruncatedInput) {
    // The long run of one letter shrinks to very little, so the decoder has to produce far more
    // bytes than it is given. The "end" shows that the last part arrives too.
    const auto whole = compress(std::string(10000, 'x') + "end");
    ASSERT_EQ(brotli_decode(whole).value(), std::string(10000, 'x') + "end");
    // With the last two bytes gone the stream never reaches its end. That must be an error, not
    // the part of the text decoded so far.
    const std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 2);
    EXPECT_FALSE(brotli_decode(truncated).has_value());
    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decode(garbage).has_value());
}

TEST(EmbeddedUi, TheBuildsFilesServeAsTheWindowNeedsThem) {
    const auto files = embedded_ui_files();
    const auto entry = serve_embedded_file(files, "/");
    ASSERT_OK(entry);
    ASSERT_TRUE(entry->has_value());
    // This reference points into `entry`, which has to live as long as `html` is used.
    const std::string& html = (*entry)->bytes;
    EXPECT_NE(html.find("<html lang=\"en\""), std::string::npos);
    EXPECT_NE(html.find("<title>Tavo Corlen</title>"), std::string::npos);
    EXPECT_NE(html.find("<base href=\"/\">"), std::string::npos);
    EXPECT_NE(html.find("type=\"module\""), std::string::npos);

    // The sum is of the bytes as embedded, still compressed, and not of the decoded size the
    // window receives.
    std::size_t compressed = 0;
    bool has_font = false;
    for (const EmbeddedFile& file : files) {
        compressed += file.brotli.size();
        // Each file is asked for by its own path, so this also decodes every stream in the table
        // once.
        const auto served = serve_embedded_file(files, file.path);
        ASSERT_OK(served);
        ASSERT_TRUE(served->has_value()) << file.path;
        // An empty file and one made of nothing but spaces both give npos here and fail.
        EXPECT_NE((*served)->bytes.find_first_not_of(' '), std::string::npos) << file.path;
        if (file.path.ends_with(".js")) {
            EXPECT_EQ((*served)->media_type, "text/javascript") << file.path;
        }
        has_font = has_font || file.path.ends_with(".woff2");
        // The interface loads nothing from a web-font service: the fonts ship with it.
        EXPECT_EQ((*served)->bytes.find("fonts.googleapis.com"), std::string::npos) << file.path;
        EXPECT_EQ((*served)->bytes.find("fonts.gstatic.com"), std::string::npos) << file.path;
    }
    EXPECT_TRUE(has_font);
    EXPECT_LE(compressed, 330'000U) << "the embedded interface grew past its size budget";
}

}  // namespace
}  // namespace corlen::desktop
