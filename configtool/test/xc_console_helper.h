// Console sessions in process for the configuration tool's tests.
#ifndef XC_CONSOLE_HELPER_H
#define XC_CONSOLE_HELPER_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xctest {

/* Copies the English catalogue (and an agent catalogue "ab") into dir and loads them. */
void loadCatalogues(const std::string &dir);
void unloadCatalogues();
/* Runs body with standard input reading input and returns what it printed. */
std::string session(const std::string &dir, const std::string &input, const std::function<void()> &body);
size_t count(const std::string &text, const std::string &what);

} // namespace xctest

#endif
