// The host's display splitter over arbitrary texts: the first byte chooses the column count.
// A split answer holds rows x columns texts, none with a line end or tab, none starting or
// ending with a blank; freeValuesList takes them back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ycx61.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("YWN_TRC1", "NONE", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int columns = data[0] % 5 + 1;
    std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);
    int rows = -1;
    char **values = nullptr;
    int result = parseSoapResponseIntoArrayforDisplay(answer.c_str(), &rows, columns, &values);
    if (result != 0) {
        if (rows != 0 || values != nullptr) abort();
        return 0;
    }
    if (rows < 0 || (rows == 0) != (values == nullptr)) abort();
    for (int i = 0; i < rows * columns; ++i) {
        const char *v = values[i];
        if (!v) abort();
        size_t n = strlen(v);
        if (strpbrk(v, "\r\n\t")) abort();
        if (n > 0 && (v[0] == ' ' || v[n - 1] == ' ')) abort();
    }
    freeValuesList(&values, rows * columns);
    if (values) abort();
    return 0;
}
