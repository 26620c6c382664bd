/*
 * Date and time texts of any origin (attribute values, log lines, command output) turned into
 * the agent's 16-character time stamp CYYMMDDhhmmssmmm: year minus 1900 in three digits (a
 * year of 1900 or below is written as it is), month and day (00 when unknown), hour, minute,
 * second and millisecond.
 *
 * Every stamp returned is a new array of 20 characters holding exactly 16 characters and a
 * NUL; the caller releases it with delete[].  A field that does not fit its places is bounded
 * to the nearest value that does (a year above 2899 gives 999, a year from 1000 to 1900 gives
 * 000, a negative field 0, a two-place field above 99 gives 99), so the stamp never grows.
 * The caller's text is never changed; the converters read no byte outside it.
 */
#ifndef AGENT_BASE_DATETIME_H
#define AGENT_BASE_DATETIME_H

namespace DateTimeText {

// The number (1-12) of the first month in calendar order whose upper-case English name
// contains text (case-sensitive, so callers pass upper case): "JUN" gives 6, "MA" gives 3,
// the empty text gives 1.  0 for null or when no name contains the text.
int LookUpMonthByString(const char *text);

// Free-form texts, read by their separators and the English month and weekday names in them:
// "12/25/2010 10:20:30", "2010-05-12", "25.12.10", "JAN/15/2010", "Jan15 2010 10:20:30".
// Day and month order follows the values (a first field above 12 is the day); two-digit years
// are 20xx.  The millisecond places are always 000.  Null for a null text.
char *ConvertStringToBrenlowTime(const char *text);

// Texts described by a pattern of letters walked in step with the text, one character each:
// y year, M month (three or more M read a month name of any length by its first three
// letters), d day, H/h hour 0-23, k hour 1-24 (24 is hour 0), K hour 0-11, m minute,
// s second, S millisecond, a AM/PM marker, E a weekday name (skipped); any other character
// only holds a place.  A missing or non-positive year is the current local year, 1-99 is
// 20xx.  With a null text or a null pattern this is ConvertStringToBrenlowTime(text).
char *ConvertFormattedStringToBrenlowTime(const char *text, const char *pattern);

} // namespace DateTimeText

#endif // AGENT_BASE_DATETIME_H
