/*
 * Message specs and requests as the plug-ins write them into the host's output buffer.
 *
 * A message spec names message NNN of kind K (E, I, W) of catalogue C (C the host's common
 * one, S the command's own) and its parameters:
 *   "NNNK@C"                         no parameters
 *   "NNNK@C@n@p1@p2...@pn"           n parameters, each after an "@"
 * MessageSpec writes them: the count is always the number of parameters given; a parameter
 * without a value is one blank; each value of the command's (a name, a version, a text out
 * of a response) passes through the host's escapeStringForMSN once, so an "@" in it stays
 * inside its parameter; constant() takes a text of the command's own as it is (it may hold
 * the "@" that joins two parameters the spec counts, as "*HUB@06230000" does).
 *
 * writeRequest and writeSpec put a text into the buffer; a text the buffer cannot hold
 * (or a statement XML cannot carry) is not written: the buffer then holds "099E@S" and the
 * result is false (the callers end with return code 8).
 */
#ifndef DP_SPEC_H
#define DP_SPEC_H

#include "dp_sqltext.h"

#include <string>
#include <string_view>

namespace deploy {

inline constexpr const char kInternalErrorSpec[] = "099E@S";

class MessageSpec {
public:
    /* number 0 .. 999, kind 'E', 'I' or 'W', catalogue 'C' or 'S'. */
    MessageSpec(int number, char kind, char catalogue);

    /* A value: escaped for the spec; an empty one is a blank. */
    MessageSpec &param(std::string_view value);
    /* A text of the command's own, as it is (an empty one is a blank). */
    MessageSpec &constant(std::string_view text);
    /* A parameter without value. */
    MessageSpec &blank() { return constant(" "); }

    /* How many parameters the text of a constant counts for: its "@"-separated parts. */
    int count() const { return count_; }
    std::string str() const;

private:
    std::string head_;
    std::string params_;
    int count_ = 0;
};

/* '@' doubled, through the host's escapeStringForMSN. */
std::string escapeForSpec(std::string_view value);

/* The text into *buffer (kRequestBufferSize bytes), or "099E@S" and false when it does not
 * fit.  A null buffer gives false. */
bool writeSpec(char **buffer, const std::string &spec);
bool writeSpec(char **buffer, const MessageSpec &spec);
/* The statement's request text into *buffer; "099E@S" and false when XML cannot carry it or
 * it does not fit. */
bool writeRequest(char **buffer, const SqlStatement &statement);
/* Empties the buffer (first byte 0). */
void clearBuffer(char **buffer);

} // namespace deploy

#endif
