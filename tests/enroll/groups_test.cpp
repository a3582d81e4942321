// Face groups: the managed list, insert and update, the refused deletions,
// reading and replacing the whole table, and the note to the local helper
// service that the group list changed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll_fixture.h"

using enroll_test::EnrollDb;
using enroll_test::field;
using tlx_test::LogCapture;

namespace {

// Builds a zeroed, terminated group record. The display name is "D-" plus the name, so a swap of
// the two columns would show in the stored text.
FaceGroupRecord group(int id, const std::string& name, const std::string& color = "#112233") {
    FaceGroupRecord g;
    memset(&g, 0, sizeof g);
    g.group_id = id;
    strncpy(g.name, name.c_str(), sizeof g.name - 1);
    strncpy(g.display_name, ("D-" + name).c_str(), sizeof g.display_name - 1);
    strncpy(g.display_color, color.c_str(), sizeof g.display_color - 1);
    return g;
}

// A stand-in for the local helper service on its fixed loopback port: it
// answers every request and keeps what it received.
class FakeHelper {
  public:
    // Another test process may hold the port for a moment: a bounded retry.
    bool start() {
        // At most 100 tries with a pause of 100 ms, so a port that stays taken fails the test
        // after about ten seconds.
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd_ = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(tlx::kHelperPort);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            // Each try uses a new socket. Resetting fd_ to -1 lets the check after the loop tell a
            // bound socket from a failed last try.
            close(fd_);
            fd_ = -1;
            tlx::sleep_ms(100);
        }
        if (fd_ < 0) return false;
        // The socket is bound before the thread starts, so a request sent once start() has
        // returned waits in the socket even if the loop has not polled yet.
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // The order matters: the flag ends the loop, the join waits for it, and the socket is closed
    // last because serve() uses it until then. A second call does nothing, which the destructor
    // relies on after an explicit stop().
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    ~FakeHelper() { stop(); }
    // Returns a copy taken under the lock, because the serving thread may append at the same time.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long stop() waits for the loop to see its flag.
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            {
                // The request is stored before the reply goes out, so a caller that has received
                // its "ok" can count on finding the request in requests(). The lock ends before
                // the send.
                std::lock_guard<std::mutex> lock(mu_);
                requests_.emplace_back(buf, static_cast<size_t>(n));
            }
            sendto(fd_, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace

// The template brings groups 0, 1 and 10000. The managed list shows neither 10000 nor the inserted
// 256.
TEST_F(EnrollDb, GroupListHoldsManagedGroupsInIdOrder) {
    exec("insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values('12', 'Staff')");
    exec("insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values('256', 'Edge')");
    exec("insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values('3', 'VIP')");
    FaceGroupList* list = nullptr;
    ASSERT_EQ(tlx2_face_group_list(db_, &list), 0);
    ASSERT_EQ(list->count, 4);
    // Ids are inserted as text and out of order. Sorted as text, 12 would come before 3, so this
    // order proves a numeric sort.
    const int ids[] = {0, 1, 3, 12};
    const char* names[] = {"Authorized", "Unauthorized", "VIP", "Staff"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(+list->items[i].group_id, ids[i]);
        EXPECT_EQ(field(list->items[i].name, sizeof list->items[i].name), names[i]);
        // Groups 3 and 12 were stored without a colour, and this call fills in black for them,
        // whereas tlx2_face_group_list_get leaves the text empty.
        EXPECT_EQ(field(list->items[i].display_color, sizeof list->items[i].display_color),
                  "#000000");
    }
    EXPECT_EQ(tlx2_face_group_list_free(list), 0);
    EXPECT_EQ(tlx2_face_group_list_free(nullptr), 0);

    LogCapture log;
    EXPECT_EQ(tlx2_face_group_list(db_, nullptr), 2);
    EXPECT_TRUE(log.contains_prefix("tlx2_face_group_list: ret_list("));
}

// The last argument picks the action: 1 inserts and 0 updates. A second insert of id 5 gives 10
// and a log line, and the update then changes the same row.
TEST_F(EnrollDb, GroupInsertUpdateAndDuplicate) {
    FaceGroupRecord g = group(5, "Friends");
    EXPECT_EQ(tlx2_face_group_update(db_, &g, 1), 0);
    EXPECT_EQ(one("select FACE_GROUP_NAME || FACE_GROUP_DISPNAME || FACE_GROUP_DISPCOLOR from "
                  "FACE_GROUP where FACE_GROUP_ID = '5'"),
              "FriendsD-Friends#112233");
    LogCapture log;
    EXPECT_EQ(tlx2_face_group_update(db_, &g, 1), 10);
    EXPECT_TRUE(log.contains_prefix("tlx2_face_group_update: error msg: "));
    g = group(5, "Family", "#ffffff");
    EXPECT_EQ(tlx2_face_group_update(db_, &g, 0), 0);
    EXPECT_EQ(one("select FACE_GROUP_NAME || FACE_GROUP_DISPCOLOR from FACE_GROUP where "
                  "FACE_GROUP_ID = '5'"),
              "Family#ffffff");
}

TEST_F(EnrollDb, GroupDeleteRefusesReservedOutOfRangeAndInUse) {
    for (int id : {5, 6, 256}) {
        FaceGroupRecord g = group(id, "G" + std::to_string(id));
        ASSERT_EQ(tlx2_face_group_update(db_, &g, 1), 0);
    }
    // One enrolled face in group 5 is enough to block the deletion of that group.
    enroll("member", 5, "M");
    struct Case {
        uint32_t id;
        int32_t result;
        std::string line;
    } cases[] = {
        {0, 2, "tlx2_face_group_delete: Can not delete group id 0~2"},
        {1, 2, "tlx2_face_group_delete: Can not delete group id 0~2"},
        {2, 2, "tlx2_face_group_delete: Can not delete group id 0~2"},
        {257, 2, "tlx2_face_group_delete: invalid group id(257) > 256"},
        {300, 2, "tlx2_face_group_delete: invalid group id(300) > 256"},
        {10000, 2, "tlx2_face_group_delete: invalid group id(10000) > 256"},
        {65535, 2, "tlx2_face_group_delete: invalid group id(65535) > 256"},
        {5, 2, "tlx2_face_group_delete: GroupId(5) still in use"},
        {6, 0, ""},
        {256, 0, ""},
    };
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying this
    // one.
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(tlx2_face_group_delete(db_, c.id), c.result) << c.id;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
    // The ids are text, so the cast gives numeric order. Groups 6 and 256 are gone, 5 stays
    // because of its member, and the refused ids 0, 1 and 10000 are still there.
    EXPECT_EQ(one("select group_concat(FACE_GROUP_ID) from (select FACE_GROUP_ID from FACE_GROUP "
                  "order by cast(FACE_GROUP_ID as int))"),
              "0,1,5,10000");
}

TEST_F(EnrollDb, GroupListGetFillsUpToCapacity) {
    exec("insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values('9', 'NoColour')");
    FaceGroupRecord out[8];
    memset(out, 0xAB, sizeof out);
    // n carries the capacity in and the number of records written out, so it has to be set again
    // before each call.
    uint32_t n = 8;
    ASSERT_EQ(tlx2_face_group_list_get(db_, out, &n), 0);
    ASSERT_EQ(n, 4u);  // every group, 10000 included
    bool saw_unknown = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (out[i].group_id == 10000) saw_unknown = true;
        if (out[i].group_id == 9) {
            // The colour and display name are NULL in this row and must arrive as empty texts over
            // the 0xAB pattern.
            EXPECT_EQ(field(out[i].display_color, sizeof out[i].display_color), "");
            EXPECT_EQ(field(out[i].display_name, sizeof out[i].display_name), "");
        }
    }
    EXPECT_TRUE(saw_unknown);
    n = 2;
    // With room for two of the four groups the call still returns 0, so the result gives no sign
    // that groups were left out.
    ASSERT_EQ(tlx2_face_group_list_get(db_, out, &n), 0);
    EXPECT_EQ(n, 2u);
    n = 8;
    EXPECT_EQ(tlx2_face_group_list_get(nullptr, out, &n), 2);
    // A failed call also sets the count to 0, so a loop over n does not read old records.
    EXPECT_EQ(n, 0u);
}

// The only test that talks to the helper port, so test processes running
// side by side do not answer each other's requests.
TEST_F(EnrollDb, ReplacingTheGroupListNotifiesTheHelper) {
    // The length is passed because the request contains zero bytes; without it the string would
    // end after the first two.
    const std::string expected("\x50\x51\x00\x00\x02\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00",
                               16);
    EXPECT_EQ(tlx::face_groups_changed_request(), expected);
    {
        // The inner scope closes the helper's port before the part below that needs nobody
        // listening.
        FakeHelper helper;
        ASSERT_TRUE(helper.start());
        FaceGroupRecord groups[] = {group(0, "Staff"), group(40, "Guests")};
        LogCapture log;
        ASSERT_EQ(tlx2_face_group_list_set(db_, groups, 2), 0);
        // The set call replaces the table rather than merging, so the template's groups 1 and
        // 10000 are gone and 0 has its new name.
        EXPECT_EQ(one("select group_concat(FACE_GROUP_ID || ':' || FACE_GROUP_NAME) from "
                      "FACE_GROUP"),
                  "0:Staff,40:Guests");
        EXPECT_FALSE(log.contains("exec_retail_msg: [ZEVOdized] Recv msg rep fail"));
        std::vector<std::string> got = helper.requests();
        ASSERT_FALSE(got.empty());
        // More than one request is tolerated as long as each has the expected bytes.
        for (const std::string& r : got) EXPECT_EQ(r, expected);

        // An empty list removes every group, the template's too, and still notifies.
        size_t before = got.size();
        ASSERT_EQ(tlx2_face_group_list_set(db_, nullptr, 0), 0);
        EXPECT_EQ(count("select count(*) from FACE_GROUP"), 0);
        EXPECT_GT(helper.requests().size(), before);
        helper.stop();
    }

    // Without a listener the call neither fails nor waits out the reply time.
    LogCapture log;
    FaceGroupRecord one_group[] = {group(7, "Seven")};
    // The launch policy must be async: a deferred call would not start by itself, and wait_for
    // would report it as deferred instead of ready.
    auto call =
        std::async(std::launch::async, [&] { return tlx2_face_group_list_set(db_, one_group, 1); });
    // Half the reply time is the limit, so a call that waits for the full reply time fails here.
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(tlx::kHelperReplyWaitMs / 2)),
              std::future_status::ready);
    EXPECT_EQ(call.get(), 0);
    EXPECT_TRUE(log.contains("exec_retail_msg: [ZEVOdized] Recv msg rep fail"));
    // The table was replaced although nobody received the note.
    EXPECT_EQ(count("select count(*) from FACE_GROUP"), 1);

    EXPECT_EQ(tlx2_face_group_list_set(nullptr, one_group, 1), 2);
}
