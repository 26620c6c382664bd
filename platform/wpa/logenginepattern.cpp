// The log engine's pattern watchers: a REGEX / REGEXSTRICT source's directory, local or over
// SSH, looked at for matching files, each followed by a reader of its own.
#include "logengineremote.h"
#include "logenginereader.h"
#include "logenginetrace.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace wpalog_engine {

namespace {

// A compiled file-name expression of a pattern source (bytes, as file names are).
class FileNamePattern {
public:
    explicit FileNamePattern(const std::string &expression) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), 0, &code, &offset,
                              nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            error_ = std::string(reinterpret_cast<char *>(message)) + " at offset " + std::to_string(offset);
            return;
        }
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~FileNamePattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    FileNamePattern(const FileNamePattern &) = delete;
    FileNamePattern &operator=(const FileNamePattern &) = delete;

    const std::optional<std::string> &error() const { return error_; }
    bool matches(const std::string &name) {
        return code_ && data_ &&
               pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data_, nullptr) >= 0;
    }

private:
    pcre2_code *code_ = nullptr;
    pcre2_match_data *data_ = nullptr;
    std::optional<std::string> error_;
};

} // namespace

void splitPattern(const std::string &pattern, std::string &directory, std::string &nameExpression) {
    size_t split = std::string::npos;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i; // an escaped character, "\/" included, belongs to the expression
        } else if (pattern[i] == '/') {
            split = i;
        }
    }
    if (split == std::string::npos) {
        directory = ".";
        nameExpression = pattern;
    } else {
        directory = split == 0 ? "/" : pattern.substr(0, split);
        nameExpression = pattern.substr(split + 1);
    }
}

std::optional<std::string> fileNameExpressionError(const std::string &expression) {
    return FileNamePattern(expression).error();
}

namespace {

// The watcher of a remote pattern source: lists the directory on the remote host at each poll
// and starts a reader for each matching name not seen before, every reader on the watcher's
// connection.  The source's own record shows the listing: status 4 while the host is not
// reached, 0 while the directory is listed, 1 when there is no such directory, 2 when it
// cannot be listed.
void runRemotePatternWatcher(const std::shared_ptr<Table> &table, const wpalog::SourceSpec &spec) {
    WPALOG_TRACE_FUNCTION();
    std::string directory, expression;
    splitPattern(spec.path, directory, expression);
    FileNamePattern pattern(expression);
    std::shared_ptr<Source> own; // the pattern's record, listed at the table's start
    for (const auto &source : table->sources())
        if (&source->spec() == &spec && source->path() == spec.path) {
            own = source;
            break;
        }
    auto session = std::make_shared<RemoteSession>(spec, table->name());
    auto waker = std::make_shared<Waker>();
    table->addWatcherWaker(waker);
    // A remote host may take long to answer (or never): the table is ready without it.
    table->readerStarted();
    table->waitUntilActiveReported();
    std::set<std::string> known;
    bool reached = false;        // a listing reached the host: the files found later are new
    int lastListing = -1;        // the error of the last listing (-1: none yet)
    const std::string prefix = directory == "/" ? "/" : directory + "/";
    auto lookForFiles = [&] {
        std::vector<std::string> names;
        const int error = session->listDirectory(directory, names);
        if (error != lastListing) {
            const int32_t status = error == 0                ? kFileStatusOk
                                   : error == kRemoteOffline ? kFileStatusRemoteOffline
                                   : error == ENOENT         ? kFileStatusMissing
                                                             : kFileStatusUnreadable;
            if (own) own->updateFigures([&](SourceFigures &figures) { figures.fileStatus = status; });
            if (error == kRemoteOffline && (lastListing == -1 || lastListing == 0))
                table->reportStatus(spec.path.c_str(), WPAP_STATUS_SOURCE_OFFLINE);
            if (error != 0 && error != kRemoteOffline)
                WPALOG_ERROR("table %s: directory %s of the remote pattern source '%s' on %s cannot be read: %s; "
                             "trying again",
                             table->name().c_str(), directory.c_str(), spec.path.c_str(), session->where().c_str(),
                             error == EIO ? "the answer is not understood" : strerror(error));
            lastListing = error;
        }
        // The files of the first listing that reached the host were there at load; a directory
        // that was not there then holds only new files when it comes.
        const bool atLoad = !reached;
        if (error != kRemoteOffline) reached = true;
        if (error != 0) return;
        for (const std::string &name : names) {
            if (known.count(name) || !pattern.matches(name)) continue;
            known.insert(name);
            auto source = std::make_shared<Source>(spec, prefix + name, kFileTypeRemote, atLoad, false, session);
            table->addSource(source);
            table->startReader(source);
        }
    };
    const int waitSeconds =
        spec.existTimeToWaitSeconds > 0 ? spec.existTimeToWaitSeconds : spec.monitorFrequencySeconds;
    while (!table->ending()) {
        lookForFiles();
        if (table->ending()) break;
        waker->wait(pollMilliseconds(waitSeconds), -1);
    }
}

} // namespace

void runPatternWatcher(const std::shared_ptr<Table> &table, const wpalog::SourceSpec &spec) {
    if (spec.remote) {
        runRemotePatternWatcher(table, spec);
        return;
    }
    WPALOG_TRACE_FUNCTION();
    std::string directory, expression;
    splitPattern(spec.path, directory, expression);
    FileNamePattern pattern(expression);
    std::set<std::string> known;
    bool traced = false;
    auto waker = std::make_shared<Waker>();
    table->addWatcherWaker(waker);
    // Only a new name matters to the watcher: writes to the files are their readers' business.
    DirectoryWatch watch(directory, "", IN_CREATE | IN_MOVED_TO, waker);
    // Each look starts readers for matching names not seen before; the first look's files were
    // there at load (and count for readiness).
    auto lookForFiles = [&](bool atLoad) {
        watch.refresh();
        DIR *listing = opendir(directory.c_str());
        if (!listing) {
            if (!traced)
                WPALOG_ERROR("table %s: directory %s of the pattern source '%s' cannot be read: %s; trying again",
                             table->name().c_str(), directory.c_str(), spec.path.c_str(), strerror(errno));
            traced = true;
            return;
        }
        traced = false;
        std::vector<std::string> found;
        while (dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || known.count(name) || !pattern.matches(name)) continue;
            const std::string path = directory == "/" ? "/" + name : directory + "/" + name;
            struct stat seen {};
            if (stat(path.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) continue;
            known.insert(name);
            found.push_back(path);
        }
        closedir(listing);
        if (atLoad) table->addPendingReaders(static_cast<int>(found.size()));
        for (const std::string &path : found) {
            auto source = std::make_shared<Source>(spec, path, kFileTypePatternFile, atLoad, atLoad);
            table->addSource(source);
            if (!table->startReader(source) && atLoad) continue; // stays pending, as a plain reader would
        }
    };
    lookForFiles(true);
    table->readerStarted();
    const int waitSeconds =
        spec.existTimeToWaitSeconds > 0 ? spec.existTimeToWaitSeconds : spec.monitorFrequencySeconds;
    while (!table->ending()) {
        waker->wait(pollMilliseconds(waitSeconds), -1);
        if (table->ending()) break;
        lookForFiles(false);
    }
}

} // namespace wpalog_engine
