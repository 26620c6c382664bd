// The control protocol between agfctl and the agent: one request per connection.
//
// Request: one line of words separated by tabs; the first word is the verb.  Within a word
// "%", tab, CR, LF and other control bytes are written as %XX (two hex digits); a NUL cannot
// be sent, not even as %00.
// Reply: any number of lines "DATA <text>", then "OK" or "ERROR <message>".  A text never
// holds a newline.  Every line ends with "\n" and holds at most kMaxRequestLine bytes on the
// agent's side.
#ifndef AGF_PROTOCOL_H
#define AGF_PROTOCOL_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agf {

constexpr size_t kMaxRequestLine = 64 * 1024;
// agfctl's bound on one reply line: rows of wide tables are longer than requests.
constexpr size_t kMaxReplyLine = 1024 * 1024;

// The request line of these words, newline included.
std::string encodeRequest(const std::vector<std::string> &words);
// Splits a request line (without its newline) into words; false with error set for an
// empty line, a malformed escape, a raw control byte or an escaped NUL (%00): no word ever
// holds a NUL.
bool decodeRequest(std::string_view line, std::vector<std::string> &words, std::string &error);

// A reply line: kind "DATA", "OK" or "ERROR"; newlines in the text become blanks.
std::string replyLine(std::string_view kind, std::string_view text);

// Writes all of text; false when the peer is gone.  Never raises SIGPIPE.
bool sendAll(int fd, std::string_view text);

// Writes all of text by the deadline: the whole text, not each piece of it, so that a peer
// taking a byte at a time cannot hold the writer longer.  interruptFd >= 0: the write gives
// up once it becomes readable.  written, when given, is how many bytes went.  Never raises
// SIGPIPE.
enum class SendResult { Sent, Gone, TimedOut, Interrupted };
SendResult sendWithin(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      int interruptFd = -1, size_t *written = nullptr);

// Reads lines of one connection, bounded in length.
class LineReader {
public:
    enum class Status { Line, End, TooLong, Failed, Stopped, TimedOut };
    LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

    // The next line without its "\n" (and without a "\r" before it).  End: the peer closed
    // before a complete line.  stopFd >= 0: Stopped once it becomes readable.  TimedOut: the
    // whole line did not come within timeoutMs of the call (< 0 waits without limit).
    Status next(std::string &line, int stopFd = -1, int timeoutMs = -1);
    // True when the next line is read already: next() returns it without waiting.
    bool hasLine() const { return buffer_.find('\n', start_) != std::string::npos; }

private:
    int fd_;
    size_t maxLine_;
    std::string buffer_;
    size_t start_ = 0; // where the lines not yet returned begin in buffer_
};

} // namespace agf

#endif // AGF_PROTOCOL_H
