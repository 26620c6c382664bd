// The status words' text form and the operations-log messages of the get and put rounds.
#include "xfr_status.h"

#include "afx.h"
#include "ywn.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct MessageFormat {
    const char *id;
    const char *format;
};

// Texts are looked up by exact id. The started messages take the user and the file, the completed
// ones also a result, in that order. Conversions other than "%s" would be copied as they stand.
constexpr MessageFormat kMessages[] = {
    {"XFRV3021I", "Operation fetchfile started for %s on %s"},
    {"XFRV3022I", "Operation fetchfile executed by %s on %s completed with %s"},
    {"XFRV3023E", "Operation fetchfile executed by %s on %s completed with error %s"},
    {"XFRV3041I", "Operation pushfile started for %s on %s"},
    {"XFRV3042I", "Operation pushfile executed by %s on %s completed with %s"},
    {"XFRV3043E", "Operation pushfile executed by %s on %s completed with error %s"},
};

constexpr int kMaxArgs = 5;
constexpr size_t kTextSize = 2565;

// Expands one of the table's formats (each with at most three "%s") with the first slots.
void expand(const char *format, const char *const slots[kMaxArgs], char *out, size_t size)
{
    size_t n = 0;
    int slot = 0;
    // The test n + 1 < size holds back room for the terminator, so a long text is cut instead of
    // overrunning. Arguments are copied, not scanned, so a "%s" inside a file name comes out
    // unchanged.
    for (const char *p = format; *p != '\0' && n + 1 < size; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            const char *arg = slot < kMaxArgs ? slots[slot] : "";
            ++slot;
            ++p;
            for (; *arg != '\0' && n + 1 < size; ++arg) out[n++] = *arg;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
}

} // namespace

// Created while the library is loaded, never destroyed or changed.
static const XFR_Message *const g_xfrMessage = new XFR_Message("xfrserver");

XFR_Message::XFR_Message(const char *component)
{
    std::memset(component_, 0, sizeof component_);
    if (component != nullptr) std::strncpy(component_, component, sizeof component_ - 1);
}

void XFR_Message::sendMsg(const char *msgId, int numArgs, ...) const
{
    va_list args;
    va_start(args, numArgs);
    vsendMsg(msgId, numArgs, args);
    va_end(args);
}

void XFR_Message::vsendMsg(const char *msgId, int numArgs, va_list args) const
{
    TRC1_FUNCTION();
    // Slots start as empty strings, so a missing or null argument expands to nothing.
    const char *slots[kMaxArgs] = {"", "", "", "", ""};
    if (numArgs > kMaxArgs) {
        TRC1(TRC1_ERROR, "numArgs too large...");
        numArgs = kMaxArgs;
    }
    // Each argument is read as a const char pointer; passing a number here would be undefined
    // behaviour. Given seven arguments, just the first five are read.
    for (int i = 0; i < numArgs; ++i) {
        const char *arg = va_arg(args, const char *);
        if (arg != nullptr) slots[i] = arg;
    }
    const char *format = nullptr;
    for (const MessageFormat &m : kMessages)
        if (msgId != nullptr && std::strcmp(msgId, m.id) == 0) {
            format = m.format;
            break;
        }
    if (format == nullptr) {
        TRC1(TRC1_ERROR, "Invalid message ID %1.64s", msgId ? msgId : "");
        return;
    }
    char text[kTextSize];
    expand(format, slots, text, sizeof text);
    if (text[0] == '\0') {
        TRC1(TRC1_ERROR, "Cannot create message for ID %1.64s", msgId);
        return;
    }
    do_insert_log(msgId, text, component_);
}

extern "C" {

// The buffer must hold 11 bytes: "0x", eight digits and the terminator, as in 0x00000005 for
// status 5. It is returned so that the call can stand directly in a message's argument list.
char *xfr_status_msg(char *buffer, uint32_t status)
{
    if (status == 0)
        std::memcpy(buffer, "SUCCESS", 8);
    else
        std::snprintf(buffer, 11, "0x%08X", status);
    return buffer;
}

void do_insert_log(const char *msgId, const char *text, const char *component)
{
    (void)ZVAFX_insert_log(msgId, text, component);
}

void xfr_send_msg(const char *msgId, int numArgs, ...)
{
    va_list args;
    va_start(args, numArgs);
    // A variadic function cannot hand its arguments on as they came, hence the va_list form.
    g_xfrMessage->vsendMsg(msgId, numArgs, args);
    va_end(args);
}

} // extern "C"
