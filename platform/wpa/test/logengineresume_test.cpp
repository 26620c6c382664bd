// The log engine resuming where its readers stood: reloads, restarts, rotations and copies.
#include "logengine_fixture.h"

namespace {

using namespace logenginetest;

// A table flushed and loaded again, or whose engine was stopped and started again, goes on
// where its reader stood: none of a continuous writer's lines is lost, none comes twice, with
// each start rule (from the end, as TAIL; from the top, as a catch-up of the whole file).
TEST_F(LogEngineResume, AReloadedTableGoesOnWhereItsReaderStood) {
    for (const char *option : {"TAIL", "TAILRESTARTFROMTOP"}) {
        SCOPED_TRACE(option);
        recorder.clear();
        const std::string table = std::string("Resume") + option;
        const std::string file = path(table + ".log");
        writeFile(file, "before the load\n");
        const std::string metafile = metafileFor(table, "//SOURCE FILE '" + file + "' " + option);
        loadReady(metafile, table);
        ContinuousWriter writer(file, "n");
        for (int round = 0; round < 4; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (round == 2) {
                restartEngine();
            } else {
                ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lines go on meanwhile
            }
            loadReady(metafile, table);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int written = writer.stop();
        EXPECT_EQ(allOnce("n", 0, written), "");
        const std::vector<std::string> all = lines(recorder.all());
        const long before = std::count(all.begin(), all.end(), std::string("before the load"));
        EXPECT_EQ(before, option == std::string("TAIL") ? 0 : 1);
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

// A file that is new under the name, or shorter than where the reader stood, is read from its
// start at the next load; a table whose positions were forgotten starts as a first load does.
TEST_F(LogEngineResume, ANewOrTruncatedFileIsReadFromItsStartAndForgottenPositionsStartAnew) {
    ASSERT_NE(dlsym(mainLibrary().library, "WPAP_ForgetTablePositions"), nullptr);
    auto forget = reinterpret_cast<decltype(&WPAP_ForgetTablePositions)>(
        dlsym(mainLibrary().library, "WPAP_ForgetTablePositions"));
    const std::string file = path("again.log");
    writeFile(file, "old\n");
    const std::string metafile = metafileFor("Again", "//SOURCE FILE '" + file + "' TAIL");
    loadReady(metafile, "Again");
    append(file, "one\n");
    ASSERT_TRUE(seesLines({"one"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    append(file, "meanwhile\n");
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    writeFile(path("new.log"), "new first\n");
    ASSERT_EQ(rename(path("new.log").c_str(), file.c_str()), 0);
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    append(file, "short\n");
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first", "short"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    append(file, "while removed\n");
    // The reader of the flushed table lets its file go as it ends; then nothing is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(forget("Again"), 0);
    loadReady(metafile, "Again");
    append(file, "after\n");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first", "short", "after"}));
    EXPECT_EQ(forget(nullptr), WPAP_RC_ERROR);
}

// A file that a named source and a pattern source of one table both follow is read by each, also
// after the table was loaded again.
TEST_F(LogEngineResume, AFileOfTwoSourcesIsReadByEach) {
    const std::string file = path("dup.log");
    writeFile(file, "");
    const std::string metafile = "//APPL TST\n//NAME Dup E\n//SOURCE FILE '" + file + "' TAIL\n//SOURCE FILE REGEX='" +
                                 dir_ + "/^dup' TAIL\n//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),"
                                 "REPLACEFIRST($1)}\nRemoteHost H 64\n";
    loadReady(metafile, "Dup");
    append(file, "x\n");
    EXPECT_TRUE(seesLines({"x", "x"}));
    ASSERT_TRUE(caughtUp(file));
    ASSERT_EQ(api().flushTable(handle_, "Dup"), 0);
    append(file, "y\n");
    loadReady(metafile, "Dup");
    EXPECT_TRUE(seesLines({"x", "x", "y", "y"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lines(recorder.all()).size(), 4u);
}

// A file renamed away and back is the file being read: it shows open again at once, without
// waiting for a record.
TEST_F(LogEngine, AFileRenamedAwayAndBackShowsOpenAgainAtOnce) {
    const std::string file = path("back.log");
    const std::string away = path("away.log");
    writeFile(file, "");
    loadReady(metafileFor("Back", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Back");
    append(file, "one\n");
    ASSERT_TRUE(seesLines({"one"}));
    ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }));
    EXPECT_TRUE(eventually([&] { return onlyFileRecordInt(offsetof(WPAP_MonitoredFileInfo_01, fileStatus)) == 1; }));
    ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
    EXPECT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 3; }, 5));
    EXPECT_EQ(statuses(recorder.all(), file),
              (std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE, WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
    EXPECT_EQ(onlyFileRecordInt(offsetof(WPAP_MonitoredFileInfo_01, fileStatus)), 0);
    append(file, "two\n");
    EXPECT_TRUE(seesLines({"one", "two"}));
}

// A file renamed away is still read: a write to it under its new name wakes its reader (the
// poll interval here is far longer than the wait).
TEST_F(LogEngine, AWriteToAFileRenamedAwayWakesItsReader) {
    const std::string file = path("moved.log");
    const std::string away = path("moved.log.1");
    writeFile(file, "");
    loadReady(metafileFor("Moved", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=60"), "Moved");
    ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }, 5));
    append(away, "after the move\n");
    EXPECT_TRUE(seesLines({"after the move"}, file));
}

// logrotate's create with a dated name that the pattern still matches: the renamed file is the
// file that was read, known by device and inode, so no line of a continuous writer comes twice
// (nor is lost) over two rotations.
TEST_F(LogEngineResume, APatternSourceReadsEveryLineOnceThroughLogrotateCreateWithDateext) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    const std::string file = path("app.log");
    writeFile(file, "");
    const std::string config = path("rotate.conf");
    writeFile(config, file + " {\n  create\n  dateext\n  dateformat -%Y%m%d-%s\n  extension .log\n  rotate 5\n"
                             "  missingok\n}\n");
    loadReady(metafileFor("Rotated", "//SOURCE FILE REGEX='" + dir_ + "/^app.*\\.log$' TAIL FileMonitorFrequency=1"),
              "Rotated");
    ContinuousWriter writer(file, "r");
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const std::string command = "logrotate -f -s '" + path("rotate.state") + "' '" + config + "' 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the names differ by their second
    }
    const int written = writer.stop();
    EXPECT_EQ(allOnce("r", 0, written), "");
    int rotated = 0;
    if (DIR *listing = opendir(dir_.c_str())) {
        while (dirent *entry = readdir(listing))
            if (std::string(entry->d_name).rfind("app-", 0) == 0) ++rotated;
        closedir(listing);
    }
    EXPECT_EQ(rotated, 2);
}

// The numbers after prefix in the lines of the files of dir whose names begin with name.
std::set<int> numbersInFiles(const std::string &dir, const std::string &name, const std::string &prefix) {
    std::set<int> numbers;
    if (DIR *listing = opendir(dir.c_str())) {
        while (dirent *entry = readdir(listing)) {
            if (std::string(entry->d_name).rfind(name, 0) != 0) continue;
            std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
            for (std::string line; std::getline(in, line);)
                if (line.rfind(prefix, 0) == 0) numbers.insert(atoi(line.c_str() + prefix.size()));
        }
        closedir(listing);
    }
    return numbers;
}

// Under copytruncate: every number that the files (the copies and the file) hold came once; a
// line written between the copy and the truncation is in no file (logrotate lost it) and came
// at most once, as the reader of the file read it or not; nothing else came.
std::string onceEachUnderCopytruncate(const std::map<int, int> &counts, const std::set<int> &inFiles, int written) {
    int lost = 0, doubled = 0, foreign = 0;
    for (const int n : inFiles) {
        const auto found = counts.find(n);
        if (found == counts.end()) ++lost;
    }
    for (const auto &[n, count] : counts) {
        if (n < 0 || n >= written) ++foreign;
        else if (count > 1) ++doubled;
    }
    if (!lost && !doubled && !foreign) return "";
    return std::to_string(lost) + " lost, " + std::to_string(doubled) + " doubled, " + std::to_string(foreign) +
           " foreign of " + std::to_string(written) + " (" + std::to_string(inFiles.size()) + " in the files)";
}

// logrotate's copytruncate under a pattern source that matches the copies too: each copy is a
// new file holding lines the reader of the original read already; it is known by its first
// bytes and read on from where the original's reader stood, so no line of a continuous writer
// comes twice, nor is one the files hold lost, over several rotations, the copies renamed on
// each time.
TEST_F(LogEngineResume, APatternSourceReadsEveryLineOnceThroughLogrotateCopytruncate) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    constexpr int kRotations = 5;
    const std::string file = path("app.log");
    writeFile(file, "");
    const std::string config = path("rotate.conf");
    writeFile(config, file + " {\n  copytruncate\n  rotate 10\n  nocompress\n  missingok\n}\n");
    loadReady(metafileFor("Copied", "//SOURCE FILE REGEX='" + dir_ + "/^app\\.log' TAIL FileMonitorFrequency=1"),
              "Copied");
    ContinuousWriter writer(file, "c");
    // The numbers written while each logrotate ran (the one in flight as it began and as it
    // ended included): only those can fall between its copy and its truncation, however long a
    // busy machine holds logrotate between the two.
    std::vector<std::pair<int, int>> rotating;
    for (int round = 0; round < kRotations; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::string command = "logrotate -f -s '" + path("rotate.state") + "' '" + config + "' 2>&1";
        const int from = writer.written();
        ASSERT_EQ(system(command.c_str()), 0) << command;
        rotating.emplace_back(from, writer.written());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int written = writer.stop();
    ASSERT_EQ(access(path("app.log." + std::to_string(kRotations)).c_str(), F_OK), 0);
    const std::set<int> inFiles = numbersInFiles(dir_, "app.log", "c");
    for (int n = 0; n < written; ++n) {
        if (inFiles.count(n)) continue;
        bool duringARotation = false;
        for (const auto &[from, to] : rotating) duringARotation |= n >= from && n <= to;
        ASSERT_TRUE(duringARotation) << "c" << n << " is in no file, written while no logrotate ran";
    }
    recorder.waitFor(
        [&](const std::vector<Seen> &seen) { return countsOf(seen, "c").size() >= inFiles.size(); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a copy read again would come by now
    EXPECT_EQ(onceEachUnderCopytruncate(countsOf(recorder.all(), "c"), inFiles, written), "");
}

// ---- copies of a pattern source's files (logrotate's copytruncate) -----------------------------

// A pattern source over f.log*, with a hard link to f.log in another folder: a write or a
// truncation through the link raises no event where the reader watches, and the poll is an
// hour away, so the lines written so stay unread until a write by name wakes the reader (as
// lines written just before logrotate's copy and truncation can be).
class LogEngineCopies : public LogEngine {
protected:
    void SetUp() override {
        LogEngine::SetUp();
        file_ = path("f.log");
        link_ = path("other/f.log");
        writeFile(file_, "");
        ASSERT_EQ(mkdir(path("other").c_str(), 0700), 0);
        ASSERT_EQ(link(file_.c_str(), link_.c_str()), 0);
        const std::string table = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        loadReady(metafileFor(table.substr(0, 32), "//SOURCE FILE REGEX='" + dir_ +
                                                       "/^f\\.log' TAIL FileMonitorFrequency=3600"),
                  table.substr(0, 32));
    }
    // count lines "<prefix><n> ..." of 25 bytes each.
    static std::string linesOf(const std::string &prefix, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            std::string line = prefix + std::to_string(i) + " of a followed file";
            text += line + std::string(24 - std::min<size_t>(line.size(), 24), '.') + "\n";
        }
        return text;
    }
    // Lines A (read by the original's reader), then lines U written through the link (unread).
    void readThenUnread(const std::string &read, const std::string &unread) {
        append(file_, read);
        ASSERT_TRUE(caughtUp(file_));
        append(link_, unread);
    }
    // Truncated through the link (unseen), then a line by name, which shows the truncation.
    void truncateThenWrite(const std::string &after) {
        ASSERT_EQ(truncate(link_.c_str(), 0), 0);
        append(file_, after);
    }
    // Every line of texts came once, from any source, and no more within 2.5 s (a copy is
    // decided within 2 s).
    ::testing::AssertionResult seesEachOnce(const std::vector<std::string> &texts) {
        std::vector<std::string> expected;
        for (const std::string &text : texts)
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                expected.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        std::sort(expected.begin(), expected.end());
        auto sorted = [](const std::vector<Seen> &seen) {
            std::vector<std::string> all = lines(seen);
            std::sort(all.begin(), all.end());
            return all;
        };
        recorder.waitFor([&](const std::vector<Seen> &seen) { return sorted(seen) == expected; });
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const std::vector<std::string> got = sorted(recorder.all());
        if (got == expected) return ::testing::AssertionSuccess();
        std::map<std::string, int> difference;
        for (const std::string &line : got) ++difference[line];
        for (const std::string &line : expected) --difference[line];
        std::string shown;
        int over = 0, missing = 0;
        for (const auto &[line, count] : difference) {
            if (count == 0) continue;
            (count > 0 ? over : missing) += std::abs(count);
            if (over + missing <= 8) shown += "\"" + line + "\" " + (count > 0 ? "+" : "") + std::to_string(count) + "; ";
        }
        return ::testing::AssertionFailure() << over << " lines over, " << missing << " missing: " << shown;
    }
    std::string copyOfFile() {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string file_;
    std::string link_;
};

// The copy appears while its original is still read (and not yet truncated): it waits for the
// truncation, then is read from where the original's reader stood: the lines the original's
// reader never read come from the copy, the others not again.
TEST_F(LogEngineCopies, ACopySeenBeforeTheTruncationIsReadOnFromWhereTheOriginalStood) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    writeFile(path("f.log.1"), copyOfFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the copy's reader looked at it
    truncateThenWrite("after\n");
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n"}));
    append(path("f.log.1"), "appended to the copy\n"); // read on as any file
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n", "appended to the copy\n"}));
}

// The copy is seen only after its original's reader saw the truncation (and read on in the
// truncated file): it is known by the original's first bytes as they were before.
TEST_F(LogEngineCopies, ACopySeenAfterTheTruncationIsKnownByTheOriginalAsItWas) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    writeFile(path("other/f.log.1"), copyOfFile());
    truncateThenWrite("after 1\nafter 2\n");
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return lines(seen, file_).size() == 82; }));
    ASSERT_EQ(rename(path("other/f.log.1").c_str(), path("f.log.1").c_str()), 0);
    EXPECT_TRUE(seesEachOnce({read, unread, "after 1\nafter 2\n"}));
}

// A copy seen while it is being written (empty, then shorter than the original's print, then
// shorter than where the original's reader stands) is decided once it is whole.
TEST_F(LogEngineCopies, ACopyBeingWrittenIsDecidedOnceItHoldsEnough) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    const std::string copy = copyOfFile();
    const int fd = open(path("f.log.1").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    size_t at = 0;
    for (const size_t end : {size_t{0}, size_t{10}, size_t{600}, size_t{1500}, copy.size()}) {
        ASSERT_EQ(write(fd, copy.data() + at, end - at), static_cast<ssize_t>(end - at));
        at = end;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(fd);
    truncateThenWrite("after\n");
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n"}));
}

// New files that are no copies are read from their start, at once: other bytes, the original's
// first 40 bytes and then others, an empty file whose first line comes later; and two new files
// of the same short line, neither truncated (within the two seconds a copy is waited for).
TEST_F(LogEngineCopies, ANewFileThatIsNoCopyIsReadFromItsStart) {
    const std::string read = linesOf("a", 80);
    append(file_, read);
    ASSERT_TRUE(caughtUp(file_));
    writeFile(path("f.log.other"), "other 1\nother 2\n");
    writeFile(path("f.log.same40"), read.substr(0, 40) + " and then other bytes\n");
    writeFile(path("f.log.empty"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    append(path("f.log.empty"), "late first line\n");
    EXPECT_TRUE(seesLines({"other 1", "other 2"}, path("f.log.other"), 1.5));
    EXPECT_TRUE(seesLines({read.substr(0, 25 - 1), read.substr(25, 40 - 25) + " and then other bytes"},
                          path("f.log.same40"), 1.5));
    EXPECT_TRUE(seesLines({"late first line"}, path("f.log.empty"), 1.5));
    writeFile(path("f.log.twin1"), "started\n");
    writeFile(path("f.log.twin2"), "started\n");
    EXPECT_TRUE(seesLines({"started"}, path("f.log.twin1"), 3));
    EXPECT_TRUE(seesLines({"started"}, path("f.log.twin2"), 3));
}

// A file shorter than the least print (64 bytes) is known only by a copy equal to it: that copy
// is not read again, a new file of its bytes and more is read from its start.
TEST_F(LogEngineCopies, AShortFilesCopyIsOnlyAFileEqualToIt) {
    append(file_, "s1\ns2\n");
    ASSERT_TRUE(caughtUp(file_));
    writeFile(path("f.log.1"), "s1\ns2\n");
    writeFile(path("f.log.more"), "s1\ns2\nmore\n");
    ASSERT_EQ(truncate(file_.c_str(), 0), 0);
    append(file_, "s3\n");
    EXPECT_TRUE(seesEachOnce({"s1\ns2\n", "s3\n", "s1\ns2\nmore\n"}));
    EXPECT_EQ(lines(recorder.all(), path("f.log.1")), std::vector<std::string>{});
}

} // namespace
