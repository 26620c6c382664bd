/*
 * Settings that hold a whole positive number (a limit of lines, bytes, entries).
 */
#ifndef AGENT_BASE_NUMBERSETTING_H
#define AGENT_BASE_NUMBERSETTING_H

// The setting NAME as a whole number from 1 to maximum, written in digits only.  Unset, it is
// defaultValue; any other text (a sign, blanks, letters, 0, a number past maximum) is
// defaultValue too, with the error trace "NAME <text> is no positive number of UNIT; the limit
// is DEFAULT".
unsigned long long positiveNumberSetting(const char *name, unsigned long long defaultValue,
                                         unsigned long long maximum, const char *unit);

#endif
