// The request encoding and the control address rules, case by case.
#include "agf_address.h"
#include "agf_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time, so the measured spans hold.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A peer that reads a byte at a time: each byte would restart a per-write time-out, never a
// deadline for the whole text.
TEST(Protocol, AReplyTakenAByteAtATimeMeetsItsDeadline) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<bool> quit{false};
    std::thread slowReader([&] {
        char byte;
        while (!quit && recv(fds[1], &byte, 1, 0) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // At one byte per 5 ms the reader takes about 80 bytes in the 400 ms allowed, so 4 MiB cannot
    // get through and the deadline must end the send.
    const std::string reply(4 * 1024 * 1024, 'd'); // more than the socket holds
    const auto started = Clock::now();
    EXPECT_EQ(agf::sendWithin(fds[0], reply, started + std::chrono::milliseconds(400)), agf::SendResult::TimedOut);
    const double took = secondsSince(started);
    // The lower bound shows that the send went on trying up to its deadline, with 50 ms of slack;
    // the upper one fails if progress by the reader extends the wait.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 3);
    // A reader that keeps up gets the whole text; a peer that went is Gone.
    quit = true;
    // The flag ends the loop while queued bytes remain, and the shutdown wakes a recv that has
    // nothing left to read; join() needs both. The shutdown also makes this end the peer that went
    // for the send below.
    shutdown(fds[1], SHUT_RDWR);
    slowReader.join();
    EXPECT_EQ(agf::sendWithin(fds[0], "x", Clock::now() + std::chrono::seconds(1)), agf::SendResult::Gone);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fds[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    // The reader thread has to be running already: the reply does not fit in the socket, so the
    // send finishes only while someone drains it.
    EXPECT_EQ(agf::sendWithin(fds[0], reply, Clock::now() + std::chrono::seconds(30)), agf::SendResult::Sent);
    // Ending the write side lets recv return 0 once the queue is empty; without it the reader
    // would block and join() would hang.
    shutdown(fds[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(got, reply);
    close(fds[0]);
    close(fds[1]);
}

TEST(Protocol, RequestWordsSurviveEncoding) {
    // The words hold the characters that the encoding itself uses: a percent sign, the tab that
    // separates words, and line ends. The last case adds control bytes and bytes above 0x7f.
    const std::vector<std::vector<std::string>> cases = {
        {"tables"},
        {"sample", "Process_Table", "--where", "NAME EQ 'a b'", "--subnode", "LZ:host:SUB"},
        {"action", "echo 100%\tdone\nnext\r"},
        {"watch", "", "--count", ""}, // empty words stay words
        {"action", std::string("\x01\x1f\x7f" "\xc3\xa9", 5)},
    };
    for (const auto &words : cases) {
        std::string line = agf::encodeRequest(words);
        // The newline ends the request on the wire and is not part of what decodeRequest takes, so
        // it is checked and then removed before decoding.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        // A line end inside a word must leave encodeRequest escaped, or the request would be split
        // in two at that point.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
        std::vector<std::string> decoded;
        std::string error;
        ASSERT_TRUE(agf::decodeRequest(line, decoded, error)) << error;
        EXPECT_EQ(decoded, words);
    }
}

// A word is handed on as a C string: an escaped NUL would cut "SHUTDOWN%00now" down to
// SHUTDOWN, so it is refused like a raw control byte.  Other escaped control bytes stay.
TEST(Protocol, AnEscapedNulIsRefused) {
    // Positions in the errors count bytes from 1 and point at the percent sign: "action" and the
    // tab fill bytes 1 to 7, SHUTDOWN 8 to 15, so its escape is at 16.
    const struct {
        const char *line;
        const char *error; // empty: decodes
    } cases[] = {
        {"action\tSHUTDOWN%00now", "escaped NUL (%00) at byte 16 of the request"},
        {"action\techo A%00B; echo C", "escaped NUL (%00) at byte 14 of the request"},
        {"tables%00", "escaped NUL (%00) at byte 7 of the request"},
        {"%00", "escaped NUL (%00) at byte 1 of the request"},
        {"action\techo A%01B%0a", ""},
        {"action\t%100", ""}, // "%10" then "0"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        const bool ok = agf::decodeRequest(c.line, words, error);
        EXPECT_EQ(ok, *c.error == '\0') << error;
        if (!ok) {
            EXPECT_EQ(error, c.error);
        }
        // This runs for refused requests too: words decoded before the error must not carry a NUL
        // either.
        for (const std::string &word : words) EXPECT_EQ(word.find('\0'), std::string::npos);
    }
}

// A line trickled a byte every 50 ms is due whole within the time-out: the read gives up by
// then, not a time-out after the last byte.
TEST(Protocol, ALineTrickledPastItsTimeOutTimesOut) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Forty bytes at 50 ms last about 2 s and hold no newline. A time-out of 500 ms counted from
    // the last byte would not fire before the trickle ends, well past the 1.5 s bound below.
    std::thread trickle([fd = fds[1]] {
        for (int i = 0; i < 40; ++i) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return; a SIGPIPE would end
            // the whole test program.
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    agf::LineReader reader(fds[0], 4096);
    std::string line;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.next(line, -1, 500), agf::LineReader::Status::TimedOut);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, 1.5);
    // Closing the reading end first makes the next send fail, so the thread stops early. Its own
    // descriptor is closed only after the join, as the thread still uses it.
    close(fds[0]);
    trickle.join();
    close(fds[1]);
}

TEST(Protocol, ReplyLinesHoldNoNewline) {
    EXPECT_EQ(agf::replyLine("DATA", "a\tb"), "DATA a\tb\n");
    // An empty DATA line keeps the space after its tag, while an empty OK has none, so clients can
    // meet both forms.
    EXPECT_EQ(agf::replyLine("DATA", ""), "DATA \n");
    EXPECT_EQ(agf::replyLine("OK", ""), "OK\n");
    // Each line end in the text becomes one space, which leaves the final newline as the only one
    // in the reply.
    EXPECT_EQ(agf::replyLine("ERROR", "two\nlines\r"), "ERROR two lines \n");
}

TEST(ControlAddress, ValuesOfAgfControl) {
    // A colon does not make an address by itself: "./ctl:1.sock" has a slash and stays a path.
    // Ports are judged by their spelling too, so "000080" is refused though its value is 80.
    // Refused rows leave kind as {}, which is not compared.
    struct Case {
        const char *value;
        bool ok;
        agf::ControlAddress::Kind kind;
        const char *text; // the address, or a part of the error
    } cases[] = {
        {"/run/agent/ctl.sock", true, agf::ControlAddress::Kind::Unix, "/run/agent/ctl.sock"},
        {"./ctl:1.sock", true, agf::ControlAddress::Kind::Unix, "./ctl:1.sock"},
        {"ctl.sock", true, agf::ControlAddress::Kind::Unix, "ctl.sock"},
        {"127.0.0.1:1", true, agf::ControlAddress::Kind::Tcp, "127.0.0.1:1"},
        {"127.0.0.1:65535", true, agf::ControlAddress::Kind::Tcp, "127.0.0.1:65535"},
        {"127.0.0.1:0", false, {}, "port '0' is not allowed"},
        {"127.0.0.1:+80", false, {}, "port '+80' is not allowed"},
        {"127.0.0.1:000080", false, {}, "port '000080' is not allowed"},
        {"127.0.0.2:80", false, {}, "host '127.0.0.2' is not allowed"},
        {"192.168.1.5:80", false, {}, "host '192.168.1.5' is not allowed"},
        {":80", false, {}, "host '' is not allowed"},
        {"", false, {}, "AGF_CONTROL is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string error;
        auto a = agf::parseControlAddress(c.value, error);
        ASSERT_EQ(a.has_value(), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a->kind, c.kind);
            EXPECT_EQ(a->text(), c.text);
            EXPECT_FALSE(a->isDefault);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
    std::string error;
    // The slash counts: 1 + 107 is 108 bytes, one too many, and 1 + 106 just fits. On Linux a
    // socket path has room for 108 bytes including the closing NUL.
    EXPECT_FALSE(agf::parseControlAddress("/" + std::string(107, 'p'), error));
    EXPECT_NE(error.find("longer than 107 bytes"), std::string::npos) << error;
    EXPECT_TRUE(agf::parseControlAddress("/" + std::string(106, 'p'), error));
}

TEST(ControlAddress, DefaultSocketOfTheInstance) {
    // The directory carries the effective user id, so the expected path is built from geteuid()
    // and not from the real user id.
    std::string dir = "/tmp/agf-" + std::to_string(geteuid());
    std::string error;
    auto a = agf::resolveControlAddress(nullptr, "inst_1", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->path, dir + "/inst_1.sock");
    EXPECT_TRUE(a->isDefault);
    a = agf::resolveControlAddress("", "", error); // empty variable: as if unset
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->path, dir + "/default.sock");
    // "ignored/here" would be refused as an instance name because of its slash; it passes here
    // since a set variable decides alone and the name is not looked at.
    a = agf::resolveControlAddress("127.0.0.1:9000", "ignored/here", error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->kind, agf::ControlAddress::Kind::Tcp);
    for (const std::string &bad : std::vector<std::string>{"..", ".", "a/b", "a b", std::string(65, 'n')}) {
        EXPECT_FALSE(agf::resolveControlAddress(nullptr, bad, error)) << bad;
        EXPECT_NE(error.find("is not allowed in a socket path"), std::string::npos) << error;
    }
}

} // namespace
