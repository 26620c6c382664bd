/*
 * A hub answer as the deployment commands hold it: the host's response text (freed with
 * free()) with the host's status, and its TABLE split into rows of a number of columns.
 */
#ifndef DP_ANSWER_H
#define DP_ANSWER_H

#include "ycx61.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace deploy {

struct Answer {
    char *text = nullptr;
    int rc = 0;
    Answer() = default;
    ~Answer() { std::free(text); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    bool has(const char *what) const { return text && std::strstr(text, what); }
};

// status is parseSoapResponseIntoArray's (1 without a response).
struct Values {
    char **v = nullptr;
    int rows = 0, columns = 0;
    int status = 1;
    Values(const char *response, int cols) : columns(cols) {
        if (response) status = parseSoapResponseIntoArray(response, &rows, cols, &v);
    }
    ~Values() { freeValuesList(&v, rows * columns); }
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    std::string at(int r, int c) const { return v && v[r * columns + c] ? v[r * columns + c] : ""; }
};

} // namespace deploy

#endif
