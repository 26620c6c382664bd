// The bound of what one request holds for its client: rows and bytes, the batch its consumer
// is writing counted in, and the end of the request once rows would pass it.
#include "agf_framework.h"
#include "agf_protocol.h"
#include "agf_requests.h"
#include "fresh_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

std::vector<std::string> rowsOf(size_t n, size_t bytes) {
    return std::vector<std::string>(n, std::string(bytes, 'r'));
}

TEST(RowSink, HoldsNoMoreThanItsBoundOfRowsOrBytes) {
    const size_t row = 1000;
    const size_t cost = agf::RowSink::bytesOf(std::string(row, 'r'));
    struct Case {
        const char *name;
        agf::RowSink::Limits limits;
        size_t batch;   // rows a delivery
        size_t held;    // rows held when the bound stops them
    } cases[] = {
        {"rows, one at a time", {10, 1 << 30}, 1, 10},
        {"rows, in batches that fill it exactly", {10, 1 << 30}, 5, 10},
        {"rows, a batch that would pass it is refused whole", {10, 1 << 30}, 4, 8},
        {"bytes, one at a time", {1 << 20, 20 * cost + cost / 2}, 1, 20},
        {"bytes, in batches", {1 << 20, 20 * cost + cost / 2}, 3, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        agf::RowSink sink(agf::Framework::instance(), c.limits);
        ASSERT_GE(sink.wakeFd(), 0);
        size_t delivered = 0;
        while (sink.deliver(rowsOf(c.batch, row))) {
            delivered += c.batch;
            ASSERT_LE(delivered, c.held) << "the sink took more than its bound";
            EXPECT_FALSE(readable(sink.wakeFd()));
        }
        EXPECT_EQ(delivered, c.held);
        EXPECT_TRUE(sink.overflowed());
        EXPECT_TRUE(readable(sink.wakeFd())) << "a consumer blocked in a write is not told";
        const agf::RowSink::Overflow o = sink.overflow();
        EXPECT_EQ(o.heldRows, c.held);
        EXPECT_EQ(o.heldBytes, c.held * cost);
        EXPECT_EQ(o.refusedRows, c.batch);
        // The request has ended: nothing more is taken, also rows that would fit.
        EXPECT_FALSE(sink.deliver(std::string("x")));
        EXPECT_FALSE(sink.deliver(rowsOf(1, 1)));
        // What was held stays for the consumer (an action shows it), in order and whole.
        EXPECT_EQ(sink.takeAll().size(), c.held);
        sink.close();
        EXPECT_TRUE(sink.takeAll().empty());
    }
}

// The consumer's batch counts until it asks for the next: a consumer blocked writing its
// batch to a client that stopped reading cannot let the sink fill a second bound's worth.
TEST(RowSink, TheBatchBeingWrittenCountsUntilTheConsumerAsksForMore) {
    agf::RowSink sink(agf::Framework::instance(), {100, 1 << 30});
    // A consumer that keeps up moves far more than the bound through the sink.
    for (int round = 0; round < 50; ++round) {
        // The batch taken last round is still being written while these come.
        ASSERT_TRUE(sink.deliver(rowsOf(40, 10))) << "round " << round;
        std::vector<std::string> taken;
        sink.wait(taken, Clock::now() + std::chrono::seconds(5));
        ASSERT_EQ(taken.size(), 40u);
    }
    EXPECT_FALSE(sink.overflowed());
    // Its last batch of 40 is still being written: 61 more pass the bound.
    EXPECT_TRUE(sink.deliver(rowsOf(60, 10)));
    EXPECT_FALSE(sink.deliver(rowsOf(1, 10)));
    EXPECT_TRUE(sink.overflowed());
    EXPECT_EQ(sink.overflow().heldRows, 100u);
    sink.close();
}

void batchIsTakenAtOnce() {
    agf::RowSink sink(agf::Framework::instance(), {100000, 1 << 30});
    const auto quickest = [&](size_t rowsADelivery) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 20; ++round) {
            if (rowsADelivery == 1) EXPECT_TRUE(sink.deliver(std::string("one row")));
            else EXPECT_TRUE(sink.deliver(rowsOf(rowsADelivery, 10)));
            std::vector<std::string> taken;
            const auto started = Clock::now();
            sink.wait(taken, started + std::chrono::seconds(5));
            best = std::min(best, Clock::now() - started);
            EXPECT_EQ(taken.size(), rowsADelivery);
        }
        return best;
    };
    EXPECT_LT(quickest(100), agf::RowSink::kGatherTime) << "a batch waited for more rows";
    EXPECT_GE(quickest(1), agf::RowSink::kGatherTime) << "single rows were not gathered";
    sink.close();
}

// Rows a producer hands over several at once (a burst's batch) are taken at once; rows that
// come one by one are gathered for a moment first.  A wait that gathers lasts at least the
// gathering time, so of many waits on a batch at least one must be shorter (a test preempted
// now and then still sees one).  In a process of its own: a framework that other tests
// stopped gathers nothing.
TEST(RowSink, ABatchIsTakenAtOnceAndSingleRowsAreGathered) {
    IN_FRESH_PROCESS(batchIsTakenAtOnce());
}

// A consumer waiting for rows sees the end of its request at once, not at its time-out.
TEST(RowSink, TheEndWakesAWaitingConsumer) {
    agf::RowSink sink(agf::Framework::instance(), {5, 1 << 30});
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.deliver(rowsOf(6, 10));
    });
    const auto started = Clock::now();
    std::vector<std::string> taken;
    while (!sink.overflowed() && Clock::now() - started < std::chrono::seconds(20))
        sink.wait(taken, Clock::now() + std::chrono::seconds(20));
    producer.join();
    EXPECT_TRUE(sink.overflowed());
    EXPECT_TRUE(taken.empty());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    sink.close();
}

// A write blocked on a client that does not read gives up once the sink ends the request.
TEST(RowSink, TheEndInterruptsAWriteToAClientThatDoesNotRead) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    agf::RowSink sink(agf::Framework::instance(), {1, 1 << 30});
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.deliver(rowsOf(2, 10));
    });
    const auto started = Clock::now();
    const std::string big(16 * 1024 * 1024, 'd'); // far more than the socket holds
    EXPECT_EQ(agf::sendWithin(fds[0], big, started + std::chrono::seconds(30), sink.wakeFd()),
              agf::SendResult::Interrupted);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    producer.join();
    sink.close();
    close(fds[0]);
    close(fds[1]);
}

// A stream's rows packed as one text column of kText bytes, and the lines its client gets.
constexpr size_t kText = 1200;
std::vector<std::string> packedRows(size_t first, size_t n, size_t length) {
    std::vector<std::string> rows;
    for (size_t i = first; i < first + n; ++i) {
        std::string text = "line " + std::to_string(i) + " ";
        text.resize(length, static_cast<char>('a' + i % 26));
        std::string row(kText, '\0');
        row.replace(0, text.size(), text);
        rows.push_back(std::move(row));
    }
    return rows;
}
std::string linesOf(size_t first, size_t n, size_t length) {
    std::string out;
    for (std::string &row : packedRows(first, n, length)) out += "DATA " + row.substr(0, row.find('\0')) + "\n";
    return out;
}
std::string drain(int fd) {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
}

// One wait of a consumer that lets producers write to its client, while this thread delivers
// one batch once the consumer waits: what the producer wrote to the client, and what the
// consumer took.
struct StraightToTheClient {
    size_t written = 0;
    std::string cut; // the rest of a line the producer's write cut
    std::vector<std::string> taken;
    std::string client;
};
StraightToTheClient deliverWhileTheConsumerWaits(int clientFd, int readerFd, size_t budget, size_t rows, size_t length) {
    agf::RowSink sink(agf::Framework::instance(), {100000, 1 << 30});
    sink.keepAsLines({{"MSG", ZVAFX_COLUMN_TEXT, 0, static_cast<int>(kText)}});
    sink.writeDirectlyTo(clientFd);
    StraightToTheClient out;
    std::thread consumer([&] { out.written = sink.wait(out.taken, Clock::now() + std::chrono::milliseconds(500), budget); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the consumer waits
    EXPECT_TRUE(sink.deliver(packedRows(0, rows, length)));
    consumer.join();
    out.cut = sink.takeCut();
    out.client = drain(readerFd);
    std::vector<std::string> more = sink.takeAll();
    out.taken.insert(out.taken.end(), more.begin(), more.end());
    sink.close();
    return out;
}

// While the consumer waits with nothing held, a producer's batch goes to the client from the
// producer's thread, whole lines in order, and the wait counts them; a batch the count does
// not leave room for, and what a full connection does not take (the rest of a line cut kept
// apart, to go first), wait for the consumer: the client's bytes and the consumer's lines
// together are every line once, in order.
void batchesGoStraightToTheClient() {
    struct Case {
        const char *name;
        size_t budget, rows, length;
        bool direct; // all of the batch goes to the client
    } cases[] = {
        {"a batch within the count", 3, 3, 20, true},
        {"a batch within a larger count", SIZE_MAX, 50, 300, true},
        {"a batch past the count", 2, 3, 20, false},
        {"a batch larger than the connection holds", SIZE_MAX, 2000, 1100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool wentStraight = false;
        // A consumer the host let wait only after the delivery takes the batch itself: tried again.
        for (int attempt = 0; attempt < 20 && !wentStraight; ++attempt) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            const StraightToTheClient r = deliverWhileTheConsumerWaits(fds[0], fds[1], c.budget, c.rows, c.length);
            close(fds[0]);
            close(fds[1]);
            std::string consumer = r.cut;
            for (const std::string &line : r.taken) consumer += line;
            EXPECT_EQ(r.client + consumer, linesOf(0, c.rows, c.length));
            EXPECT_EQ(r.written + (r.cut.empty() ? 0 : 1) + r.taken.size(), c.rows);
            EXPECT_LE(r.written, c.budget);
            if (c.direct) {
                wentStraight = r.written == c.rows;
            } else if (c.budget < c.rows) {
                EXPECT_EQ(r.written, 0u);
                EXPECT_TRUE(r.client.empty());
                wentStraight = true;
            } else {
                EXPECT_FALSE(r.taken.empty() && r.cut.empty()) << "the connection took every line";
                wentStraight = r.written > 0;
            }
        }
        EXPECT_TRUE(wentStraight);
    }
}

// A framework that another test stopped ends every wait at once (until its next run): the
// consumer must really wait, so the cases run in a process of their own.
TEST(RowSink, ABatchGoesStraightToAClientWhileItsConsumerWaits) { IN_FRESH_PROCESS(batchesGoStraightToTheClient()); }

} // namespace
