// The control tool's work, as agfctl does it: options, the request, the reply's rows onto out
// and the failure's message onto err; agfctl's exit status.
#include "agf_control_client.h"

#include "agf_address.h"
#include "agf_protocol.h"
#include "agf_verbs.h"
#include "ywn.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace agf {

namespace {

// The connection, closed on every road out.
class Descriptor {
public:
    // Takes over fd, which must be open: the destructor closes it without testing for -1.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(fd_); }
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

private:
    int fd_;
};

void usage(FILE *out) {
    fprintf(out,
            "usage: agfctl [--instance NAME] VERB [ARGUMENTS...]\n"
            "       agfctl --help\n"
            "\n"
            "Drives a running agent through its control socket.  The address is the value of\n"
            "AGF_CONTROL (a Unix socket path, or 127.0.0.1:PORT); without it, the socket\n"
            "/tmp/agf-<uid>/<instance>.sock, where the instance is NAME, else the value of\n"
            "ZRB_INSTANCE_NAME, else \"default\".\n"
            "\n"
            "Verbs:\n");
    for (const Verb &v : verbTable()) {
        std::string head = std::string(v.name) + (*v.arguments ? " " : "") + v.arguments;
        // A head over 20 characters gets a line of its own, and the summary follows on the next
        // line behind an empty head, so the summary column stays aligned.
        if (head.size() > 20) {
            fprintf(out, "  %s\n", head.c_str());
            head.clear();
        }
        std::string summary = v.summary;
        // Continuation lines are indented by 23, which is 2 blanks, the 20 of the head and 1
        // blank. The step of 24 skips the newline and that indent; without it the search would
        // find the same newline forever.
        for (size_t at = 0; (at = summary.find('\n', at)) != std::string::npos; at += 24)
            summary.replace(at, 1, "\n" + std::string(23, ' '));
        fprintf(out, "  %-20s %s\n", head.c_str(), summary.c_str());
    }
    fprintf(out,
            "\nOP is one of EQ NE GT GE LT LE LIKE (\"*\" in a LIKE VALUE stands for any run of\n"
            "characters); a VALUE with blanks is quoted with single quotes.  Rows are\n"
            "tab-separated: numbers in decimal, texts without their padding.\n"
            "\nExit status: 0 on success, 1 on any error (the message goes to standard error).\n");
}

// Returns the exit status, so that callers can report and return in one statement.
int fail(FILE *err, const std::string &message) {
    fprintf(err, "agfctl: %s\n", message.c_str());
    return 1;
}

} // namespace

int runControlCommand(const std::vector<std::string> &arguments, const char *control, FILE *out, FILE *err,
                      int timeoutSeconds) {
    // The qualified name is needed: a plain fail in here would mean the lambda being declared.
    const auto fail = [err](const std::string &message) { return ::agf::fail(err, message); };
    const size_t argc = arguments.size();
    std::string instance;
    bool instanceGiven = false;
    size_t i = 0;
    // Options end at the first word without a leading "-", so later words reach the verb even if
    // they start with one. An empty argument is no option either, as its [0] is the terminating
    // zero.
    for (; i < argc && arguments[i][0] == '-'; ++i) {
        const std::string &opt = arguments[i];
        if (opt == "--help" || opt == "-h") {
            usage(out);
            return 0;
        } else if (opt == "--instance") {
            if (i + 1 >= argc) return fail("--instance needs a NAME");
            instance = arguments[++i];
            instanceGiven = true;
        } else if (opt.rfind("--instance=", 0) == 0) {
            // 11 is the length of "--instance=".
            instance = opt.substr(11);
            instanceGiven = true;
        } else {
            return fail("unknown option '" + opt + "'; see agfctl --help");
        }
    }
    if (i >= argc) return fail("no verb given; see agfctl --help");
    // A flag rather than an emptiness test: "--instance=" given with no name skips the environment
    // and ends up as "default".
    if (!instanceGiven) {
        const char *fromEnv = SVC1_GetEnv("ZRB_INSTANCE_NAME", nullptr);
        instance = fromEnv ? fromEnv : "";
    }

    std::string error;
    std::optional<ControlAddress> address = resolveControlAddress(control, instance, error);
    if (!address) return fail(error);
    bool noAgent = false;
    int fd = connectControl(*address, error, noAgent);
    if (fd < 0) return fail(error);
    const Descriptor held(fd);
    // A bounded command's waits end at its deadline: each receive waits only for what is left.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    const auto boundWaits = [&] {
        // Zero or less means no bound, and the socket keeps waiting without limit.
        if (timeoutSeconds <= 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        // Must not reach setsockopt: a timeout of zero there means waiting forever.
        if (left <= 0) return false;
        // 2500000 microseconds left become 2 seconds and 500000 microseconds.
        const timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return true;
    };
    // Bounds the send below. The result can be ignored, as the reply loop asks again before it
    // waits.
    boundWaits();

    std::vector<std::string> words(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    std::string request = encodeRequest(words);
    // The agent refuses longer lines by the same limit, so nothing is sent in that case.
    if (request.size() > kMaxRequestLine)
        return fail("request longer than " + std::to_string(kMaxRequestLine) + " bytes");
    // A failed send still leaves the agent's reply to read: it may say why it hung up.
    std::string sendError;
    // Kept as text now, because the reads that follow may overwrite errno.
    if (!sendAll(fd, request)) sendError = strerror(errno);

    LineReader reader(fd, kMaxReplyLine);
    std::string line;
    for (;;) {
        // Lines already buffered are handled without a look at the clock; only a real wait needs
        // time left.
        if (!reader.hasLine() && !boundWaits()) return fail("no reply from the agent at " + address->text() + " in time");
        switch (reader.next(line)) {
        case LineReader::Status::Line:
            break;
        case LineReader::Status::TooLong:
            return fail("reply line from the agent at " + address->text() + " is too long");
        default:
            // With no reply to explain the failure, the earlier send error is the more useful
            // message.
            if (!sendError.empty())
                return fail("cannot send to the agent at " + address->text() + ": " + sendError);
            return fail("the agent at " + address->text() + " closed the connection without a reply");
        }
        if (line.rfind("DATA ", 0) == 0) {
            // The row's text after "DATA ", then its newline.
            if (fwrite(line.data() + 5, 1, line.size() - 5, out) != line.size() - 5 || fputc('\n', out) == EOF)
                return fail("cannot write the output");
            // The rows shown so far are written before agfctl waits for the agent again.
            if (!reader.hasLine() && fflush(out) != 0) return fail("cannot write the output");
        } else if (line == "OK" || line.rfind("OK ", 0) == 0) {
            // Buffered output may fail only when flushed, on a full disk for instance, and success
            // must not be reported then.
            if (fflush(out) != 0) return fail("cannot write the output");
            return 0;
        } else if (line.rfind("ERROR ", 0) == 0) {
            // Rows that came before the error are still delivered, ahead of the message. The
            // command fails in any case, so the flush result does not matter.
            fflush(out);
            return fail(line.substr(6));
        } else {
            return fail("malformed reply from the agent at " + address->text());
        }
    }
}

} // namespace agf
