/*
 * Plain-text tables of the option commands on standard output.
 *
 * Widths are counted in UTF-16 code units (texts are UTF-8, converted through ICU, a
 * malformed byte counting as one U+FFFD), and a column is filled with blanks to its width
 * by that count.  A measured cell longer than 1024 bytes is first cut, in the caller's list,
 * to its longest prefix of at most 1024 bytes that does not end inside a UTF-8 sequence, and
 * is printed so cut.  Header texts (fetched from the usage catalogue through the host's
 * displayMsg) are measured whole, through a conversion sized to them.
 */
#ifndef PROPS_TABLE_H
#define PROPS_TABLE_H

#include "props_host.h"

#include <string>
#include <string_view>
#include <vector>

/* The longest cell measured and printed, in bytes. */
inline constexpr size_t kMaxCellLength = 1024;
/* The layouts of outputResourceData2: columns under headers, or "key: value" lines. */
inline constexpr int kTableLayout = 1;

/* Prints cells (row after row, numColumns to a row) under the headers headerIds (shown when
 * showHeaders) in the table layout (layout 1) or, for any other layout, as key-value pairs.
 * A separator of 0 is a blank with columns filled to their widths; another character
 * replaces it and turns filling off.  1, printing nothing, when numColumns is not positive,
 * when the header ids or the cells are not a multiple of it, or there are no cells; else 0. */
int outputResourceData2(PropsHost &host, const std::vector<std::string> &headerIds, int numColumns, bool showHeaders,
                        char separator, const std::string &msgFile, std::vector<std::string> &cells, int layout);

/* Raises each column's width (texts[i] in column i modulo numColumns; only column 0 when
 * firstColumnOnly) to the UTF-16 length of its widest text.  With header, the texts are
 * message ids whose texts displayMsg gives (none: width 0); otherwise cells, cut first. */
void maxColumnWidth(PropsHost &host, int numColumns, std::vector<std::string> &texts, std::vector<int> &widths,
                    const std::string &msgFile, bool header, bool firstColumnOnly);

/* The number of UTF-16 code units of the UTF-8 text. */
int utf16Length(std::string_view text);
/* Cuts the cell to at most kMaxCellLength bytes, never inside a UTF-8 sequence. */
void cutCell(std::string &cell);

#endif
