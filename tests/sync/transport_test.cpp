// Frame transport: framing at both ends, length caps, opcode rules, bounded
// sends and shutdown of a blocked receive.
#include "sync/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/util/util.h"
#include "support/fake_master.h"
#include "support/support.h"

namespace {

using tlx_test::raw_frame;
using tlx_test::raw_header;

// Tests run the frame functions over a local socket pair, with fd[0] as the end under test and
// fd[1] as a peer whose bytes are written and read by hand. A frame is a five-byte header, made of
// an opcode and a four-byte length, followed by the payload. Two receivers are covered, frame_recv
// for the client and wait_cmd for the master, and they return the opcode, or -1 for an error;
// wait_cmd returns 0 when nothing arrives in time. Later tests check the JSON command and reply
// texts and the logging of failed connects. The pair closes both descriptors itself, so a thread
// using one must be joined before the pair goes out of scope.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
    void put(const std::string& bytes) {
        // A failed ASSERT leaves put but not the calling test, which goes on and fails at its own
        // checks.
        ASSERT_EQ(tlx::send_all(fd[1], bytes.data(), bytes.size(), 2000),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The caller must give the exact byte count: asking for more than was sent waits up to 2
    // seconds and then fails.
    std::string take(size_t n) {
        std::string s(n, '\0');
        EXPECT_EQ(tlx::recv_exact(fd[1], &s[0], n, 2000), static_cast<ssize_t>(n));
        return s;
    }
};

TEST(FrameTransport, ClientTextCarriesNoNulAndMasterTextEndsInOne) {
    Pair p;
    ASSERT_EQ(tlx::frame_send_text(p.fd[0], "{\"cmd\":\"get_time\"}"), 0);
    // The 5 header bytes are followed by the 18 characters of the text, with no terminator.
    EXPECT_EQ(p.take(5 + 18), raw_frame(1, "{\"cmd\":\"get_time\"}"));
    ASSERT_EQ(tlx::frame_send_master_text(p.fd[0], "{}"), 0);
    // The length field counts the NUL, so "{}" travels as 3 payload bytes and 8 bytes in total.
    EXPECT_EQ(p.take(8), raw_header(1, 3) + std::string("{}\0", 3));
    // An empty text goes as a ping.
    ASSERT_EQ(tlx::frame_send_text(p.fd[0], ""), 0);
    EXPECT_EQ(p.take(5), raw_header(9, 0));
}

// Frames being received take their length from one bound over all
// connections, and their buffers grow only as bytes arrive: a frame that
// finds no room waits, and its connection ends when none comes in time; a
// small frame needs no room.
TEST(FrameTransport, FramesInFlightTakeTheirLengthFromOneBound) {
    tlx::set_frame_budget(1 << 20);
    Pair slow, other;
    std::string big(1 << 20, 'b');
    std::string got;
    int op = -2;
    std::thread reader(
        [&] { op = tlx::wait_cmd(slow.fd[0], 1000, got, tlx::kFrameMaxPayload, 5000); });
    slow.put(raw_header(2, static_cast<uint32_t>(big.size())) + big.substr(0, 1000));
    ASSERT_TRUE(tlx_test::wait_until([] { return tlx::frame_bytes_in_flight() == (1u << 20); }));
    {
        std::thread writer([&] { other.put(raw_frame(2, std::string(100 * 1024, 'o'))); });
        tlx_test::LogCapture log;
        std::string out;
        EXPECT_EQ(tlx::wait_cmd(other.fd[0], 1000, out, tlx::kFrameMaxPayload, 300), -1);
        EXPECT_TRUE(
            log.contains_prefix("wait_cmd: frames in flight hold the bound, frame of "
                                "102400 bytes not taken"));
        writer.join();
    }
    Pair small;
    small.put(raw_frame(2, std::string(1000, 's')));
    std::string out;
    EXPECT_EQ(tlx::wait_cmd(small.fd[0], 1000, out, tlx::kFrameMaxPayload, 300), 2);
    EXPECT_EQ(out.size(), 1000u);
    slow.put(big.substr(1000));
    reader.join();
    EXPECT_EQ(op, 2);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(tlx::frame_bytes_in_flight(), 0u);
    tlx::set_frame_budget(0);
}

TEST(FrameTransport, TextFramesWithAndWithoutNulReadTheSame) {
    // The second payload needs its explicit length of 12, 7 for the text, 1 for the NUL and 4 for
    // junk, or the string would stop at the NUL. Readers must cut the text there.
    for (std::string payload : {std::string("{\"a\":1}"), std::string("{\"a\":1}\0junk", 12)}) {
        Pair p;
        p.put(raw_frame(1, payload));
        tlx::Frame f;
        ASSERT_EQ(tlx::frame_recv(p.fd[0], 1000, f), 1);
        EXPECT_EQ(f.opcode, 1);
        EXPECT_EQ(f.text(), "{\"a\":1}");
        p.put(raw_frame(1, payload));
        // The old content shows that a text frame replaces the output instead of adding to it.
        std::string out = "old";
        EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), 1);
        EXPECT_EQ(out, "{\"a\":1}");
    }
}

TEST(FrameTransport, WaitCmdAnswersPingWithFiveBytePongAndAppendsBinary) {
    Pair p;
    p.put(raw_header(9, 0));
    std::string out = "keep";
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), 9);
    // The pong is opcode 10 (0x0a) and four zero length bytes.
    EXPECT_EQ(p.take(5), std::string("\x0a\x00\x00\x00\x00", 5));
    p.put(raw_header(10, 0));
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), 10);
    p.put(raw_frame(2, std::string("\x01\x00", 2)));
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), 2);
    // Ping and pong left the output alone, and the binary payload was added with its zero byte: 4
    // + 2 = 6 bytes.
    EXPECT_EQ(out, std::string("keep\x01\x00", 6));
    // An empty text reaches the master as an empty text.
    p.put(raw_header(1, 0));
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 20, out), 0);  // nothing within the time-out
}

TEST(FrameTransport, OpcodesOutsideTheFourAreRejectedAtBothEnds) {
    struct Case {
        uint8_t op;
        const char* master_log;
    };
    // The values sit at the edges of the accepted opcodes 1, 2, 9 and 10. Values outside 1 to 10
    // are logged as invalid, while the gap from 3 to 8 is logged as unknown.
    const Case cases[] = {
        {0, "wait_cmd: Invalid OPCode(0)"},     {3, "wait_cmd: Unknown opcode(3)"},
        {8, "wait_cmd: Unknown opcode(8)"},     {11, "wait_cmd: Invalid OPCode(11)"},
        {255, "wait_cmd: Invalid OPCode(255)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        tlx_test::LogCapture logs;
        Pair p;
        p.put(raw_frame(c.op, "xy"));
        std::string out;
        EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), -1);
        EXPECT_TRUE(logs.contains(c.master_log));
        // A new pair is used because the rejected frame's payload may still be waiting in the
        // first one and would be read as a header.
        Pair q;
        q.put(raw_frame(c.op, "xy"));
        tlx::Frame f;
        EXPECT_EQ(tlx::frame_recv(q.fd[0], 1000, f), -1);
        // The client's complaint goes to the log, never to standard output.
        EXPECT_TRUE(logs.contains("frame_recv: Unknown opcode(" + std::to_string(c.op) + ")"));
    }
}

TEST(FrameTransport, OversizedLengthIsRefusedWithoutReadingThePayload) {
    // 10485760 is 10 * 1024 * 1024, the first length refused; 0xFFFFFFFF is the largest the field
    // can hold and would turn negative in a signed 32-bit integer.
    for (uint32_t len : {10485760u, 0xFFFFFFFFu}) {
        tlx_test::LogCapture logs;
        Pair p;
        // Only the header is sent: a reader that tried to read (or allocate)
        // the payload would block here until the time-out instead.
        p.put(raw_header(1, len));
        std::string out;
        int64_t t0 = tlx::tick_ms();
        EXPECT_EQ(tlx::wait_cmd(p.fd[0], 1000, out), -1);
        EXPECT_TRUE(logs.contains("wait_cmd: Invalid payload_len(" + std::to_string(len) + ")"));
        p.put(raw_header(2, len));
        tlx::Frame f;
        EXPECT_EQ(tlx::frame_recv(p.fd[0], 1000, f), -1);
        // The bound of 900 ms covers both receives and is below the 1000 ms time-out of one, so a
        // single wait for the payload is enough to fail.
        EXPECT_LT(tlx::tick_ms() - t0, 900);
    }
}

TEST(FrameTransport, OneByteUnderTheLimitIsAccepted) {
    Pair p;
    std::string payload(10485759, 'b');
    // The payload is far larger than a socket buffer, so the write needs a reader at the same
    // time; on one thread it would stall until put times out.
    std::thread writer([&] { p.put(raw_frame(2, payload)); });
    std::string out;
    EXPECT_EQ(tlx::wait_cmd(p.fd[0], 5000, out), 2);
    writer.join();
    EXPECT_EQ(out.size(), payload.size());
    // The sender refuses the same limit itself.
    EXPECT_EQ(tlx::frame_send(p.fd[0], 2, std::string(10485760, 'x').data(), 10485760), -1);
}

TEST(FrameTransport, ShortFrameIsAnError) {
    Pair p;
    p.put(raw_header(1, 10) + "abc");
    // Ending the write side gives the reader an end of stream after 3 of the 10 promised bytes, so
    // it need not wait for the time-out.
    shutdown(p.fd[1], SHUT_WR);
    tlx::Frame f;
    EXPECT_EQ(tlx::frame_recv(p.fd[0], 1000, f), -1);
}

TEST(FrameTransport, SendToAPeerThatNeverReadsEndsInTime) {
    Pair p;
    // 8 MiB will not fit in the socket buffers, so the send has to block and run into its 200 ms
    // limit. The result is -1 even though part of the data was taken.
    std::string big(8 << 20, 'z');
    int64_t t0 = tlx::tick_ms();
    EXPECT_EQ(tlx::send_all(p.fd[0], big.data(), big.size(), 200), -1);
    EXPECT_LT(tlx::tick_ms() - t0, 2000);
}

TEST(FrameTransport, ShutdownEndsABlockedReceiveAtOnce) {
    Pair p;
    int result = 99;
    std::thread reader([&] {
        tlx::Frame f;
        // The 20 second time-out is far above the 1 second allowed below, so a quick return must
        // come from the shutdown.
        result = tlx::frame_recv(p.fd[0], 20000, f);
    });
    // This gives the reader time to enter its blocking receive before the socket is shut down.
    tlx::sleep_ms(50);
    int64_t t0 = tlx::tick_ms();
    // Shutdown wakes the blocked receive and leaves the descriptor valid. Closing it instead need
    // not wake the reader, and the number could be reused while the thread still holds it.
    tlx::shutdown_socket(p.fd[0]);
    // The join must come before result is read, since the reader thread writes it without a lock.
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(tlx::tick_ms() - t0, 1000);
}

TEST(FrameTransport, RepliesNeedAnIntegerError) {
    Json::Value root;
    // Starting from -7 shows that a successful parse really writes the 0.
    int error = -7;
    EXPECT_TRUE(tlx::parse_reply("{\"error\":0,\"err_msg\":\"ok\"}", root, error));
    EXPECT_EQ(error, 0);
    // The bad inputs are empty text, text that is not JSON, an array in place of an object, a
    // missing error field, and an error given as a string or a fraction.
    for (const char* bad : {"", "not json", "[0]", "{}", "{\"error\":\"0\"}", "{\"error\":0.5}"}) {
        EXPECT_FALSE(tlx::parse_reply(bad, root, error)) << bad;
    }
}

TEST(FrameTransport, TimeReplyFailsOnlyWhenItCannotBeParsed) {
    struct Case {
        const char* reply;
        bool ok;
        int64_t seconds;
    };
    for (Case c : {Case{"{\"error\":0,\"utc_timestamp\":1700000000}", true, 1700000000},
                   // No usable time reads as 0: an old time, taken without the clock.
                   Case{"{\"error\":0,\"err_msg\":\"ok\"}", true, 0},
                   Case{"{\"error\":0,\"utc_timestamp\":null}", true, 0},
                   Case{"{\"error\":0,\"utc_timestamp\":\"soon\"}", true, 0},
                   Case{"{\"error\":1,\"utc_timestamp\":1700000000}", false, -1},
                   Case{"not json", false, -1}, Case{"{\"utc_timestamp\":5}", false, -1}}) {
        int64_t seconds = -1;
        EXPECT_EQ(tlx::parse_time_reply(c.reply, seconds), c.ok) << c.reply;
        EXPECT_EQ(seconds, c.seconds) << c.reply;
    }
}

TEST(FrameTransport, CommandTexts) {
    // JsonCpp keeps object members sorted by name, so the expected text lists them alphabetically
    // whatever order the code sets them in. The quote in the password must come out escaped.
    EXPECT_EQ(tlx::login_command("u", "p\"w", 1700000000),
              "{\"cmd\":\"login\",\"param\":{\"login_type\":0,\"password\":\"p\\\"w\","
              "\"timestamp\":1700000000,\"token\":\"\",\"user\":\"u\"}}");
    EXPECT_EQ(tlx::get_time_command(), "{\"cmd\":\"get_time\"}");
    Json::Value obj;
    obj["obj_type"] = 10;
    // The record goes into the array as a JSON object, not as a quoted string.
    EXPECT_EQ(tlx::sync_insert_record_text(tlx::sync_json_text(obj)),
              "{\"cmd\":\"insert_record\",\"param\":{\"records\":[{\"obj_type\":10}]}}");
    EXPECT_EQ(tlx::reply_text(0, "ok", 5), "{\"err_msg\":\"ok\",\"error\":0,\"utc_timestamp\":5}");
}

TEST(FrameTransport, ConnectFailuresAreLogged) {
    tlx_test::LogCapture logs;
    int port;
    {
        // The fake master lives just long enough to supply a port number; once its scope ends the
        // port should have no listener, and connecting gives errno 111, connection refused on
        // Linux.
        tlx_test::FakeMaster m;
        port = m.port();
    }
    EXPECT_EQ(tlx::frame_connect("127.0.0.1", port, 1000), -1);
    EXPECT_TRUE(logs.contains("socketConnect: SocketConnect fail. errno: 111"));
    EXPECT_TRUE(logs.contains("libsignage_client_connect: can't connect to 127.0.0.1:" +
                              std::to_string(port)));
    // An empty host fails at name resolution, before a connect is tried, which is why the log
    // shows empty parentheses.
    EXPECT_EQ(tlx::frame_connect("", 1, 100), -1);
    EXPECT_TRUE(logs.contains("libsignage_client_connect: resolve domain() fail"));
}

}  // namespace
