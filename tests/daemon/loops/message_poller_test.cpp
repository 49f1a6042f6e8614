// The inbox poller's passes against the fake Google server's document database.
#include "daemon/loops/message_poller.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/loops/loop_fixtures.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::daemon {
namespace {

using Lines = std::vector<std::string>;

// m_seen and m_cloud_key live in the fixture and go into each pass, so successive passes in a test
// behave like rounds of one running poller.
class MessagePollerTest : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }

    // A message created `minute` minutes into the hour; later minutes are newer.
    void put_message(const std::string& id, const char* type, const std::string& subject, bool read,
                     int minute) {
        // The minute is padded to two digits to keep the timestamp valid, so `minute` must stay
        // between 0 and 59. Putting the same id again replaces the message, which is how a test
        // flips its read flag.
        google().put_document(
            "hospital/H1/inbox/" + id,
            {{"message_type", {{"stringValue", type}}},
             {"subject", {{"stringValue", subject}}},
             {"read", {{"booleanValue", read}}},
             {"created_at", {{"timestampValue", fmt::format("2025-03-07T14:{:02}:00Z", minute)}}}});
    }

    PollerPass pass() { return message_poller_pass(m_seen, m_cloud_key); }

    testutil::FirestoreSetup m_setup;
    LogFile m_log;
    std::set<std::string> m_seen;
    StateLog m_cloud_key;
};

TEST_F(MessagePollerTest, EachUnreadMessageIsLoggedOnceNewestFirst) {
    put_message("m1", "sa_key", "New key", false, 1);
    put_message("m2", "config_update", "Settings", true, 2);
    put_message("m3", "file", "Report \u2014 March", false, 3);
    // m2 is already read, so it is not announced, but it still counts in the total of 3.
    EXPECT_EQ(pass().announced, (Lines{"m3", "m1"}));
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"INFO Message poller: new message [m3] File \u2014 Report \u2014 March",
                     "INFO Message poller: new message [m1] SaKey \u2014 New key",
                     "DEBUG Message poller: 3 messages total, 2 unread"}));

    // Still unread, and a read one turned unread: neither is new to this poller.
    put_message("m2", "config_update", "Settings", false, 2);
    // m2 was remembered in the first pass although it was read then, so turning it unread does not
    // announce it now.
    put_message("m4", "alert", "Disk", false, 4);
    // A message type the poller does not know is logged as Info and is not dropped.
    put_message("m5", "unknown kind", "Hello", false, 5);
    const PollerPass second = pass();
    EXPECT_EQ(second.announced, (Lines{"m5", "m4"}));
    EXPECT_EQ(second.total, 5U);
    EXPECT_EQ(second.unread, 5U);
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"INFO Message poller: new message [m5] Info \u2014 Hello",
                     "INFO Message poller: new message [m4] Alert \u2014 Disk",
                     "DEBUG Message poller: 5 messages total, 5 unread"}));

    // A poller started afresh (the daemon restarted) knows none of them.
    m_seen.clear();
    // m_seen is the poller's whole memory of announced messages, so clearing it is enough to
    // imitate a restart.
    EXPECT_EQ(pass().announced, (Lines{"m5", "m4", "m3", "m2", "m1"}));
    EXPECT_TRUE(google().document_fields("hospital/H1/inbox/m1").value()["read"] ==
                (nlohmann::json{{"booleanValue", false}}))
        << "nothing is marked read";
}

TEST_F(MessagePollerTest, OnlyTheFiftyNewestCount) {
    // Minutes run from 0 to 50, making m00 the oldest of 51 messages and the one left outside the
    // fifty newest.
    for (int i = 0; i < 51; ++i) {
        put_message(fmt::format("m{:02}", i), "info", "x", false, i);
    }
    const PollerPass first = pass();
    EXPECT_EQ(first.total, 50U);
    EXPECT_EQ(first.announced.size(), 50U);
    EXPECT_FALSE(m_seen.contains("m00")) << "the oldest is neither logged nor seen";
}

TEST_F(MessagePollerTest, EmptyInboxAndFailures) {
    EXPECT_EQ(pass().total, 0U);
    EXPECT_EQ(m_log.new_loop_lines(), (Lines{"DEBUG Message poller: 0 messages total, 0 unread"}));

    // A failed query must end as fetch_failed, distinct from the empty inbox above, which is a
    // successful fetch of zero messages.
    google().inject(testutil::FakeEndpoint::firestore_query,
                    testutil::InjectedFault::answer(503, testutil::google_error_body(503, "x")));
    EXPECT_EQ(pass().end, PollerPass::End::fetch_failed);
    EXPECT_TRUE(m_log.one_new_line(
        "WARN Message poller: failed to fetch messages: Firestore query error: "));

    // The key stays valid and only the hospital code is empty, so the code alone decides how the
    // pass ends.
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    // Counted before the pass, so the equality below proves that it returned without asking the
    // database.
    const auto requests = google().firestore_requests().size();
    EXPECT_EQ(pass().end, PollerPass::End::no_hospital_code);
    EXPECT_EQ(m_log.new_loop_lines(), Lines{}) << "silent";
    EXPECT_EQ(google().firestore_requests().size(), requests);

    // An integer where text is expected makes the whole configuration unreadable; it is not
    // treated as an absent code.
    std::ofstream(config::config_file_path()) << "hospital_code = 5\n";
    EXPECT_EQ(pass().end, PollerPass::End::no_config);
    EXPECT_TRUE(
        m_log.one_new_line("WARN Message poller: failed to load config: Invalid "
                           "configuration: Failed to parse config: "));
    // None of the passes above, empty or failed, may leave an id behind, or a later message could
    // be missed.
    EXPECT_TRUE(m_seen.empty());
}

TEST_F(MessagePollerTest, NoCloudKeyIsSaidOnceAndAgainWhenItChanges) {
    put_message("m1", "info", "Hello", false, 1);
    // The second round takes the key away again after it worked, so the notice has to come back on
    // each change and not just once per process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        testutil::FirestoreSetup::write_config("H1", "");
        const auto requests = google().firestore_requests().size();
        // Three passes without a key, yet the log check below allows a single line for all of
        // them.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pass().end, PollerPass::End::no_cloud_key);
        }
        EXPECT_EQ(google().firestore_requests().size(), requests);
        EXPECT_EQ(m_log.new_loop_lines(), Lines{"INFO " + std::string(k_poller_no_key_text)});

        testutil::FirestoreSetup::write_config("H1", m_setup.key_path().string());
        EXPECT_EQ(pass().end, PollerPass::End::fetched);
        const Lines lines = m_log.new_loop_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "INFO " + std::string(k_poller_key_text));
        // The line about the key comes first, ahead of the lines about messages, and appears once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1);
    }
}

}  // namespace
}  // namespace corlen::daemon
