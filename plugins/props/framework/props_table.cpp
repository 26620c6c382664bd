// Plain-text tables: column widths in UTF-16 code units, cells cut at a UTF-8 boundary.
#include "props_table.h"

#include "ywn.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <vector>

// Asks ICU twice, first without a buffer to learn the length and then with one for the real
// conversion. A failure answers 0, so appendFilled pads such a text as if it were empty. Zürich
// takes 7 bytes but counts 6.
int utf16Length(std::string_view text) {
    if (text.empty()) return 0;
    // ICU takes the byte count as an int32_t, so a longer text is not passed on; INT_MAX stands
    // for its length, and the cast below stays in range.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return INT_MAX;
    const int32_t n = static_cast<int32_t>(text.size());
    // Preflight for the length, then a conversion into a buffer of that size.
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), n, 0xFFFD, nullptr, &err);
    // A preflight without a buffer reports U_BUFFER_OVERFLOW_ERROR although it has worked, so that
    // code must not count as a failure here.
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return 0;
    std::vector<UChar> buffer(static_cast<size_t>(length) + 1);
    // ICU functions return at once when the code passed in is already a failure; without this
    // reset the overflow of the preflight would stop the second call.
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(buffer.data(), static_cast<int32_t>(buffer.size()), &length, text.data(), n, 0xFFFD,
                         nullptr, &err);
    if (U_FAILURE(err)) return 0;
    return length;
}

void cutCell(std::string &cell) {
    if (cell.size() <= kMaxCellLength) return;
    size_t cut = kMaxCellLength;
    // Back off from continuation bytes to the start of the sequence the cut would split
    // (at most three: a longer run is no sequence).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0u) == 0x80u; ++i) --cut;
    // Three steps back and still on a continuation byte means malformed bytes, so the cut returns
    // to the full 1024. In well-formed text a three-byte character that starts at byte 1023 moves
    // the cut to 1023.
    if ((static_cast<unsigned char>(cell[cut]) & 0xC0u) == 0x80u) cut = kMaxCellLength;
    cell.resize(cut);
}

namespace {

std::string headerText(PropsHost &host, const std::string &id, const std::string &msgFile) {
    std::optional<std::string> text = host.displayMsg(id, {}, msgFile, false, false);
    return text ? *text : std::string();
}

void appendFilled(std::string &line, const std::string &text, int width) {
    line += text;
    // A text wider than the column gets no blanks and is not shortened.
    for (int pad = width - utf16Length(text); pad > 0; --pad) line += ' ';
}

} // namespace

void maxColumnWidth(PropsHost &host, int numColumns, std::vector<std::string> &texts, std::vector<int> &widths,
                    const std::string &msgFile, bool header, bool firstColumnOnly) {
    TRC1_FUNCTION();
    if (numColumns <= 0) return;
    // Widths are enlarged but not reset, so a second call for the same columns, as for the cells
    // after the headers, keeps the larger of both.
    if (widths.size() < static_cast<size_t>(firstColumnOnly ? 1 : numColumns))
        widths.resize(static_cast<size_t>(firstColumnOnly ? 1 : numColumns), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t column = i % static_cast<size_t>(numColumns);
        if (firstColumnOnly && column != 0) continue;
        int width = 0;
        if (header) {
            std::optional<std::string> text = host.displayMsg(texts[i], {}, msgFile, false, false);
            if (!text)
                TRC1(TRC1_ERROR,
                     "ERROR - displayMsg returned a NULL header message for element [%zu/%zu]; num cols [%d]", i,
                     texts.size(), numColumns);
            else
                width = utf16Length(*text);
        } else {
            cutCell(texts[i]);
            width = utf16Length(texts[i]);
        }
        if (width > widths[column]) widths[column] = width;
    }
}

int outputResourceData2(PropsHost &host, const std::vector<std::string> &headerIds, int numColumns, bool showHeaders,
                        char separator, const std::string &msgFile, std::vector<std::string> &cells, int layout) {
    TRC1_FUNCTION();
    // The test for a positive column count stands first because the remainders after it would
    // otherwise divide by zero.
    if (numColumns <= 0 || headerIds.size() % static_cast<size_t>(numColumns) != 0 ||
        cells.size() % static_cast<size_t>(numColumns) != 0 || cells.empty()) {
        TRC1(TRC1_ERROR, "ERROR - Num Headers <%zu> Num Values <%zu> Num Columns <%d>", headerIds.size(), cells.size(),
             numColumns);
        return 1;
    }
    const size_t columns = static_cast<size_t>(numColumns);
    const bool fill = separator == 0;
    const bool table = layout == kTableLayout;
    const char sep = separator ? separator : (table ? ' ' : ':');

    std::vector<int> widths(columns, 0);
    if (fill) {
        if (table) {
            if (showHeaders) {
                // maxColumnWidth takes a list it may change, so the constant header ids go in as a
                // copy.
                std::vector<std::string> ids = headerIds;
                maxColumnWidth(host, numColumns, ids, widths, msgFile, true, false);
            }
            maxColumnWidth(host, numColumns, cells, widths, msgFile, false, false);
        } else {
            // Pairs are measured two by two whatever numColumns says, and just their keys: the
            // values end their lines, so they are neither filled nor cut.
            maxColumnWidth(host, 2, cells, widths, msgFile, false, true);
        }
    }

    if (table) {
        std::string line;
        if (showHeaders) {
            for (size_t i = 0; i < headerIds.size(); ++i) {
                const size_t column = i % columns;
                const std::string text = headerText(host, headerIds[i], msgFile);
                if (fill)
                    appendFilled(line, text, widths[column]);
                else
                    line += text;
                if (column + 1 < columns) line += sep;
            }
            line += '\n';
            host.printText(line);
        }
        line.clear();
        for (size_t i = 0; i < cells.size(); ++i) {
            const size_t column = i % columns;
            if (fill)
                appendFilled(line, cells[i], widths[column]);
            else
                line += cells[i];
            if (column + 1 < columns) {
                line += sep;
            } else {
                line += '\n';
                host.printText(line);
                line.clear();
            }
        }
        return 0;
    }

    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i % 2 == 0) {
            if (fill) {
                appendFilled(line, cells[i], widths[0]);
                line += sep;
                line += ' ';
            } else {
                line += cells[i];
                line += sep;
            }
        } else {
            line += cells[i];
            line += '\n';
            host.printText(line);
            line.clear();
        }
    }
    // An empty line closes the output when the cells come in pairs.
    line += '\n';
    host.printText(line);
    return 0;
}
