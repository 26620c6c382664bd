/*
 * Console input of the configuration tool: prompts with defaults and validators, masked
 * passwords (optionally typed twice) and yes/no questions, all worded by the catalogue.
 *
 * A validator refuses an answer by throwing a PXJ::String with the text to show; the
 * prompt prints it and asks again.  Once standard input has ended, a prompt that would ask
 * again (a refused answer, a required password left empty, two passwords that differ)
 * throws ConsoleInputEnded instead, so a run fed from a file that stops short ends; an
 * empty answer at the end still takes the default.  Without a terminal, masked lines are
 * read as they come.  A line ends at a line feed, a carriage return or a carriage return
 * followed by a line feed.
 */
#ifndef XC_CONSOLE_H
#define XC_CONSOLE_H

#include "pxj_string.h"

#include <vector>

class InputValidator {
public:
    virtual ~InputValidator() = default;
    /* The accepted answer (possibly rewritten); throws a PXJ::String to refuse it. */
    virtual PXJ::String validate(PXJ::String answer, bool isDefault) = 0;
};

class YesNoValidator : public InputValidator {
public:
    PXJ::String validate(PXJ::String answer, bool isDefault) override;
};

class NLSInputValidator {
public:
    static bool validate(const PXJ::String &text);
    static bool validate(char16_t c);
    static bool validate_pwd(const PXJ::String &text);
    static bool validate_pwd(char16_t c);
};

/* Standard input ended where an answer was still needed. */
class ConsoleInputEnded {
public:
    const char *what() const { return "standard input ended before a required answer"; }
};

/* One byte of standard input with the terminal's echo off (as it comes without a terminal). */
int getch();

class NLSConsoleInput {
public:
    static NLSConsoleInput *getInstance();
    static void deleteInstance();

    PXJ::String readLine();
    PXJ::String readLineAttempt();
    PXJ::String readLineMasked();
    PXJ::String readLineMaskedAttempt();
    PXJ::String readMasked(const PXJ::String &text);
    void notvalidatedPrompt();
    void toomanyAttemptsError();
    /* The attempts a reader would allow; no prompt counts them. */
    int getMaxAttempts() const { return maxAttempts_; }
    /* true once standard input has ended. */
    bool inputEnded() const { return ended_; }

private:
    NLSConsoleInput();
    PXJ::String collect(bool masked);

    int maxAttempts_ = 10;
    PXJ::String invalidText_;
    PXJ::String retryText_;
    PXJ::String tooManyText_;
    bool ended_ = false;
    bool skipFeed_ = false; // the last line ended with a carriage return
    static NLSConsoleInput *inst;
};

class ConsoleInput {
public:
    static ConsoleInput *getInstance();
    static void deleteInstance();
    virtual ~ConsoleInput() = default;

    PXJ::String promptString(const PXJ::String &prompt, const PXJ::String &defaultValue, InputValidator *validator);
    PXJ::String promptPassword(const PXJ::String &prompt, const PXJ::String &defaultValue, bool required,
                               bool confirm);
    bool promptYesNo(const PXJ::String &prompt, bool defaultYes);
    void inputRetry(const PXJ::String &text);
    void printString(const PXJ::String &text);
    void printStringNoNewLine(const PXJ::String &text);
    void printf_final_str(const PXJ::String &text);
    std::vector<PXJ::String> crateVector(const PXJ::String &a, const PXJ::String &b);

    const PXJ::String yesAnswer = PXJ::String("1");
    const PXJ::String noAnswer = PXJ::String("2");

private:
    ConsoleInput();
    PXJ::String formatPrompt(const PXJ::String &prompt, const PXJ::String &shown);
    PXJ::String readPassword(const PXJ::String &key, const PXJ::String &formatted, const PXJ::String &defaultValue);

    PXJ::String promptPattern_;
    PXJ::String retryText_;
    static ConsoleInput *inst;
};

#endif
