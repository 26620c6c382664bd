// agfctl: drives a running agent through its control socket.
#include "agf_address.h"
#include "agf_protocol.h"
#include "agf_verbs.h"
#include "ywn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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
    for (const agf::Verb &v : agf::verbTable()) {
        std::string head = std::string(v.name) + (*v.arguments ? " " : "") + v.arguments;
        if (head.size() > 20) {
            fprintf(out, "  %s\n", head.c_str());
            head.clear();
        }
        std::string summary = v.summary;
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

int fail(const std::string &message) {
    fprintf(stderr, "agfctl: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a closed socket or output shows as a failed write instead
    // watch and events print rows as they arrive, also into a file or a pipe: the output is
    // written out whenever no further reply line is at hand (below).
    setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
    std::string instance;
    bool instanceGiven = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        } else if (opt == "--instance") {
            if (i + 1 >= argc) return fail("--instance needs a NAME");
            instance = argv[++i];
            instanceGiven = true;
        } else if (opt.rfind("--instance=", 0) == 0) {
            instance = opt.substr(11);
            instanceGiven = true;
        } else {
            return fail("unknown option '" + opt + "'; see agfctl --help");
        }
    }
    if (i >= argc) return fail("no verb given; see agfctl --help");
    if (!instanceGiven) {
        const char *fromEnv = SVC1_GetEnv("ZRB_INSTANCE_NAME", nullptr);
        instance = fromEnv ? fromEnv : "";
    }

    std::string error;
    std::optional<agf::ControlAddress> address =
        agf::resolveControlAddress(SVC1_GetEnv("AGF_CONTROL", nullptr), instance, error);
    if (!address) return fail(error);
    bool noAgent = false;
    int fd = agf::connectControl(*address, error, noAgent);
    if (fd < 0) return fail(error);

    std::vector<std::string> words(argv + i, argv + argc);
    std::string request = agf::encodeRequest(words);
    if (request.size() > agf::kMaxRequestLine)
        return fail("request longer than " + std::to_string(agf::kMaxRequestLine) + " bytes");
    // A failed send still leaves the agent's reply to read: it may say why it hung up.
    std::string sendError;
    if (!agf::sendAll(fd, request)) sendError = strerror(errno);

    agf::LineReader reader(fd, agf::kMaxReplyLine);
    std::string line;
    for (;;) {
        switch (reader.next(line)) {
        case agf::LineReader::Status::Line:
            break;
        case agf::LineReader::Status::TooLong:
            return fail("reply line from the agent at " + address->text() + " is too long");
        default:
            if (!sendError.empty())
                return fail("cannot send to the agent at " + address->text() + ": " + sendError);
            return fail("the agent at " + address->text() + " closed the connection without a reply");
        }
        if (line.rfind("DATA ", 0) == 0) {
            // The row's text after "DATA ", then its newline.
            if (fwrite(line.data() + 5, 1, line.size() - 5, stdout) != line.size() - 5 || fputc('\n', stdout) == EOF)
                return fail("cannot write the output");
            // The rows shown so far are written before agfctl waits for the agent again.
            if (!reader.hasLine() && fflush(stdout) != 0) return fail("cannot write the output");
        } else if (line == "OK" || line.rfind("OK ", 0) == 0) {
            if (fflush(stdout) != 0) return fail("cannot write the output");
            return 0;
        } else if (line.rfind("ERROR ", 0) == 0) {
            fflush(stdout);
            return fail(line.substr(6));
        } else {
            return fail("malformed reply from the agent at " + address->text());
        }
    }
}
