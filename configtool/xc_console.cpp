// Console input: prompts, masked passwords, yes/no questions and their validators.
#include "xc_console.h"

#include "xc_message.h"
#include "ywn.h"
#include "ywn_quietterminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

using PXJ::String;

// Turns catalogue-worded questions into checked answers from standard input. ConsoleInput prints
// and decides whether to ask again; NLSConsoleInput reads, and remembers between lines whether the
// input ended and whether a line feed is still to be skipped. A prompt prints its text, collects a
// line byte by byte, puts the default in place of an empty one and may hand it to a validator,
// whose thrown text leads to another round. Both objects are created on first use and keep their
// message texts from then on, so the catalogue must be usable before that.
NLSConsoleInput *NLSConsoleInput::inst = nullptr;
ConsoleInput *ConsoleInput::inst = nullptr;

namespace {

String text(const char *key) { return Message::getInstance()->getString(String(key)); }

String formatted(const char *key, std::vector<String> args) {
    return MessageFormat::format(text(key), args);
}

} // namespace

int getch() {
    // Echo stays off while the byte is read, and comes back on every way the program pauses
    // or ends meanwhile.
    ywn::QuietTerminal quiet(STDIN_FILENO);
    int c = getchar();
    // An ordinary end of input sets no error flag, so it leaves the loop at once; a read broken
    // off by a signal sets the flag with EINTR and is repeated.
    while (quiet.active() && c == EOF && ferror(stdin) && errno == EINTR) {
        // A signal interrupted the read.  Its handler has ended the program, or runs at this
        // call (a runtime that delivers signals late, as ThreadSanitizer does, delivers them
        // at the next call it watches), or it was another signal: then the read goes on.
        sigset_t current;
        sigprocmask(SIG_BLOCK, nullptr, &current);
        // Clears the error flag, so that the loop's next test speaks of the new read alone.
        clearerr(stdin);
        c = getchar();
    }
    return c;
}

String YesNoValidator::validate(String answer, bool isDefault) {
    ConsoleInput *in = ConsoleInput::getInstance();
    // A default skips the spelling test; promptYesNo passes "1" or "2" as default, already in the
    // form returned below.
    if (isDefault) return answer;
    // Lowers a copy, so a refusal shows the answer as it was typed. "Y" and "YES" both become
    // yesAnswer, "1".
    String lower = String(answer).toLower();
    if (lower == String("1") || lower == String("y") || lower == String("yes")) return in->yesAnswer;
    if (lower == String("2") || lower == String("n")) return in->noAnswer;
    throw formatted("YRR1014I", {answer});
}

bool NLSInputValidator::validate(const String &) { return true; }
bool NLSInputValidator::validate(char16_t) { return true; }

// An empty text passes. The masked read loop relies on this to finish at the end of input, where
// each further line is empty.
bool NLSInputValidator::validate_pwd(const String &t) {
    for (int i = 0; i < t.length(); ++i)
        if (!validate_pwd(t.charAt(i))) return false;
    return true;
}

// Refuses control characters: a tab (9) fails, a space (32) passes, and so does everything above
// 127.
bool NLSInputValidator::validate_pwd(char16_t c) { return c >= 32 && c != 127; }

NLSConsoleInput::NLSConsoleInput()
    : invalidText_(text("YRR1022I")), retryText_(text("YRR1023I")), tooManyText_(text("YRR1024I")) {}

NLSConsoleInput *NLSConsoleInput::getInstance() {
    if (!inst) inst = new NLSConsoleInput();
    return inst;
}

// The end-of-input and skip-feed states go with the object; the next getInstance starts with both
// cleared.
void NLSConsoleInput::deleteInstance() {
    delete inst;
    inst = nullptr;
}

String NLSConsoleInput::collect(bool masked) {
    std::string bytes;
    // The end is final for this object: later calls give an empty line without touching standard
    // input.
    if (ended_) return String();
    for (;;) {
        int c = masked ? getch() : getchar();
        if (c == EOF) {
            // Bytes read before the end still form a last line: "abc" without a line feed returns
            // "abc", with inputEnded() already true.
            ended_ = true;
            break;
        }
        // A carriage return and line feed end one line, not two: the feed that follows a
        // return is passed over when the next line is read (a look-ahead could block).
        bool afterReturn = skipFeed_;
        skipFeed_ = false;
        // For "ab\r\ncd\n" the first call stops at the return with "ab"; the second drops the
        // waiting feed here and gives "cd". Without this the second line would be empty.
        if (c == '\n' && afterReturn && bytes.empty()) continue;
        if (c == '\n') break;
        if (c == '\r') {
            skipFeed_ = true;
            break;
        }
        // Backspace arrives as an ordinary byte here and takes back the last byte collected; on an
        // empty line it does nothing.
        if (c == 8) {
            if (!bytes.empty()) bytes.pop_back();
            continue;
        }
        bytes += static_cast<char>(c);
    }
    return String(bytes.data(), static_cast<int>(bytes.size()));
}

String NLSConsoleInput::readLine() { return collect(false); }

String NLSConsoleInput::readLineAttempt() {
    for (;;) {
        String line = readLine();
        if (NLSInputValidator::validate(line)) return line;
        notvalidatedPrompt();
    }
}

String NLSConsoleInput::readLineMasked() {
    String line = collect(true);
    // With echo off the user's Enter moves no cursor, so the line break is printed here.
    ConsoleInput::getInstance()->printString(String(""));
    return line;
}

String NLSConsoleInput::readLineMaskedAttempt() {
    for (;;) {
        String line = readLineMasked();
        if (NLSInputValidator::validate_pwd(line)) return line;
        notvalidatedPrompt();
    }
}

String NLSConsoleInput::readMasked(const String &t) {
    ConsoleInput::getInstance()->printString(t);
    return readLineMaskedAttempt();
}

void NLSConsoleInput::notvalidatedPrompt() {
    ConsoleInput *in = ConsoleInput::getInstance();
    in->printString(String(""));
    in->printString(invalidText_);
    in->printString(retryText_);
}

void NLSConsoleInput::toomanyAttemptsError() { ConsoleInput::getInstance()->printString(tooManyText_); }

ConsoleInput::ConsoleInput() : promptPattern_(text("YRR1013I")), retryText_(text("YRR1023I")) {}

ConsoleInput *ConsoleInput::getInstance() {
    if (!inst) inst = new ConsoleInput();
    return inst;
}

// Pointers from an earlier getInstance are dead after this. NLSConsoleInput fetches the object
// anew for each output and so keeps working.
void ConsoleInput::deleteInstance() {
    delete inst;
    inst = nullptr;
}

String ConsoleInput::formatPrompt(const String &prompt, const String &shown) {
    std::vector<String> args{prompt, shown};
    return MessageFormat::format(promptPattern_, args);
}

String ConsoleInput::promptString(const String &prompt, const String &defaultValue, InputValidator *validator) {
    TRC1_FUNCTION();
    NLSConsoleInput *nls = NLSConsoleInput::getInstance();
    String shown = formatPrompt(prompt, defaultValue);
    for (;;) {
        printStringNoNewLine(shown + String(" "));
        String answer = nls->readLineAttempt().trim();
        // Tested after trimming, so a line of blanks also takes the default. The validator sees
        // the default too and may refuse it.
        bool isDefault = answer.isEmpty();
        if (isDefault) answer = defaultValue;
        if (!validator) return answer;
        try {
            return validator->validate(answer, isDefault);
        } catch (const String &refusal) {
            // The refusal is shown before the end test, so the user learns the reason even when no
            // further question follows.
            inputRetry(refusal);
            if (nls->inputEnded()) {
                TRC1(TRC1_ERROR, "standard input ended while an answer was refused");
                throw ConsoleInputEnded();
            }
        }
    }
}

String ConsoleInput::readPassword(const String &key, const String &formattedPrompt, const String &defaultValue) {
    std::vector<String> args{formattedPrompt};
    String answer = NLSConsoleInput::getInstance()->readMasked(MessageFormat::format(text(key.c_str()), args));
    // Unlike promptString's answers, passwords are not trimmed: blanks count, and only a truly
    // empty line takes the default.
    return answer.isEmpty() ? defaultValue : answer;
}

String ConsoleInput::promptPassword(const String &prompt, const String &defaultValue, bool required, bool confirm) {
    TRC1_FUNCTION();
    NLSConsoleInput *nls = NLSConsoleInput::getInstance();
    String mask;
    // The prompt shows the default only as asterisks, one per character: "abc" appears as "***".
    for (int i = 0; i < defaultValue.length(); ++i) mask.append(u'*');
    String formattedPrompt = formatPrompt(prompt, mask);
    for (;;) {
        String first = readPassword(String("YRR1015I"), formattedPrompt, defaultValue);
        // An empty result here means the line and the default were both empty; with a default,
        // Enter satisfies a required password.
        while (required && first.isEmpty()) {
            printString(text("YRR1019I"));
            if (nls->inputEnded()) {
                TRC1(TRC1_ERROR, "standard input ended before a required password was given");
                throw ConsoleInputEnded();
            }
            first = readPassword(String("YRR1015I"), formattedPrompt, defaultValue);
        }
        if (!confirm) return first;
        // The default applies here as well, so pressing Enter twice confirms it. A mismatch starts
        // again from the first entry.
        String second = readPassword(String("YRR1020I"), formattedPrompt, defaultValue);
        if (second == first) return first;
        printString(text("YRR1021I"));
        if (nls->inputEnded()) {
            TRC1(TRC1_ERROR, "standard input ended before the password was confirmed");
            throw ConsoleInputEnded();
        }
    }
}

bool ConsoleInput::promptYesNo(const String &prompt, bool defaultYes) {
    std::vector<String> args{yesAnswer, noAnswer};
    String question = prompt + String(" ") + MessageFormat::format(text("YRR1016I"), args) + String(" ");
    YesNoValidator v;
    // The validator maps each accepted spelling to "1" or "2", so one comparison settles the
    // result.
    return promptString(question, defaultYes ? yesAnswer : noAnswer, &v) == yesAnswer;
}

void ConsoleInput::inputRetry(const String &t) {
    printString(t);
    printString(retryText_);
}

void ConsoleInput::printString(const String &t) {
    printf_final_str(t);
    fputc('\n', stdout);
    fflush(stdout);
}

void ConsoleInput::printStringNoNewLine(const String &t) {
    // No line feed pushes the text out, so without the flush a prompt could stay in the buffer
    // while the program waits for input.
    printf_final_str(t);
    fflush(stdout);
}

// fputs takes the text literally; a percent sign in a message or an answer is not read as a
// format.
void ConsoleInput::printf_final_str(const String &t) { fputs(t.c_str(), stdout); }

std::vector<String> ConsoleInput::crateVector(const String &a, const String &b) { return {a, b}; }
