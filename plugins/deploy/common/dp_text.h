/*
 * Small text helpers every command plug-in uses: option names and keywords compared without
 * regard to case, texts upper-cased, versions without their dots and UTF-8 texts counted.
 * Case is ASCII case: the commands' options and keywords are ASCII, and the host runs in the
 * C locale.
 */
#ifndef DP_TEXT_H
#define DP_TEXT_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace deploy {

/* a and b are equal but for ASCII case. */
bool equalsIgnoringCase(std::string_view a, std::string_view b);
/* arg is one of the names (compared without regard to case); false for a null arg. */
bool isOption(const char *arg, std::initializer_list<const char *> names);
/* s with its letters upper-cased. */
std::string upper(std::string s);
/* v without its dots ("06.23.01" -> "062301"). */
std::string withoutDots(const std::string &v);
/* The characters of the UTF-8 text s (its bytes that do not continue a sequence). */
size_t characters(const std::string &s);

} // namespace deploy

#endif
