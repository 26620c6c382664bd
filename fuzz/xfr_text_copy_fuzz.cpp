// The text-mode copy of a pushed file against its rule, computed here over the whole input:
// every CR that the input's next byte, a CR or an LF, follows goes, wherever the copy's
// 8192-byte blocks fall; a last CR stays.
#include "fuzz_scratch.h"
#include "xfr_buff.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string expected(const std::string &in)
{
    std::string out;
    for (size_t j = 0; j < in.size(); ++j) {
        if (in[j] == '\r' && j + 1 < in.size() && (in[j + 1] == '\r' || in[j + 1] == '\n')) continue;
        out += in[j];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = fuzzscratch::folder();
    // Small inputs stretched over block boundaries: the first byte repeats the rest.
    std::string in(reinterpret_cast<const char *>(data), size);
    if (size > 1 && data[0] < 8) {
        std::string unit = in.substr(1);
        in.clear();
        while (in.size() < 8192u * (data[0] + 1u)) in += unit;
    }
    std::string src = dir + "/src", dst = dir + "/dst";
    {
        std::ofstream o(src, std::ios::binary | std::ios::trunc);
        o << in;
    }
    xfr_v3_payload p;
    memset(&p, 0, sizeof p);
    p.option = XFR_OPT_TEXT;
    _cx_status_t s = xfr_copy_file_text_mode(src.c_str(), p, dst.c_str());
    if (!CX_OK(s)) fuzzscratch::abortRun();
    std::ifstream i(dst, std::ios::binary);
    std::stringstream got;
    got << i.rdbuf();
    if (got.str() != expected(in)) fuzzscratch::abortRun();
    return 0;
}
