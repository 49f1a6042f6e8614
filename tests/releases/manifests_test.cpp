/*
 * Turns literal JSON texts into the typed manifests of the releases code and checks both what is
 * read and how bad input is refused. A text goes through one of the parsers, and the result is
 * compared as a value or, through error_text, as the exact wording of the error. For the Corlen
 * manifest the parsed platforms go on to select_installer_artifact, so the choice of installer is
 * tested on parsed input rather than on hand-built structures. The tests work in memory, share
 * constants and small text builders but no changing state, and can run in any order.
 */
#include "releases/manifests.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "releases/self_update.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

// Makes a result comparable as text. A success becomes a marker instead of reading an error that
// is not there, so a parser that wrongly accepts its input shows up as a plain text difference.
template <class T>
std::string error_text(const error::Result<T>& result) {
    return result ? "<no error>" : error::debug_string(result.error());
}

// One complete version entry. The size is written as the integer 12 although it is read as a
// floating-point number, and "ab" passes as digest because the parser does not check its length.
constexpr std::string_view k_version =
    R"({"version":"1.4.0","release_date":"2025-03-01","jar":"brask-1.4.0.jar","sha256":"ab",)"
    R"("size_mb":12,"docker_tag":"1.4.0","min_java":"21","changelog":"Fixes"})";

TEST(ServiceManifestTest, ReadsAndRefusesByTheRules) {
    const ServiceVersionInfo version{.version = "1.4.0",
                                     .release_date = "2025-03-01",
                                     .jar = "brask-1.4.0.jar",
                                     .sha256 = "ab",
                                     .size_mb = 12.0,
                                     .docker_tag = "1.4.0",
                                     .min_java = "21",
                                     .changelog = "Fixes"};
    // Cut off right before the value of "versions", so a case supplies the array, further keys if
    // it wants them, and the closing brace.
    const std::string head = R"({"service":"tavo-brask","latest_version":"1.4.0","versions":)";
    // The rules in the table: unknown keys are ignored, a repeated known key is an error, a number
    // given as text is not converted, and a second value after the object is refused.
    const struct {
        std::string label;
        std::string text;
        // A manifest means the parse must succeed with this value. A string is the exact error
        // text, and an empty string asks for a Json error without fixing its wording.
        std::variant<ServiceManifest, std::string> expected;
    } cases[] = {
        {"one version, integer size", head + "[" + std::string(k_version) + "]}",
         ServiceManifest{"tavo-brask", "1.4.0", {version}}},
        {"no versions", head + "[]}", ServiceManifest{"tavo-brask", "1.4.0", {}}},
        {"extra keys", head + "[]," + R"("extra":{"x":1}})",
         ServiceManifest{"tavo-brask", "1.4.0", {}}},
        {"key twice", head + R"([],"service":"x"})", R"(Json("duplicate field `service`"))"},
        {"missing versions", R"({"service":"s","latest_version":"1"})",
         R"(Json("missing field `versions`"))"},
        {"missing field of a version", head + R"([{"version":"1"}]})",
         R"(Json("missing field `release_date`"))"},
        {"text as size",
         head + R"([{"version":"1","release_date":"d","jar":"j","sha256":"s","size_mb":"12",)"
                R"("docker_tag":"t","min_java":"21","changelog":"c"}]})",
         R"(Json("invalid type: string \"12\", expected f64"))"},
        {"a second value after it", head + "[]} {}", ""},
        {"not an object", "[]",
         R"(Json("invalid type: sequence, expected struct ServiceManifest"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = parse_service_manifest(c.text);
        if (const auto* manifest = std::get_if<ServiceManifest>(&c.expected)) {
            ASSERT_OK(parsed);
            EXPECT_EQ(*parsed, *manifest);
        } else if (std::get<std::string>(c.expected).empty()) {
            // Stops here on a wrongly accepted text, because the next line reads the error, which
            // a success does not have.
            ASSERT_FALSE(parsed);
            EXPECT_TRUE(parsed.error().is<error::Json>()) << error_text(parsed);
        } else {
            EXPECT_EQ(error_text(parsed), std::get<std::string>(c.expected));
        }
    }
}

TEST(ServiceManifestTest, WritesMembersInDeclaredOrder) {
    // The keys come in reverse order, so the expected text below can only be reached if writing
    // follows the declared order and not that of the input.
    const auto parsed = parse_service_manifest(R"({"versions":[)" + std::string(k_version) +
                                               R"(],"latest_version":"1.4.0","service":"s"})");
    ASSERT_OK(parsed);
    // The comparison is on text, since comparing JSON values could hide the key order. The size
    // read as 12 is written as 12.0.
    EXPECT_EQ(serialize_service_manifest(*parsed).dump(),
              R"({"service":"s","latest_version":"1.4.0","versions":[{"version":"1.4.0",)"
              R"("release_date":"2025-03-01","jar":"brask-1.4.0.jar","sha256":"ab",)"
              R"("size_mb":12.0,"docker_tag":"1.4.0","min_java":"21","changelog":"Fixes"}]})");
}

TEST(JarBuildMetaTest, PublishedMetadataReadsLikeTheLocalCopy) {
    // Left without its closing brace, so that a case can add keys or close the object at once.
    const std::string base =
        R"({"service":"s","short_sha":"a1","commit_sha":"c","build_id":"b","built_at":"t",)"
        R"("jar_file":"j","original_jar":"o")";
    // Nulls for "artifact" and "type" do not get in the way of reading the rest.
    ASSERT_OK(parse_jar_build_meta(base + R"(,"java_version":"21","artifact":null,"type":null})"));
    EXPECT_EQ(error_text(parse_jar_build_meta(base + "}")),
              R"(Json("missing field `java_version`"))");
}

TEST(JreManifestTest, ReadsAnObjectOfObjectsOfTexts) {
    // The outer key is the Java version and the inner one the platform. A version with no
    // platforms, like "25", is kept as an empty map and is not an error.
    const auto parsed =
        parse_jre_manifest(R"({"21":{"mac-x64":"jre-21.tar.gz","linux-x64":"l.tar.gz"},"25":{}})");
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->at("21").at("mac-x64"), "jre-21.tar.gz");
    EXPECT_TRUE(parsed->at("25").empty());
    // A text or a number at the wrong level, an array at the top and a second value at the end.
    // Only the kind of error is checked.
    for (const std::string_view bad :
         {R"({"21":"x"})", R"({"21":{"mac-x64":3}})", R"([])", R"({"21":{}} 1)"}) {
        SCOPED_TRACE(bad);
        const auto refused = parse_jre_manifest(bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<error::Json>());
    }
}

// Inserts its argument as raw JSON, so a caller can pass "null" as well as an object. The two
// braces at the end close "platforms" and the manifest.
std::string corlen_manifest(const std::string& macos) {
    return R"({"version":"0.4.0","release_date":"2025-04-01","release_notes":"n",)"
           R"("min_supported_version":"0.3.0","platforms":{"macos":)" +
           macos + "}}";
}

TEST(CorlenManifestTest, InstallerIsTheDmgOfTheFirstPresentArchitecture) {
    const std::string dmg = R"({"file":"%s","sha256":"ab","size_mb":12})";
    const auto artifact = [&dmg](const std::string& file) {
        std::string text = dmg;
        // Replaces the two characters of "%s" in a copy, which leaves the template ready for the
        // next call.
        return text.replace(text.find("%s"), 2, file);
    };
    // x64 goes before amd64 whatever their order in the text. An x64 entry that has no dmg ends
    // the search, so the universal dmg is not used as a substitute, while a null entry is passed
    // over as if absent.
    const struct {
        std::string label;
        std::string macos;
        std::optional<std::string> file;
    } cases[] = {
        {"x64 without dmg hides universal",
         R"({"x64":{"deb":)" + artifact("a.deb") + R"(},"universal":{"dmg":)" + artifact("u.dmg") +
             "}}",
         std::nullopt},
        {"amd64 only", R"({"amd64":{"dmg":)" + artifact("amd.dmg") + "}}", "amd.dmg"},
        {"x64 before amd64",
         R"({"amd64":{"dmg":)" + artifact("amd.dmg") + R"(},"x64":{"dmg":)" + artifact("x.dmg") +
             "}}",
         "x.dmg"},
        {"null architectures are absent",
         R"({"x64":null,"amd64":null,"universal":{"dmg":)" + artifact("u.dmg") + "}}", "u.dmg"},
        {"macos null", "null", std::nullopt},
        {"no architecture", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = parse_corlen_manifest(corlen_manifest(c.macos));
        ASSERT_OK(parsed);
        const auto chosen = select_installer_artifact(parsed->platforms, k_macos_installer);
        // Reduces the choice to its file name, so that "nothing chosen" and "wrong file" are
        // covered by one comparison.
        EXPECT_EQ(chosen ? std::optional(chosen->file) : std::nullopt, c.file);
        if (chosen) {
            EXPECT_EQ(chosen->size_mb, 12.0);
        }
    }
}

TEST(CorlenManifestTest, RequiredKeysAreRequired) {
    const auto parsed = parse_corlen_manifest(
        R"({"version":"1","release_date":"d","release_notes":"n","platforms":{},"x":1})");
    EXPECT_EQ(error_text(parsed), R"(Json("missing field `min_supported_version`"))");
    // The key is missing deep inside an artifact, yet the error names just the field and not the
    // path to it.
    const auto no_file =
        parse_corlen_manifest(corlen_manifest(R"({"x64":{"dmg":{"sha256":"a","size_mb":1}}})"));
    EXPECT_EQ(error_text(no_file), R"(Json("missing field `file`"))");
    // Unlike the keys above, "macos" may be left out: the manifest parses and the selection comes
    // back empty.
    const auto absent_macos = parse_corlen_manifest(
        R"({"version":"1","release_date":"d","release_notes":"n","min_supported_version":"0",)"
        R"("platforms":{}})");
    ASSERT_OK(absent_macos);
    EXPECT_FALSE(select_installer_artifact(absent_macos->platforms, k_macos_installer));
}

TEST(CorlenManifestTest, ThisBuildTakesTheDebianPackageOfLinux) {
    // Each wrong turn gives another name: m.dmg for the wrong system, x.dmg for the wrong package
    // kind on Linux.
    const auto parsed = parse_corlen_manifest(
        R"({"version":"1","release_date":"d","release_notes":"n","min_supported_version":"0",)"
        R"("platforms":{"macos":{"x64":{"dmg":{"file":"m.dmg","sha256":"a","size_mb":1}}},)"
        R"("linux":{"amd64":{"deb":{"file":"l.deb","sha256":"b","size_mb":2},)"
        R"("dmg":{"file":"x.dmg","sha256":"c","size_mb":3}}}}})");
    ASSERT_OK(parsed);
    // Without a second argument the installer kind of this build is used; the next check names the
    // Linux kind and must agree.
    EXPECT_EQ(select_installer_artifact(parsed->platforms).value().file, "l.deb");
    EXPECT_EQ(select_installer_artifact(parsed->platforms, k_linux_installer).value().file,
              "l.deb");
}

}  // namespace
}  // namespace corlen::releases
