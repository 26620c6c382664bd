/*
 * Turns the words of a control request into one escaped line and back, formats reply lines, and
 * moves such lines over a socket. Outgoing text is built by encodeRequest or replyLine and can be
 * written by sendAll, or by sendWithin when a deadline counts. Incoming bytes are cut into lines
 * by LineReader::next, and a request line then goes through decodeRequest. The only state kept
 * between calls is in LineReader: bytes received beyond one line wait in its buffer, so a
 * connection needs the same reader from start to end.
 */
#include "agf_protocol.h"

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agf {

namespace {

// Tab and newline lie below 0x20, so the word separator and the line end are covered. The unsigned
// type matters: as signed chars, bytes from 0x80 up would be negative and count as control bytes.
bool mustEscape(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The words "GET" and "a", tab, "b" become GET, a tab, a%09b and the newline. No words at all give
// a bare newline, which decodeRequest refuses as an empty request.
std::string encodeRequest(const std::vector<std::string> &words) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += '\t';
        for (char ch : words[i]) {
            auto c = static_cast<unsigned char>(ch);
            if (mustEscape(c)) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '\n';
    return out;
}

// Empty words between tabs are kept. On false, words may already hold the first part of the line
// and must not be used.
bool decodeRequest(std::string_view line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    if (line.empty()) {
        error = "empty request";
        return false;
    }
    std::string word;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            words.push_back(std::move(word));
            word.clear();
        } else if (c == '%') {
            // Both digits must lie inside the line: for "A%4", i is 1 and i + 2 equals the size 3,
            // so the escape is refused before anything past the end is read.
            int hi = i + 2 < line.size() ? hexValue(line[i + 1]) : -1;
            int lo = hi >= 0 ? hexValue(line[i + 2]) : -1;
            if (lo < 0) {
                error = "malformed escape at byte " + std::to_string(i + 1) + " of the request";
                return false;
            }
            // Words reach C strings (a command, a table name): a NUL would cut them short,
            // so that "SHUTDOWN%00now" would be taken for "SHUTDOWN".
            if (hi == 0 && lo == 0) {
                error = "escaped NUL (%00) at byte " + std::to_string(i + 1) + " of the request";
                return false;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a slash; the index then skips the two digits.
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "control character at byte " + std::to_string(i + 1) + " of the request";
            return false;
        } else {
            word += c;
        }
    }
    // The last word has no tab behind it. This push also guarantees that words[0] exists for the
    // check below.
    words.push_back(std::move(word));
    if (words[0].empty()) {
        error = "request without a verb";
        return false;
    }
    return true;
}

std::string replyLine(std::string_view kind, std::string_view text) {
    std::string out(kind);
    // An empty DATA row keeps its blank, while an empty OK is sent as the bare word.
    if (!text.empty() || kind == "DATA") {
        out += ' ';
        for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    out += '\n';
    return out;
}

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Milliseconds left until the deadline, for poll: 0 once it passed, rounded up so that a
// wait never ends before the deadline.
int msUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

} // namespace

SendResult sendWithin(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      int interruptFd, size_t *written) {
    size_t dummy = 0;
    size_t &sent = written ? *written : dummy;
    sent = 0;
    while (!text.empty()) {
        // MSG_DONTWAIT keeps send from blocking even on a blocking socket; otherwise the deadline
        // and interruptFd would go unnoticed while it waits.
        ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            text.remove_prefix(static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::Gone;
        // Full: wait for room, the deadline or the interruption, whichever comes first.
        for (;;) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {interruptFd, POLLIN, 0}};
            const int wait = msUntil(deadline);
            if (wait == 0) return SendResult::TimedOut;
            int rc = poll(fds, interruptFd >= 0 ? 2 : 1, wait);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return SendResult::Gone;
            if (rc == 0) return SendResult::TimedOut;
            // Looked at before the room on fd, so an interruption wins when both are ready.
            if (interruptFd >= 0 && fds[1].revents) return SendResult::Interrupted;
            break; // room, or an error the next send reports
        }
    }
    return SendResult::Sent;
}

LineReader::Status LineReader::next(std::string &line, int stopFd, int timeoutMs) {
    // The whole line is due by the deadline: a peer that trickles it gets no more time for
    // each byte it sends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = buffer_.find('\n', start_);
        if (nl != std::string::npos) {
            // A "\r" counts towards the limit. The line stays in the buffer, so further calls
            // answer TooLong again.
            if (nl - start_ > maxLine_) return Status::TooLong;
            line.assign(buffer_, start_, nl - start_);
            start_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Status::Line;
        }
        // The lines returned go before more is read: a stream of lines moves each byte once.
        buffer_.erase(0, start_);
        start_ = 0;
        // Without a newline, more than maxLine_ bytes cannot become a valid line. Checking before
        // each read bounds the buffer to maxLine_ plus one chunk.
        if (buffer_.size() > maxLine_) return Status::TooLong;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return Status::TimedOut;
            wait = static_cast<int>(left);
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int rc = poll(fds, stopFd >= 0 ? 2 : 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Status::Failed;
        }
        if (rc == 0) return Status::TimedOut;
        // Only stopFd woke the poll. When both are ready the connection is read first, so a
        // request already received is not lost to the stop.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return Status::Stopped;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Status::Failed;
        }
        if (n == 0) return Status::End;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace agf
