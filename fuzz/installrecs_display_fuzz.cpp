// The install-record commands' reading of a display answer: "$" becomes "D" inside markup
// only, and processResponse turns the answer into display cells.
//   first byte even: the rest is an answer as it comes;
//   first byte odd:  the rest (bytes 0x21..0x7E but "<", "&" and "]") is the value of a
//                    <$NODENAME> column beside a three-character product, which must come
//                    back as it is ("$" kept) while the product loses its first character.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ir_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("YWN_TRC1", "NONE", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        std::string m = installrecs::markupDollars(rest);
        if (m.size() != rest.size()) abort();
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i] != rest[i] && !(rest[i] == '$' && m[i] == 'D')) abort();
        int columns = data[0] % 7 + 1;
        std::vector<std::string> cells;
        int rc = installrecs::processResponse(rest, columns, installrecs::ProductCell::DropFirstOfThree, cells);
        if (rc == 0 && (cells.empty() || cells.size() % static_cast<size_t>(columns) != 0)) abort();
        if (rc != 0 && rc != 9) abort();
        if (rc == 9 && !cells.empty()) abort();
        for (size_t i = 0; i < cells.size(); ++i)
            if (columns > 1 && i % static_cast<size_t>(columns) == 1 && cells[i].size() == 3) abort();
        return 0;
    }
    std::string value;
    for (char c : rest)
        if (c > 0x20 && c < 0x7F && c != '<' && c != '&' && c != ']') value += c;
    std::string answer = "<SOAP-ENV:Envelope><SOAP-ENV:Body><TABLE><ROW><$NODENAME>" + value +
                         "</$NODENAME><PRODUCT>K$D</PRODUCT></ROW></TABLE></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::vector<std::string> cells;
    if (installrecs::processResponse(answer, 2, installrecs::ProductCell::DropFirstOfThree, cells) != 0) abort();
    if (cells.size() != 2 || cells[0] != value || cells[1] != "$D") abort();
    return 0;
}
