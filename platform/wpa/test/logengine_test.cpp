// The log engine as the agent drives it: loaded with dlopen, its callbacks on its own threads.
// Readiness, start positions, statuses, pattern sources, records and handles.
#include "logengine_fixture.h"

#include <cstdarg>
#include <cstdio>

// The engine finds these in the program by name (the test program exports them).
extern "C" void TRC1_Sync(TRC1_Descriptor *descriptor) {
    // The plain store replaces whatever flags held, so errors are the one level asked for. It is
    // atomic because several engine threads may reach the same descriptor at once; relaxed order
    // is enough, as no other data is published through it.
    __atomic_store_n(&descriptor->flags, TRC1_ERROR, __ATOMIC_RELAXED);
}

// Turns each trace into one string of the form "function:line text", which the tests later search
// for words such as a file name and a reason. Text beyond 4095 characters is cut by vsnprintf,
// which still ends the buffer with a NUL.
extern "C" void TRC1_Printf(TRC1_Descriptor *descriptor, int line, const char *format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Traces arrive on the engine's threads while a test may be reading or clearing the list, so
    // traceLines is touched only under this lock. The formatting above needs no lock, as it works
    // on this call's own buffer.
    std::lock_guard<std::mutex> lock(logenginetest::traceMutex);
    logenginetest::traceLines.push_back(std::string(descriptor->function) + ":" + std::to_string(line) + " " + text);
}

namespace {

using namespace logenginetest;

// ---- readiness, start positions, statuses ----------------------------------------------------

TEST_F(LogEngine, ReadyOnceItsReadersRunAndTheSourcesFirstStatusesFollowStatusThree) {
    const std::string file = path("a.log");
    const std::string missing = path("missing.log");
    writeFile(file, "one\n");
    writeFile(path("b.log"), "");
    EXPECT_EQ(api().tableStarted(handle_, "Nothing"), 0);
    // One table with four kinds of source: a file that is there, one that is never created, a
    // pattern that takes b.log but not a.log, and a remote host reached through port 1 of this
    // machine. Line has a filter, RemoteHost has none.
    loadReady("//APPL TST\n//NAME Ready E\n//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1\n" +
                  "//SOURCE FILE '" + missing + "' FileMonitorFrequency=1\n//SOURCE FILE REGEX='" + dir_ +
                  "/^b\\.' TAIL FileMonitorFrequency=1\n//SOURCE FILE '/far.log' RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='1'\n" +
                  "//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),REPLACEFIRST($1)}\n" +
                  "RemoteHost H 64\n",
              "Ready");
    EXPECT_EQ(api().allStarted(handle_), 18);
    // 3, then the file, the missing one, the pattern's file and the remote one: the last
    // status of a source is its own, so the agent shows a source offline since the load.
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) { return seen.size() >= 5; }));
    // The checks below work on one copy, so a status that comes in meanwhile cannot change them
    // halfway. Five entries are one status for the table and one for each of the four sources; a
    // source that reported twice by now would break the count.
    const std::vector<Seen> first = recorder.all();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].status, WPAP_STATUS_TABLE_ACTIVE);
    EXPECT_EQ(first[0].source, "");
    EXPECT_EQ(statuses(first, file), std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE});
    EXPECT_EQ(statuses(first, missing), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    EXPECT_EQ(statuses(first, path("b.log")), std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE});
    EXPECT_EQ(statuses(first, "/far.log"), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    // Drops the five statuses, so that the last entry after the next append is the data record and
    // not a status.
    recorder.clear();
    // TAIL: only lines written after the load.
    append(file, "two\n");
    EXPECT_TRUE(seesLines({"two"}));
    const Seen record = recorder.all().back();
    EXPECT_EQ(record.table, "Ready");
    EXPECT_EQ(record.source, file);
    EXPECT_EQ(record.description, file);
    ASSERT_EQ(record.pairs.size(), 2u);
    EXPECT_EQ(record.pairs[0].first, "Line");
    // An attribute without a value is still delivered as a pair: for a file of this machine the
    // host is an empty string, and the record keeps both attributes in the order of the metafile.
    EXPECT_EQ(record.pairs[1], std::make_pair(std::string("RemoteHost"), std::string()));
}

// Each case has "old" in the file before the load and appends "new" after it, so the delivered
// lines show where reading began. Without a TAIL option, as in the last case, the old line is read
// too; EraseRestart beside TAILRESTARTFROMEND does not bring it back.
TEST_F(LogEngine, StartPositionsOfAFileThereAtLoad) {
    struct Case {
        const char *option;
        std::vector<std::string> expected;
    } cases[] = {{"TAIL", {"new"}},
                 {"TAILRESTARTFROMTOP", {"old", "new"}},
                 {"TAILRESTARTFROMEND EraseRestart=Y", {"new"}},
                 {"EraseRestart=Y", {"old", "new"}}};
    int index = 0;
    for (const Case &c : cases) {
        recorder.clear();
        const std::string table = "Start" + std::to_string(index);
        // The increment must stay in this second use of index: the first round then pairs table
        // Start0 with start0.log, the next one Start1 with start1.log.
        const std::string file = path("start" + std::to_string(index++) + ".log");
        writeFile(file, "old\n");
        loadReady(metafileFor(table, "//SOURCE FILE '" + file + "' " + c.option + " FileMonitorFrequency=1"), table);
        append(file, "new\n");
        EXPECT_TRUE(seesLines(c.expected)) << c.option;
        // The round's table is taken out before the next round clears the recorder, so the rounds
        // do not run side by side.
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

TEST_F(LogEngine, AFileMissingAtLoadIsWaitedForAndReadFromItsStart) {
    const std::string file = path("late.log");
    loadReady(metafileFor("Late", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Late");
    // The offline status proves that the reader has looked and found nothing. If the file were
    // written earlier, it could count as there at load, and TAIL would then skip both lines.
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 1; }));
    writeFile(file, "first\nsecond\n");
    EXPECT_TRUE(seesLines({"first", "second"}));
    EXPECT_EQ(statuses(recorder.all(), file), (std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
}

TEST_F(LogEngine, ADeletionReportsOfflineAndTheReturnAvailable) {
    const std::string file = path("gone.log");
    writeFile(file, "");
    loadReady(metafileFor("Gone", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Gone");
    append(file, "before\n");
    ASSERT_TRUE(seesLines({"before"}));
    ASSERT_EQ(unlink(file.c_str()), 0);
    // Waits for the second status, the offline one after the first available. Without this wait
    // the new file could take the name before the reader noticed the deletion, and no offline
    // status need appear between the two available ones.
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }));
    writeFile(file, "after\n");
    EXPECT_TRUE(seesLines({"before", "after"}));
    EXPECT_EQ(statuses(recorder.all(), file),
              (std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE, WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
}

// ---- following by name ----------------------------------------------------------------------

TEST_F(LogEngine, FollowsTheNameThroughRenamesTruncationsAndHeldLastLines) {
    const std::string file = path("app.log");
    writeFile(file, "");
    loadReady(metafileFor("Follow", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Follow");
    std::vector<std::string> expected;
    // Makes one change, then waits for the whole list of lines since the load, so a lost, repeated
    // or reordered line shows up. With nothing to add the list is matched already; caughtUp then
    // makes sure that the reader has taken the held bytes before the next change. A failed ASSERT
    // in here leaves the lambda only, and the later steps still run.
    auto step = [&](const std::function<void()> &change, std::vector<std::string> more, const char *what) {
        change();
        expected.insert(expected.end(), more.begin(), more.end());
        ASSERT_TRUE(seesLines(expected)) << what << ": " << ::testing::PrintToString(lines(recorder.all()));
        ASSERT_TRUE(caughtUp(file)) << what;
    };
    step([&] { append(file, "a1\r\na2\n"); }, {"a1", "a2"}, "CR LF and LF");
    step([&] { append(file, "a3 held"); }, {}, "a last line without LF waits");
    step([&] { append(file, " and done\n"); }, {"a3 held and done"}, "completed");
    // mv, the writer still appends to the old file, then a new file under the name.
    step(
        [&] {
            // The old file gets its last line after it has lost the name, and the new file comes
            // after that. The reader must therefore finish the renamed file before it turns to the
            // new one, or "a4 rest" would be lost or come after "b1".
            ASSERT_EQ(rename(file.c_str(), path("app.log.1").c_str()), 0);
            append(path("app.log.1"), "a4 rest\n");
            writeFile(file, "b1\n");
        },
        {"a4 rest", "b1"}, "mv then a new file");
    step([&] { append(file, "b2 unfinished"); }, {}, "held");
    // copytruncate: the held line goes out, reading restarts at 0.
    step(
        [&] {
            // The file holds 16 bytes here, "b1" with its LF and 13 held bytes, and 3 bytes after
            // the append. Its size stays below what was already read even if the reader sees both
            // changes at once.
            ASSERT_EQ(truncate(file.c_str(), 0), 0);
            append(file, "c1\n");
        },
        {"b2 unfinished", "c1"}, "truncate");
    // rm and re-create under the name.
    step(
        [&] {
            ASSERT_EQ(unlink(file.c_str()), 0);
            writeFile(file, "d1\n");
        },
        {"d1"}, "rm and re-create");
}

// Writes through a hard link in another directory raise no inotify event where the reader
// watches: the poll interval, or a wake, brings them in.
TEST_F(LogEngine, ThePollAndAWakeSeeWhatInotifyDoesNot) {
    const std::string other = path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    struct Case {
        const char *table;
        int frequency;
        bool wake;
    } cases[] = {{"Polled", 1, false}, {"Woken", 3600, true}};
    for (const Case &c : cases) {
        recorder.clear();
        const std::string file = path(std::string(c.table) + ".log");
        const std::string link = other + "/" + c.table + ".log";
        writeFile(file, "");
        // Both names lead to the same inode, so an append through one grows the file seen through
        // the other, while the event is raised for the directory of the name that was used.
        ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
        loadReady(metafileFor(c.table, "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=" +
                                           std::to_string(c.frequency)),
                  c.table);
        // The reader reported its file and went on to wait (its first read follows the report).
        ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) {
            return statuses(seen, file) == std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE};
        }));
        // The status comes before the first read, so this pause gives the reader time to finish
        // that read and start waiting. An append taken by the first read would prove nothing about
        // the poll or the wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        append(link, "through the link\n");
        if (c.wake) {
            // With an hour between polls, silence during these 300 ms shows that the line is not
            // coming by itself, so its arrival after the wake is the work of wakeTable.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(lines(recorder.all()).empty()) << "inotify saw the write after all";
            EXPECT_EQ(api().wakeTable(handle_, c.table), 0);
        }
        EXPECT_TRUE(seesLines({"through the link"})) << c.table;
        ASSERT_EQ(api().flushTable(handle_, c.table), 0);
    }
    EXPECT_EQ(api().wakeTable(handle_, "NoSuchTable"), WPAP_RC_NO_SUCH_TABLE);
    // Both cases have flushed their tables by now: waking all with none left is a success, while
    // waking one unknown name is an error.
    EXPECT_EQ(api().wakeAll(handle_), 0);
}

TEST_F(LogEngine, AFifoIsReadWithoutBlocking) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer: the reader must still start.
    loadReady(metafileFor("Fifo", "//SOURCE FILE '" + fifo + "' FileMonitorFrequency=1"), "Fifo");
    for (const char *text : {"w1\nw2\n", "w3\n"}) {
        // A nonblocking open for writing fails with ENXIO while nobody has the FIFO open for
        // reading, so success proves that the reader holds it. Each text has a writer of its own,
        // which means the reader meets an end of data between the two and must keep the FIFO open
        // for the next writer.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0) << strerror(errno);
        ASSERT_EQ(write(writer, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(writer);
    }
    EXPECT_TRUE(seesLines({"w1", "w2", "w3"}));
    EXPECT_EQ(onlyFileRecordInt(32), 3); // File_Type: a FIFO
}

// A name that gives no file to read is offline with an error trace naming it, and is looked at
// again until a file takes the name.
TEST_F(LogEngine, ANameWithoutAReadableFileIsOfflineUntilAFileTakesIt) {
    struct Case {
        const char *name;
        // make puts something at the path that cannot be read as a file, and unmake removes it so
        // that a plain file can be created there. The second case is a symbolic link to itself:
        // following it never ends, which the system reports as ELOOP, and unlink removes the link
        // itself.
        std::function<void(const std::string &)> make;
        std::function<void(const std::string &)> unmake;
        int32_t fileStatus;
        const char *reason;
    } cases[] = {{"dir.log", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                  [](const std::string &p) { ASSERT_EQ(rmdir(p.c_str()), 0); }, 3, "is a directory"},
                 {"loop.log", [](const std::string &p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
                  [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, 2, strerror(ELOOP)}};
    int index = 0;
    for (const Case &c : cases) {
        recorder.clear();
        const std::string name = path(c.name);
        const std::string table = "Unreadable" + std::to_string(index++);
        c.make(name);
        loadReady(metafileFor(table, "//SOURCE FILE '" + name + "' FileMonitorFrequency=1"), table);
        ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, name).size() == 1; }));
        EXPECT_EQ(statuses(recorder.all(), name)[0], WPAP_STATUS_SOURCE_OFFLINE) << c.name;
        EXPECT_EQ(onlyFileRecordInt(36), c.fileStatus) << c.name;
        EXPECT_TRUE(traced({table, name, c.reason})) << c.name;
        c.unmake(name);
        writeFile(name, "now a file\n");
        EXPECT_TRUE(seesLines({"now a file"})) << c.name;
        // The recorder has kept everything since the round began, so this also shows that looking
        // again at an unreadable name does not repeat the offline status.
        EXPECT_EQ(statuses(recorder.all(), name),
                  (std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}))
            << c.name;
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

TEST_F(LogEngine, PatternSourcesReadEveryMatchingFileAsASourceOfItsOwn) {
    writeFile(path("app1.log"), "x1\n");
    writeFile(path("other.txt"), "no\n");
    // The part after the last slash is the expression for file names, the part before it the
    // directory. app1.log is there at the load and app2.log comes later; other.txt fits neither
    // the start nor the end of the expression.
    loadReady(metafileFor("Pattern", "//SOURCE FILE REGEX='" + dir_ + "/^app.*\\.log$' TAILRESTARTFROMTOP "
                                     "FileMonitorFrequency=1"),
              "Pattern");
    EXPECT_TRUE(seesLines({"x1"}, path("app1.log")));
    writeFile(path("app2.log"), "y1\n");
    EXPECT_TRUE(seesLines({"y1"}, path("app2.log")));
    // Counts the lines of all sources together: had the pattern let other.txt in, its "no" would
    // be a third.
    EXPECT_EQ(lines(recorder.all()).size(), 2u);
}

TEST_F(LogEngine, APatternsDirectoryMissingAtLoadIsWaitedFor) {
    const std::string later = path("later");
    loadReady(metafileFor("LaterDir", "//SOURCE FILE REGEX='" + later + "/^app' FileMonitorFrequency=1"), "LaterDir");
    // Directory and file are made one right after the other, so the file may be there before the
    // reader first sees the directory. It has to look at what the directory already holds, not
    // just wait for new names.
    ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
    writeFile(later + "/app.log", "z1\n");
    EXPECT_TRUE(seesLines({"z1"}, later + "/app.log"));
}

TEST_F(LogEngine, UnmatchedLinesGoToTheUnmatchLog) {
    const std::string file = path("mixed.log");
    const std::string unmatched = path("unmatched.log");
    writeFile(file, "ERR one\nfine\nERR two\r\nalso fine\r\n");
    loadReady(metafileFor("Unmatched", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                           "' FileMonitorFrequency=1",
                          "^ERR (.*)$"),
              "Unmatched");
    EXPECT_TRUE(seesLines({"one", "two"}));
    // The engine writes this file in its own time, so the content is compared until it fits. The
    // whole text must be equal: the ERR lines must not be in it, and the CR of "also fine" is
    // gone.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(unmatched, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text == "fine\nalso fine\n";
    }));
}

TEST_F(LogEngine, BadBytesAndLongValuesAreMendedAndLaterLinesStillDelivered) {
    const std::string file = path("bad.log");
    // The literal is split after \xff because the hex escape would otherwise take the b as a
    // digit. The length 5 counts n, NUL, u, l and LF; without it the string would end at the NUL.
    writeFile(file, std::string("a\xff" "b\n") + std::string("n\0ul\n", 5) + "0123456789\n" + "after\n");
    loadReady(metafileFor("Bad", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=1", "^(.*)$", 4),
              "Bad");
    // The limit of 4 counts bytes after the mending. The bad byte becomes the three bytes EF BF
    // BD, so "a", those three and "b" make 5 and the "b" is cut; in the second line "ul" goes the
    // same way.
    EXPECT_TRUE(seesLines({"a\xEF\xBF\xBD", "n\xEF\xBF\xBD", "0123", "afte"}));
    // One error trace per kind and file, naming the file and the line.
    EXPECT_TRUE(traced({file, "line 1", "no valid text"}));
    EXPECT_TRUE(traced({file, "line 2", "NUL bytes"}));
    EXPECT_TRUE(traced({file, "line 1", "cut to MaximumAttributeSize"}));
    // All four values are cut, yet there is one trace, given for the first of them.
    EXPECT_EQ(tracedCount("cut to MaximumAttributeSize"), 1u);
}

// Lines passed over by one search of a read for the texts every match holds give what the
// line-by-line road gives: the same values in order, the same counts and tries, the traces of
// bad bytes with their line numbers; over CR LF, invalid UTF-8, NUL, lines and the text cut at
// read edges (256 KiB), and a last line whose end comes later.
class LogEnginePassOver : public LogEngine {
protected:
    // For each pattern the expected values are worked out here, by giving every complete line of
    // the same bytes to a matcher built from the same metafile. The engine then reads the bytes
    // from a file, and its values, counts, tries and traces must agree with that.
    void compare(const std::vector<const char *> &patterns) {
        constexpr size_t kReadEdge = 256 * 1024;
        // Filler up to at, then a line that starts before and holds the rest.
        auto fillTo = [](std::string &bytes, size_t at) {
            // Whole filler lines are added while more than 40 bytes are left, and a line of dots
            // then ends exactly at the wanted size. A filler line is 24 bytes plus its number, so
            // the dots never get a negative count. The wanted size must lie beyond the present
            // one, or the unsigned subtraction wraps.
            for (int i = 0; bytes.size() + 40 < at; ++i) bytes += "INFO filler " + std::to_string(i) + " error-free\n";
            bytes += std::string(at - bytes.size() - 1, '.') + "\n";
        };
        using namespace std::string_literals;
        // The s suffix keeps the bytes after the embedded NULs. The line with E2 84 AA holds the
        // Kelvin sign, which Unicode case folding pairs with k, for patterns such as (?i)ak.
        // Others are near misses: lower case, ERRORS, and an ERROR with a NUL inside it.
        std::string bytes = "ERROR first\r\nINFO one\r\nERRORS x\nerror lower case\nERROR\n"
                            "INFO \xff bad ERROR-free\nERROR \xfe bad value\nE\0RROR nul\nERROR n\0ul\n"
                            "xA\xE2\x84\xAA" "ER kelvin\nINFO\tERROR\ttab\nERRORERROR double\n"
                            "ERROR \xE2\x82\xAC euro\n"s;
        // 17 is 5 bytes of "INFO ", the NUL, 10 bytes of " nul ahead" and the LF.
        bytes += std::string("INFO \0 nul ahead\n", 17);
        fillTo(bytes, kReadEdge - 3);
        bytes += "ERROR cut mid-text\n"; // "ERR" before the edge, "OR" after
        // The line starts 20 bytes before the second edge, which falls inside "the"; its ERROR
        // begins 14 bytes after the edge. The start of the line and the text searched for so lie
        // in different reads.
        fillTo(bytes, 2 * kReadEdge - 20);
        bytes += "INFO a line cut at the edge, then ERROR after it\n";
        fillTo(bytes, 3 * kReadEdge);
        bytes += "ERROR at the edge\r\n";
        // Every seventh line is an ERROR line, beginning with 0: 429 of the 3000, so lines to pass
        // over and lines to match keep alternating.
        for (int i = 0; i < 3000; ++i) bytes += i % 7 ? "plain line " + std::to_string(i) + "\n" : "ERROR " + std::to_string(i) + "\n";
        // Without an LF this line is not complete: the loop below does not count it, and the
        // engine has to hold it until the append at the end of the round.
        bytes += "ERROR last";
        int table = 0;
        for (const char *pattern : patterns) {
            SCOPED_TRACE(pattern);
            const std::string name = "Pass" + std::to_string(table++);
            const std::string file = path(name + ".log");
            writeFile(file, bytes);
            const std::string metafile =
                metafileFor(name, "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=1", pattern);
            // Each line on its own, as the ordinary road takes it.
            const wpalog::MetafileResult spec = wpalog::readMetafile(metafile);
            ASSERT_TRUE(spec.ok()) << spec.error;
            std::string error;
            // Built from the parsed form of the very metafile the engine will load, so a
            // difference can only come from how the lines are taken, not from the table.
            std::unique_ptr<wpalog::RecordMatcher> matcher = wpalog::RecordMatcher::build(*spec.table, error);
            std::unique_ptr<wpalog::TextDecoder> decoder = wpalog::TextDecoder::open("", error);
            ASSERT_TRUE(matcher && decoder) << error;
            wpalog::MatchScratch scratch;
            std::vector<std::string> expected, values;
            int32_t lineCount = 0;
            // Takes only text that ends in LF and drops one CR before it. Empty lines are counted
            // too, since the engine's processed count includes them.
            for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1) {
                std::string_view line(bytes.data() + at, end - at);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                ++lineCount;
                if (matcher->match(decoder->decode(line), values, scratch)) expected.push_back(values.at(0));
            }
            {
                // The block lets go of the lock before the load: an engine thread that traces
                // needs the same mutex and would be stuck if it were held during loadReady.
                std::lock_guard<std::mutex> lock(traceMutex);
                traceLines.clear();
            }
            recorder.clear();
            loadReady(metafile, name);
            EXPECT_TRUE(seesLines(expected, file)) << lines(recorder.all(), file).size() << " of " << expected.size();
            // The last three complete lines are plain ones, so the expected values can all be
            // there while those lines are still unread. The counters are stable only after the
            // reader has caught up.
            ASSERT_TRUE(caughtUp(file));
            EXPECT_EQ(onlyFileRecordInt(72), static_cast<int32_t>(expected.size())); // matched
            EXPECT_EQ(onlyFileRecordInt(80), lineCount - static_cast<int32_t>(expected.size())); // not matched
            EXPECT_EQ(onlyFileRecordInt(88), lineCount); // processed
            unsigned count = 0;
            WPAP_LogFileRegExStatistics_00 *filters = nullptr;
            ASSERT_EQ(api().regexStatistics(handle_, 0, &count, &filters), 0);
            // Starts at a value no count can have, so a table absent from the statistics fails the
            // comparison. The array is the engine's and goes back through its own free call.
            int64_t tries = -1;
            for (unsigned i = 0; i < count; ++i)
                if (filters[i].tableName == name) tries = filters[i].filterCount;
            api().freeRegexStatistics(&filters);
            // A line that was passed over still counts as one try of the filter, just as if it had
            // been matched alone.
            EXPECT_EQ(tries, lineCount);
            // The sixth line is the first with invalid UTF-8 and the eighth the first with a NUL.
            // Both must be traced even for patterns that do not match them, such as ^ERROR (.*)$,
            // so passing over a line must neither hide its bad bytes nor upset the line numbers.
            EXPECT_TRUE(traced({file, "line 6", "no valid text"}));
            EXPECT_TRUE(traced({file, "line 8", "NUL bytes"}));
            // The last line is a record once its end comes.
            append(file, " more\n");
            // The held "ERROR last" and the appended " more" form one line. Some patterns, such as
            // (ERROR)?first, do not match it; the list then stays as it is and the next check
            // holds without a new record.
            matcher->match(decoder->decode(std::string_view("ERROR last more")), values, scratch) ? expected.push_back(values.at(0))
                                                                                                  : void();
            EXPECT_TRUE(seesLines(expected, file));
            ASSERT_EQ(api().flushTable(handle_, name.c_str()), 0);
        }
    }
};

// What follows the text changes what is certain to be in a match: in ERRORS? the S may be missing,
// and ERR(?=OR ) looks at bytes it does not consume. FATAL|ERROR has no single text in common. A
// search for too much would lose records here.
TEST_F(LogEnginePassOver, TextsAtTheStartOfTheExpression) {
    compare({
        "ERROR +(\\S+)", "(?i)error +(\\S+)", "ERROR(.*)", "ERROR\\s+(\\S*)", "ERROR$()", "ERROR[^x](.)",
        "ERR(?=OR )(.*)", "ERROR(?<=ERROR)(.)", "(?i)ak(.*)", "ERRORS?(.*)", "(?s)ERROR(.*)", "^ERROR (.*)$",
        "FATAL|ERROR (.*)",
    });
}

// The same with texts of alternatives, inside the expression, in optional groups and beside
// anchors and word edges.
TEST_F(LogEnginePassOver, TextsOfAlternativesAndWithin) {
    // Searching for a text that a match can do without would lose lines: (ERROR)?first also
    // matches a line with "first" alone, and in A(ERROR|) the group may be empty.
    compare({
        "(ERROR|FATAL)\\s(.*)", "^\\S+ (ERROR|first|x)", "(?i)(first|kel)(.*)", "A(ERROR|) (\\S+)", "(ERROR)?first",
        "\\b(ERROR|first)\\b(.*)$", "(?i)\\bErRoR(?:S|\\b) (.*)", "(ERRORS|first) (\\S+)",
    });
}

// ---- records of several lines ---------------------------------------------------------------

// The end expression the agent writes for a three-line format (a word, "ERROR:", two lines of
// anything) and a two-line one (BEGIN and a word); the filters tell which took the record and
// show the whole of it.
const std::string kRecordSet = "//RECORDSET 3 END(0,regex,(?m)^[ \t]*\\S+ +ERROR:\\r?\\n.*\\r?\\n.*[ \t]*\\r?\\n|"
                               "^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n)\n";
// The alternatives are tried in order, and the last takes any record, so it must stay last. T
// marks three lines, B two lines, L anything else: "BEGIN\nw1" gives "B:BEGIN\nw1", while "plain"
// gives "L:plain".
const std::string kRecordFilters = "Record Z 256 +FILTER={ScanRegEx(0,^()[ \t]*(\\S+) +ERROR:\\r?\\n(.*)\\r?\\n(.*)[ \t]*()$),"
                                   "REPLACEFIRST(T:$0) OR ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(\\S+)[ \t]*()$),"
                                   "REPLACEFIRST(B:$0) OR MatchRegEx(0,(?s)^(.*)$),REPLACEFIRST(L:$1)}\n";

// Only the source line gets its LF here; recordSet and filters must bring their own, or the next
// metafile line would run into them.
std::string recordMetafile(const std::string &table, const std::string &sourceLine,
                           const std::string &recordSet = kRecordSet, const std::string &filters = kRecordFilters) {
    return "//APPL TST\n//NAME " + table + " E\n" + sourceLine + "\n" + recordSet + "//ATTRIBUTES NEWLINE\n" + filters;
}

// Binary mode leaves CR LF as it is. A file that does not exist yet reads as empty, so callers can
// poll before the engine has created it.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One file through changes; after each the records so far.  The poll interval is long: a held
// record waits for its next lines here, and only the end of its file's data lets it go.
TEST_F(LogEngine, LinesJoinIntoRecordsAsTheRecordSetSays) {
    const std::string file = path("multi.log");
    writeFile(file, "");
    loadReady(recordMetafile("Multi", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=60"),
              "Multi");
    std::vector<std::string> expected;
    struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> more;
    };
    // The steps share one file and must run in this order: one leaves BEGIN held, and the next
    // completes it with w4. An empty list means that the step must bring no record.
    const Step steps[] = {
        {"a two-line record and a line", [&] { append(file, "BEGIN\nw1\nplain\n"); }, {"B:BEGIN\nw1", "L:plain"}},
        {"a three-line record", [&] { append(file, "x ERROR:\none\ntwo three\n"); }, {"T:x ERROR:\none\ntwo three"}},
        {"records back to back", [&] { append(file, "BEGIN\nw2\nBEGIN\nw3\n"); }, {"B:BEGIN\nw2", "B:BEGIN\nw3"}},
        {"a first line is held", [&] { append(file, "BEGIN\n"); }, {}},
        {"and joined by the line appended later", [&] { append(file, "w4\n"); }, {"B:BEGIN\nw4"}},
        {"a held line that the next does not continue", [&] { append(file, "BEGIN\nnot one\n"); },
         {"L:BEGIN", "L:not one"}},
        {"a record in two writes, the second line's end last",
         [&] {
             // The cuts fall inside "middle" and before the last LF, and the pauses give the
             // reader time to take each piece by itself. The record is complete only with the
             // final LF.
             append(file, "y ERROR:\nmid");
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             append(file, "dle\nend");
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             append(file, "\n");
         },
         {"T:y ERROR:\nmiddle\nend"}},
        {"CR LF", [&] { append(file, "BEGIN\r\nw5\r\nz\r\n"); }, {"B:BEGIN\nw5", "L:z"}},
        {"a record held when the file is truncated goes out as it is",
         [&] {
             append(file, "t ERROR:\nonly\n");
             ASSERT_TRUE(caughtUp(file));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             // The loop adds this step's records after the change returns, so expected still has
             // only those of earlier steps. Equal sizes mean that the two lines, still one short
             // of a three-line record, have not been let go.
             EXPECT_EQ(lines(recorder.all()).size(), expected.size()) << "held";
             ASSERT_EQ(truncate(file.c_str(), 0), 0);
             append(file, "w6\n");
         },
         {"L:t ERROR:", "L:only", "L:w6"}},
        {"no record joins lines of two files",
         [&] {
             // Joined across the rename, BEGIN and w7 would make a two-line record marked B. Two L
             // records show that the held line went out before the new file was read.
             append(file, "BEGIN\n");
             ASSERT_TRUE(caughtUp(file));
             ASSERT_EQ(rename(file.c_str(), path("multi.log.1").c_str()), 0);
             writeFile(file, "w7\n");
         },
         {"L:BEGIN", "L:w7"}},
        {"a last line without LF, held, then the file deleted",
         [&] {
             // The deletion ends the data, so w8 counts as a complete line without its LF and
             // still finishes the two-line record.
             append(file, "BEGIN\nw8");
             ASSERT_TRUE(caughtUp(file));
             ASSERT_EQ(unlink(file.c_str()), 0);
         },
         {"B:BEGIN\nw8"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        expected.insert(expected.end(), step.more.begin(), step.more.end());
        ASSERT_TRUE(seesLines(expected)) << ::testing::PrintToString(lines(recorder.all()));
        // The last step deletes the file, which leaves nothing to catch up with.
        if (access(file.c_str(), F_OK) == 0) {
            ASSERT_TRUE(caughtUp(file));
        }
    }
    // Gives a second delivery time to arrive, as seesLines returns once the expected lines are
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines(recorder.all()), expected) << "nothing twice";
}

// A record of complete lines held while its file does not grow goes out after one poll
// interval; a line that comes later is a record of its own.
TEST_F(LogEngine, AHeldRecordGoesOutOncePollIntervalAfterItsFileLastGrew) {
    const std::string file = path("settle.log");
    writeFile(file, "");
    loadReady(recordMetafile("Settle", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Settle");
    append(file, "BEGIN\n");
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(seesLines({"L:BEGIN"}));
    // The clock is read after the append, so the measured time can be a little shorter than the
    // interval of one second; 900 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(900));
    // Had BEGIN still been held, this line would have joined it as "B:BEGIN\nw1".
    append(file, "w1\n");
    EXPECT_TRUE(seesLines({"L:BEGIN", "L:w1"}));
    // A last line without LF is not complete: it waits, and the record with it.
    append(file, "BEGIN\nw2");
    ASSERT_TRUE(caughtUp(file));
    // Longer than the poll interval, after which a record of complete lines would have gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(lines(recorder.all()).size(), 2u);
    append(file, "\n");
    EXPECT_TRUE(seesLines({"L:BEGIN", "L:w1", "B:BEGIN\nw2"}));
}

// Records, not lines, are counted and tried; a record that matches no filter goes to the
// UNMATCHLOG as read (CR LF inside kept), ended by one LF.
TEST_F(LogEngine, RecordsAreCountedTriedAndWrittenUnmatchedWhole) {
    const std::string file = path("count.log");
    const std::string unmatched = path("count.unmatched");
    // Seven lines make three records: BEGIN with w1, the three lines from "x ERROR:", and BEGIN
    // with w2. Only the last passes the filter, which gives 1 matched, 2 not matched and 3
    // processed; counting lines would give 7.
    writeFile(file, "BEGIN\r\nw1\r\nx ERROR:\nl1\nl2\nBEGIN\nw2\n");
    loadReady(recordMetafile("Count",
                             "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                 "' FileMonitorFrequency=60",
                             kRecordSet, "Record Z 256 +FILTER={ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(w2)[ \t]*()$),REPLACEFIRST($2)}\n"),
              "Count");
    ASSERT_TRUE(seesLines({"w2"}));
    ASSERT_TRUE(caughtUp(file));
    EXPECT_TRUE(eventually([&] { return readAll(unmatched) == "BEGIN\r\nw1\nx ERROR:\nl1\nl2\n"; })) << readAll(unmatched);
    EXPECT_EQ(onlyFileRecordInt(72), 1); // matched
    EXPECT_EQ(onlyFileRecordInt(80), 2); // not matched
    EXPECT_EQ(onlyFileRecordInt(88), 3); // processed
    unsigned count = 0;
    WPAP_LogFileRegExStatistics_00 *filters = nullptr;
    ASSERT_EQ(api().regexStatistics(handle_, 0, &count, &filters), 0);
    ASSERT_EQ(count, 1u);
    int64_t tries = 0;
    // Reads the count at its byte offset rather than through the member, so the place of the field
    // in the record is checked as well.
    memcpy(&tries, reinterpret_cast<char *>(filters) + 48, sizeof tries);
    EXPECT_EQ(tries, 3);
    api().freeRegexStatistics(&filters);
}

// A line of more than 1 MiB before its LF is cut there and its rest skipped, with records of
// one line or of several; a record stops short of 1 MiB, the next line starting the next.
TEST_F(LogEngine, ALineOrRecordOverTheBoundIsCutAndLaterLinesStillCome) {
    constexpr size_t kBound = 1024 * 1024;
    // Takes only records that begin with "next", so whatever was cut or split lands whole in the
    // UNMATCHLOG, where its exact bytes can be compared.
    const std::string none = "Record Z 256 +FILTER={MatchRegEx(0,^next),REPLACEFIRST(next)}\n";
    struct Case {
        const char *table;
        std::string recordSet;
        std::string text;
        // In the long lines the first 1048576 bytes stay and the other 100 are dropped. In
        // LongRecord the two lines of 600000 exceed the bound together, so the first goes out
        // alone and the second begins a record that END closes; nothing is lost.
        std::string unmatched;
    } cases[] = {
        {"LongLine", "", std::string(kBound + 100, 'a') + "\nnext\n", std::string(kBound, 'a') + "\n"},
        {"LongLineInRecords", kRecordSet, "BEGIN\n" + std::string(kBound + 100, 'a') + "\nnext\n",
         "BEGIN\n" + std::string(kBound, 'a') + "\n"},
        {"LongRecord", "//RECORDSET 3 END(0,regex,(?m)^END$)\n",
         std::string(600000, 'a') + "\n" + std::string(600000, 'b') + "\nEND\nnext\nEND\n",
         std::string(600000, 'a') + "\n" + std::string(600000, 'b') + "\nEND\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        recorder.clear();
        const std::string file = path(std::string(c.table) + ".log");
        const std::string unmatched = path(std::string(c.table) + ".unmatched");
        writeFile(file, c.text);
        loadReady(recordMetafile(c.table,
                                 "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                     "' FileMonitorFrequency=60",
                                 c.recordSet, none),
                  c.table);
        EXPECT_TRUE(seesLines({"next"}));
        EXPECT_TRUE(eventually([&] { return readAll(unmatched).size() == c.unmatched.size(); }));
        // Compared inside EXPECT_TRUE, so a failure does not print strings of a megabyte.
        EXPECT_TRUE(readAll(unmatched) == c.unmatched);
        ASSERT_EQ(api().flushTable(handle_, c.table), 0);
    }
    // One trace for each of the two cases with an overlong line. The record that was split at a
    // line end gives none.
    EXPECT_EQ(tracedCount("is longer than 1048576 bytes"), 2u);
}

// ---- tables, handles, results ---------------------------------------------------------------

TEST_F(LogEngine, ASecondTableOfALoadedNameIsRefusedUntilItIsFlushed) {
    const std::string metafile = metafileFor("Twice", "//SOURCE FILE '" + path("t.log") + "'");
    ASSERT_EQ(load(metafile), 0);
    EXPECT_EQ(load(metafile), WPAP_RC_ERROR);
    // The first 32 characters name the table.
    const std::string longName(40, 'L');
    // This name and the next one, 32 times L and then "other", differ only after the 32nd
    // character, so the second load is refused as a table already loaded.
    ASSERT_EQ(load(metafileFor(longName, "//SOURCE FILE '" + path("u.log") + "'")), 0);
    EXPECT_EQ(load(metafileFor(longName.substr(0, 32) + "other", "//SOURCE FILE '" + path("v.log") + "'")), 1);
    EXPECT_TRUE(traced({"Twice", "loaded already"}));
    EXPECT_EQ(load("//APPL X\n//NAME Broken E\n//NOSUCH thing\n"), WPAP_RC_ERROR);
    EXPECT_TRUE(traced({"metafile refused", "line 3"}));
    EXPECT_EQ(load(metafileFor("Codepage", "//SOURCE FILE '" + path("w.log") + "' codepage=NO-SUCH-PAGE")), 1);
    EXPECT_EQ(api().flushTable(handle_, "Twice"), 0);
    // The first flush removed the table, so its name is unknown now, and the load that follows may
    // use it again.
    EXPECT_EQ(api().flushTable(handle_, "Twice"), WPAP_RC_NO_SUCH_TABLE);
    EXPECT_EQ(load(metafile), 0);
}

TEST_F(LogEngine, AStaleOrForeignHandleAnswersSixEverywhere) {
    void *stale = handle_;
    ASSERT_EQ(api().stop(handle_), 0);
    handle_ = nullptr;
    int foreign = 0;
    const std::string metafile = metafileFor("Stale", "//SOURCE FILE '/tmp/x'");
    // Three kinds of wrong handle: one that was valid until stop, the address of a variable that
    // start never gave out, and null. Each call must recognise them before it uses the engine
    // behind the handle.
    for (void *handle : {stale, static_cast<void *>(&foreign), static_cast<void *>(nullptr)}) {
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *files = nullptr;
        WPAP_LogFileRegExStatistics_00 *filters = nullptr;
        EXPECT_EQ(api().loadMetafile(handle, metafile.c_str(), static_cast<int>(metafile.size() + 1)), 6);
        EXPECT_EQ(api().stop(handle), 6);
        EXPECT_EQ(api().registerStatus(handle, recordStatus), 6);
        EXPECT_EQ(api().registerData(handle, recordData), 6);
        EXPECT_EQ(api().fileStatus(handle, 1, &count, &files), 6);
        EXPECT_EQ(api().regexStatistics(handle, 0, &count, &filters), 6);
        EXPECT_EQ(api().flushTable(handle, "Stale"), 6);
        EXPECT_EQ(api().allStarted(handle), 6);
        EXPECT_EQ(api().tableStarted(handle, "Stale"), 6);
        EXPECT_EQ(api().wakeAll(handle), 6);
        // flushAll takes the address of the handle because it sets it to null on success, as the
        // end of this test shows; the copy keeps the loop's own handle out of its reach.
        void *copy = handle;
        EXPECT_EQ(api().flushAll(&copy), 6);
    }
    // A later engine never takes an earlier one's handle.
    void *later = nullptr;
    ASSERT_EQ(api().start(&later, 2), 0);
    // If a new engine could get an old handle value, a caller still holding the stale one would
    // reach the wrong engine instead of getting 6.
    EXPECT_NE(later, stale);
    EXPECT_EQ(api().allStarted(stale), 6);
    EXPECT_EQ(api().flushAll(&later), 0);
    EXPECT_EQ(later, nullptr);
}

} // namespace
