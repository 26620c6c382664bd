// Messages and prompts of the deployment commands.
#include "dp_messages.h"

#include "dp_agent.h"
#include "ycx61.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Shows catalogue messages for the deployment commands and reads the answers typed at their
// prompts. Parameters reach the host's display calls as arrays of writable texts: the
// fixed-parameter functions copy theirs through showWith, the others split the caller's text in
// place. The display results are released the way each host call needs, delete[] for displayMsg
// and free for displayCliXmlMsg. Both prompts read through readByte and consume the whole line of
// an answer, so the next prompt starts on a fresh line.
char *copyOf(const char *text) {
    std::string t = text ? text : "";
    char *c = new char[t.size() + 1];
    std::memcpy(c, t.c_str(), t.size() + 1);
    return c;
}

void showWith(const char *const *parameters, int count, const char *id, const char *file, int lineBreak) {
    // Room for three copies, so count must not exceed 3. A null parameter is shown as an empty
    // text.
    char *copies[3] = {};
    for (int i = 0; i < count; ++i) copies[i] = copyOf(parameters[i]);
    delete[] displayMsg(id, copies, file, 1, count, lineBreak ? 1 : 0);
    for (int i = 0; i < count; ++i) delete[] copies[i];
}

// One byte of standard input; false at its end.
bool readByte(char &c) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return true;
        if (n == 0) return false;
        // A read interrupted by a signal is tried again; any other error counts as the end of
        // input, which keeps the prompts from looping on a broken stream.
        if (errno != EINTR) return false;
    }
}

// Reads to the end of the line; false at the end of input.
bool skipLine() {
    char c;
    while (readByte(c))
        if (c == '\n') return true;
    return false;
}

// The next word of at most 15 characters (blanks and line ends before it skipped, the rest of
// its line discarded); false at the end of input.
bool readWord(std::string &word) {
    word.clear();
    char c;
    do {
        if (!readByte(c)) return false;
    } while (std::isspace(static_cast<unsigned char>(c)));
    bool ended = false;
    for (;;) {
        // Characters after the fifteenth are read but dropped, so a long word is still consumed up
        // to its end.
        if (word.size() < 15) word += c;
        if (!readByte(c)) {
            // A word cut off by the end of input is still returned; the next call then reports the
            // end.
            ended = true;
            break;
        }
        if (std::isspace(static_cast<unsigned char>(c))) break;
    }
    // The rest of the line is skipped only when a blank ended the word. After a line feed the line
    // is already used up, and skipping would swallow the next answer.
    if (!ended && c != '\n') skipLine();
    return true;
}

} // namespace

int splitParameters(char *text, char delimiter, char *parameters[5]) {
    int count = 0;
    if (!text) return 0;
    char *p = text;
    while (*p && count < 5) {
        char *end = std::strchr(p, delimiter);
        if (end) *end = '\0';
        // The entries point into text, so it must outlive them. "a,,b" gives "a" and "b" with
        // count 2; slots beyond the count are not written.
        if (*p) parameters[count++] = p;
        if (!end) break;
        p = end + 1;
    }
    return count;
}

void displayOneParamMessage(const char *parameter, const char *id, const char *file, int lineBreak) {
    const char *p[] = {parameter};
    showWith(p, 1, id, file, lineBreak);
}

void displayTwoParamMessage(const char *parameter1, const char *parameter2, const char *id, const char *file,
                            int lineBreak) {
    const char *p[] = {parameter1, parameter2};
    showWith(p, 2, id, file, lineBreak);
}

void displayThreeParamMessage(const char *parameter1, const char *parameter2, const char *parameter3, const char *id,
                              const char *file, int lineBreak) {
    const char *p[] = {parameter1, parameter2, parameter3};
    showWith(p, 3, id, file, lineBreak);
}

void displayDeploymentWarningMessage(const char *id, char *parameters, const char *file) {
    char *p[5] = {};
    int count = splitParameters(parameters, ',', p);
    delete[] displayMsg(id, count ? p : nullptr, file, 1, count, 1);
}

void displayDeploymentErrorMessage(const char *id, char *parameters) {
    char *p[5] = {};
    int count = splitParameters(parameters, ',', p);
    std::free(displayCliXmlMsg(id, count ? p : nullptr, kDeployControlCatalogue, count, 0));
}

char *returnDeploymentErrorMessage(const char *id, char *parameters) {
    char *p[5] = {};
    int count = splitParameters(parameters, '%', p);
    char *text = displayCliXmlMsg(id, count ? p : nullptr, kDeployControlCatalogue, count, 0);
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    // Without memory for the copy the original text is returned, line feeds included; either
    // result is released with free.
    if (!copy) return text;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (text[i] != '\n') copy[k++] = text[i];
    copy[k] = '\0';
    std::free(text);
    return copy;
}

void displayUnindentedMessage(const char *text, const char *usageFile) {
    // The message goes out as a table of one row and one column under a blank heading.
    char **values = static_cast<char **>(std::calloc(1, sizeof(char *)));
    char **headings = static_cast<char **>(std::calloc(1, sizeof(char *)));
    if (values && headings) {
        values[0] = strdup(text ? text : "");
        headings[0] = strdup(" ");
        if (values[0] && headings[0]) vOutputResourceData(&values, usageFile, 1, 1, &headings, 0);
    }
    deleteValuesArray(values, values ? 1 : 0);
    deleteValuesArray(headings, headings ? 1 : 0);
}

int confirmCommandExection(const char *id, const char *file) {
    char c;
    for (;;) {
        if (!readByte(c)) return 0;
        if (c == 'Y' || c == 'y' || c == 'N' || c == 'n') break;
        // The first character alone decides, so "yes" counts as Y. For "maybe" the rest of the
        // line is dropped and "m" is shown; an empty line has nothing left to skip and is shown as
        // a blank.
        if (c != '\n') skipLine();
        char typed[2] = {c == '\n' ? ' ' : c, '\0'};
        displayOneParamMessage(typed, id, file, 0);
    }
    skipLine(); // what follows the answer on its line
    return c == 'Y' || c == 'y' ? 1 : 0;
}

char getRemoveOrUninstallReq(const char *subject, const char *file, const char *id) {
    std::string s = subject ? subject : "";
    // The subject shown in the message is limited to 63 bytes.
    if (s.size() > 63) s.resize(63);
    char *p[] = {s.data()};
    delete[] displayMsg(id, p, file, 1, 1, 0);
    std::string word;
    for (;;) {
        if (!readWord(word)) return 0;
        // Only a one-letter word is accepted; "remove" brings message 037U and another read.
        if (word == "r" || word == "R" || word == "u" || word == "U") return word[0];
        delete[] displayMsg("037U", nullptr, kGroupUsageCatalogue, 1, 0, 0);
    }
}
