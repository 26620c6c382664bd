// The log engine following files over SSH (the loopback OpenSSH server of the SSH tests).
#include "logengine_fixture.h"

namespace {

using namespace logenginetest;

// ---- remote sources over SSH ------------------------------------------------------------------

// A file on the loopback OpenSSH server, followed over SSH with the server's own test user.
class LogEngineRemote : public LogEngineResume {
protected:
    void SetUp() override {
        const std::string why = sshtest::whyNoServer();
        if (!why.empty()) GTEST_SKIP() << why;
        LogEngineResume::SetUp();
        server_ = std::make_unique<sshtest::SshServer>();
        ASSERT_TRUE(server_->start()) << server_->error();
        setenv("SSH_KNOWN_HOSTS_FILE", path("known_hosts").c_str(), 1);
        file_ = server_->home() + "/app.log";
    }
    void TearDown() override {
        LogEngineResume::TearDown();
        server_.reset();
        unsetenv("SSH_KNOWN_HOSTS_FILE");
    }
    std::string remoteSource(const std::string &start) const {
        return "//SOURCE FILE '" + file_ + "' " + start +
               " FileMonitorFrequency=1 RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
               std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() + "' SSH_PUB_KEYFILE='" +
               server_->publicKeyFile() + "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'";
    }
    // The one monitored-file record: file type, status, position, size and the remote texts.
    struct Record {
        int32_t type = -1, status = -1;
        int64_t position = -1, size = -1;
        std::string host, port, user;
    };
    Record onlyRecord() {
        Record found;
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        if (api().fileStatus(handle_, 1, &count, &records) != 0 || count != 1) return found;
        found = {records[0].fileType, records[0].fileStatus, records[0].position, records[0].fileSize,
                 records[0].remoteHost ? records[0].remoteHost : "", records[0].remotePort ? records[0].remotePort : "",
                 records[0].remoteUser ? records[0].remoteUser : ""};
        api().freeFileStatus(&records);
        return found;
    }
    size_t linesSeen(const std::string &prefix) { return countsOf(recorder.all(), prefix).size(); }
    // The lines of a remote source: each look runs a command on the host, which a loaded host
    // makes slow, so the wait is longer than for a local file.
    ::testing::AssertionResult seesRemote(const std::vector<std::string> &expected, const std::string &source = "") {
        return seesLines(expected, source, 30);
    }

    std::unique_ptr<sshtest::SshServer> server_;
    std::string file_;
};

// A continuous writer on the remote file, a rotation by rename and create, a connection the
// server drops and a restart of the server: every line comes once, the source goes offline
// and comes back, and the status record shows the remote file.
TEST_F(LogEngineRemote, AFileFollowedOverSshThroughRotationAndLostConnectionsGivesEveryLineOnce) {
    writeFile(file_, "");
    loadReady(metafileFor("Remote", remoteSource("TAILRESTARTFROMTOP")), "Remote");
    ContinuousWriter writer(file_, "s", 5);
    auto more = [&](size_t by) {
        const size_t now = linesSeen("s");
        return eventually([&] { return linesSeen("s") >= now + by; }, 30);
    };
    ASSERT_TRUE(more(20)) << "no line came over SSH";
    // Rotation as logrotate's create does it: the name moves away and a new file takes it.
    ASSERT_EQ(rename(file_.c_str(), (file_ + ".1").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the writer waits for the name meanwhile
    writeFile(file_ + ".new", "");
    ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
    ASSERT_TRUE(more(20));
    // The server ends the connection; then it is stopped and started again.
    EXPECT_GT(server_->dropConnections(), 0);
    ASSERT_TRUE(more(20)) << "no line after the dropped connection";
    server_->dropConnections();
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // at least one look finds no server
    ASSERT_TRUE(server_->restart()) << server_->error();
    ASSERT_TRUE(more(20)) << "no line after the server's restart";
    const int written = writer.stop();
    EXPECT_EQ(allOnce("s", 0, written), "");
    const std::vector<int> seen = statuses(recorder.all(), file_);
    std::string shown;
    for (int status : seen) shown += std::to_string(status) + " ";
    EXPECT_GE(std::count(seen.begin(), seen.end(), 0), 2) << "offline at each lost connection: " << shown;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1);
    EXPECT_TRUE(eventually([&] {
        const Record r = onlyRecord();
        struct stat info {};
        return stat(file_.c_str(), &info) == 0 && r.position == info.st_size && r.size == info.st_size;
    }));
    const Record r = onlyRecord();
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, std::to_string(server_->port()));
    EXPECT_EQ(r.user, server_->user());
    // Each record names its host.
    for (const Seen &s : recorder.all()) {
        if (!s.isData) continue;
        ASSERT_EQ(s.pairs.at(1), std::make_pair(std::string("RemoteHost"), std::string("127.0.0.1")));
    }
}

// A file that appears late is read from its start, a truncated one from its start again; a
// server whose host key changed is refused (and named in the trace) until its line is removed.
TEST_F(LogEngineRemote, ALateFileATruncationAndAChangedHostKey) {
    loadReady(metafileFor("RemoteLate", remoteSource("TAIL")), "RemoteLate");
    ASSERT_TRUE(eventually([&] { return onlyRecord().status == 1; }, 30)) << "missing, once the host answered";
    writeFile(file_, "a1\na2\n");
    ASSERT_TRUE(seesRemote({"a1", "a2"}));
    ASSERT_TRUE(caughtUp(file_));
    writeFile(file_, "b1\n");
    ASSERT_TRUE(seesRemote({"a1", "a2", "b1"}));
    server_->dropConnections();
    ASSERT_TRUE(server_->restartWithNewHostKey()) << server_->error();
    append(file_, "c1\n");
    ASSERT_TRUE(eventually([&] { return traced({"differs from the one recorded"}); }, 30));
    EXPECT_EQ(onlyRecord().status, 4);
    EXPECT_EQ(lines(recorder.all()), (std::vector<std::string>{"a1", "a2", "b1"}));
    // The operator removes the line: the new key is recorded and the reading goes on.
    ASSERT_EQ(unlink(path("known_hosts").c_str()), 0);
    EXPECT_TRUE(seesRemote({"a1", "a2", "b1", "c1"}));
}

// A remote pattern source: the files of the server's directory whose names match, each read
// over one connection as a source of its own.
class LogEngineRemotePattern : public LogEngineRemote {
protected:
    std::string remotePatternSource(const std::string &expression, const std::string &start,
                                    const std::string &port = "") const {
        return "//SOURCE FILE REGEX='" + server_->home() + "/" + expression + "' " + start +
               " FileMonitorFrequency=1 RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
               (port.empty() ? std::to_string(server_->port()) : port) + "' SSH_USERID='" + server_->user() +
               "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() + "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() +
               "'";
    }
    std::string remote(const std::string &name) const { return server_->home() + "/" + name; }
    // The monitored-file records by file name.
    std::map<std::string, Record> records() {
        std::map<std::string, Record> found;
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *all = nullptr;
        if (api().fileStatus(handle_, 1, &count, &all) != 0) return found;
        for (unsigned i = 0; i < count; ++i)
            found[all[i].fileName] = {all[i].fileType, all[i].fileStatus, all[i].position, all[i].fileSize,
                                      all[i].remoteHost ? all[i].remoteHost : "",
                                      all[i].remotePort ? all[i].remotePort : "",
                                      all[i].remoteUser ? all[i].remoteUser : ""};
        api().freeFileStatus(&all);
        return found;
    }
};

// Two matching files, each with a continuous writer; one is rotated as logrotate's create with
// a dated name that the pattern still matches does it (renamed, a new file under the name), and
// the server drops the connection twice: every line comes once, none of a file the pattern does
// not match, and each file found shows as a remote source.
TEST_F(LogEngineRemotePattern, EveryMatchingFileIsFollowedThroughADatedRotationAndLostConnectionsEveryLineOnce) {
    const std::string app = remote("app.log");
    const std::string web = remote("app-web.log");
    const std::string other = remote("app.txt");
    writeFile(app, "");
    writeFile(web, "web before the load\n");
    writeFile(other, "");
    const std::string pattern = server_->home() + "/^app.*\\.log$";
    loadReady(metafileFor("RemotePattern", "//SOURCE FILE REGEX='" + pattern + "' TAIL FileMonitorFrequency=1 "
                                           "RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
                                               std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() +
                                               "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() +
                                               "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'"),
              "RemotePattern");
    // TAIL: both files were there when the host was first reached, so they are read from their end.
    ASSERT_TRUE(eventually([&] {
        auto all = records();
        return all[app].status == 0 && all[web].status == 0 && all[web].position == all[web].size;
    }, 30)) << "both files open";
    ContinuousWriter appWriter(app, "a", 5);
    ContinuousWriter webWriter(web, "w", 7);
    ContinuousWriter otherWriter(other, "o", 5);
    auto more = [&](size_t by) {
        const size_t now = linesSeen("a");
        return eventually([&] { return linesSeen("a") >= now + by; }, 30);
    };
    ASSERT_TRUE(more(20)) << "no line came over SSH";
    const std::string dated = remote("app-20240101-1.log");
    ASSERT_EQ(rename(app.c_str(), dated.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the writer waits for the name meanwhile
    writeFile(app + ".new", "");
    ASSERT_EQ(rename((app + ".new").c_str(), app.c_str()), 0);
    ASSERT_TRUE(more(20));
    EXPECT_GT(server_->dropConnections(), 0);
    ASSERT_TRUE(more(20)) << "no line after the dropped connection";
    // A line written to the rotated file after its dated name was found is read on there.
    append(dated, "late in the rotated file\n");
    server_->dropConnections();
    ASSERT_TRUE(more(20)) << "no line after the second dropped connection";
    const int appWritten = appWriter.stop();
    const int webWritten = webWriter.stop();
    otherWriter.stop();
    EXPECT_EQ(allOnce("a", 0, appWritten), "");
    EXPECT_EQ(allOnce("w", 0, webWritten), "");
    const std::vector<Seen> seen = recorder.all();
    EXPECT_TRUE(countsOf(seen, "o").empty()) << "lines of a file the pattern does not match";
    const std::vector<std::string> all = lines(seen);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("web before the load")), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("late in the rotated file")), 1);
    // Each record comes from its file, under its path, and names its host.
    for (const Seen &s : seen) {
        if (!s.isData) continue;
        ASSERT_EQ(s.pairs.at(1), std::make_pair(std::string("RemoteHost"), std::string("127.0.0.1")));
        const std::string &line = s.pairs.at(0).second;
        if (line[0] == 'w') {
            EXPECT_EQ(s.source, web);
        } else if (line[0] == 'a') {
            EXPECT_TRUE(s.source == app || s.source == dated) << s.source;
        }
    }
    // (Which reader hears of a dropped connection first depends on the moment: the connection is
    // shared, and the next command logs in again.)
    for (const std::string &file : {app, web, dated}) {
        const std::vector<int> reported = statuses(seen, file);
        ASSERT_FALSE(reported.empty()) << file;
        EXPECT_EQ(reported.back(), WPAP_STATUS_SOURCE_AVAILABLE) << file;
    }
    const std::map<std::string, Record> shown = records();
    EXPECT_EQ(shown.count(other), 0u);
    ASSERT_EQ(shown.count(pattern), 1u);
    EXPECT_EQ(shown.at(pattern).type, 4);
    EXPECT_EQ(shown.at(pattern).status, 0);
    for (const std::string &file : {app, web, dated}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(shown.count(file), 1u);
        const Record &r = shown.at(file);
        EXPECT_EQ(r.type, 4);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.host, "127.0.0.1");
        EXPECT_EQ(r.port, std::to_string(server_->port()));
        EXPECT_EQ(r.user, server_->user());
    }
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_FALSE(traced({"not followed"}));
}

// Names with a blank, a quote, a line end and shell syntax are taken whole (the pattern lets "."
// match a line end); a file that comes late is read from its start; one that does not match is
// left alone.
TEST_F(LogEngineRemotePattern, OddNamesALateFileAndOneThatDoesNotMatch) {
    const std::string quoted = remote("it's a.log");
    const std::string broken = remote("two\nlines.log");
    writeFile(quoted, "q before\n");
    writeFile(broken, "");
    writeFile(remote("ignored.txt"), "");
    loadReady(metafileFor("RemoteOdd", remotePatternSource("(?s)^[^.].*\\.log$", "TAILRESTARTFROMTOP")), "RemoteOdd");
    ASSERT_TRUE(seesRemote({"q before"}, quoted));
    append(quoted, "q after\n");
    append(broken, "b one\n");
    append(remote("ignored.txt"), "never\n");
    EXPECT_TRUE(seesRemote({"q before", "q after"}, quoted));
    EXPECT_TRUE(seesRemote({"b one"}, broken));
    // A late file, and a rename of the quoted file to a name that matches: it is read on there.
    const std::string late = remote("late $(touch x) `id`.log");
    writeFile(late, "l first\nl second\n");
    const std::string renamed = remote("it's a\n2.log");
    ASSERT_TRUE(caughtUp(quoted));
    ASSERT_EQ(rename(quoted.c_str(), renamed.c_str()), 0);
    append(renamed, "q renamed\n");
    EXPECT_TRUE(seesRemote({"l first", "l second"}, late));
    EXPECT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) {
        const std::vector<std::string> got = lines(seen);
        return std::count(got.begin(), got.end(), std::string("q renamed")) == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a doubled line would come by now
    const std::vector<std::string> got = lines(recorder.all());
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q before")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q after")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q renamed")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("never")), 0);
    EXPECT_NE(access(remote("x").c_str(), F_OK), 0) << "a name ran as a command";
    const std::map<std::string, Record> shown = records();
    for (const std::string &file : {quoted, broken, late, renamed}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(shown.count(file), 1u);
        EXPECT_EQ(shown.at(file).type, 4);
    }
    EXPECT_EQ(shown.count(remote("ignored.txt")), 0u);
}

// A host that is not reached: the pattern's record is a remote source offline, reported once,
// and the table is ready without it.
TEST_F(LogEngineRemotePattern, AHostNotReachedShowsThePatternOffline) {
    loadReady(metafileFor("RemoteAway", remotePatternSource("^app.*\\.log$", "TAIL", "1")), "RemoteAway");
    const std::string pattern = server_->home() + "/^app.*\\.log$";
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return !statuses(seen, pattern).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // more polls
    EXPECT_EQ(statuses(recorder.all(), pattern), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    const std::map<std::string, Record> shown = records();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown.count(pattern), 1u);
    EXPECT_EQ(shown.at(pattern).type, 4);
    EXPECT_EQ(shown.at(pattern).status, 4);
    EXPECT_EQ(shown.at(pattern).port, "1");
    EXPECT_TRUE(traced({"cannot be reached"}));
    EXPECT_EQ(tracedCount("cannot be reached"), 1u);
}

// A pattern whose remote directory is not there yet: the pattern's record shows it missing
// until it comes, and the files in it are then read from their start.
TEST_F(LogEngineRemotePattern, ADirectoryThatComesLateIsListedOnceItIsThere) {
    const std::string directory = remote("later");
    const std::string pattern = directory + "/^x.*\\.log$";
    loadReady(metafileFor("RemoteLater", "//SOURCE FILE REGEX='" + pattern + "' TAIL FileMonitorFrequency=1 "
                                         "RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
                                             std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() +
                                             "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() +
                                             "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'"),
              "RemoteLater");
    ASSERT_TRUE(eventually([&] { return records()[pattern].status == 1; }, 30)) << "missing, once the host answered";
    EXPECT_TRUE(traced({"directory " + directory, "cannot be read"}));
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    writeFile(directory + "/x1.log", "x first\n");
    EXPECT_TRUE(seesRemote({"x first"}, directory + "/x1.log"));
    EXPECT_EQ(records()[pattern].status, 0);
    EXPECT_EQ(records()[directory + "/x1.log"].type, 4);
}

} // namespace
