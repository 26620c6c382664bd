/*
 * Status words of the transfer service and the operations-log messages of its rounds.
 *
 * Every operation reports 0 for success or a word 0xF11E00NN.  xfr_status_msg gives the text
 * form: "SUCCESS", else "0x" and eight upper-case hexadecimal digits.
 */
#ifndef XFR_STATUS_H
#define XFR_STATUS_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFR_SUCCESS 0x00000000u
#define XFR_ERR_NULL_PARAMS 0xF11E0001u
#define XFR_ERR_ADDRESS_TOO_LONG 0xF11E0002u
#define XFR_ERR_FILENAME_TOO_LONG 0xF11E0003u
#define XFR_ERR_CANNOT_READ_FILE 0xF11E0004u
#define XFR_ERR_CANNOT_WRITE_FILE 0xF11E0005u
#define XFR_ERR_CANNOT_SEEK_FILE 0xF11E0006u
#define XFR_ERR_FILE_CHANGED 0xF11E0007u
#define XFR_ERR_CHECKSUM 0xF11E0008u
#define XFR_ERR_CANNOT_LIST_FILES 0xF11E0009u
#define XFR_ERR_DEPOT_NOT_FOUND 0xF11E000Au
#define XFR_ERR_OUT_OF_MEMORY 0xF11E000Bu
#define XFR_ERR_SQL 0xF11E0010u
#define XFR_ERR_SQL_NO_ROWS 0xF11E0011u
#define XFR_ERR_QUERY_SERVER_INFO 0xF11E0012u
#define XFR_ERR_RPC_EXCEPTION 0xF11E0013u
#define XFR_ERR_TOO_BUSY 0xF11E0014u
#define XFR_ERR_NO_HUB_CONNECTION 0xF11E0015u
#define XFR_ERR_PARENT_DIR_NOT_FOUND 0xF11E0016u
#define XFR_ERR_FILE_EXISTS 0xF11E0017u
#define XFR_ERR_NOT_AUTHORIZED 0xF11E0018u
#define XFR_ERR_ENV_VAR_NOT_FOUND 0xF11E0032u
#define XFR_ERR_ENV_VAR_NAME_INVALID 0xF11E0033u
#define XFR_ERR_CANNOT_WRITE_TEMP_FILE 0xF11E0034u
#define XFR_ERR_TARGET_FILE_IS_DIRECTORY 0xF11E0035u
#define XFR_ERR_SHOWDIAG_NOT_SUPPORTED 0xF11E0041u
#define XFR_ERR_ASSIGNDIAG_NOT_SUPPORTED 0xF11E0042u
#define XFR_ERR_ASSIGNDIAG_INVALID_VALUE 0xF11E0043u
#define XFR_ERR_ASSIGNDIAG_NOT_CONFIGURED 0xF11E0044u
#define XFR_ERR_ASSIGNDIAG_SYNTAX_WARNING 0xF11E0045u
#define XFR_ERR_SHOWDIAG_NOT_SUPPORTED_BY_HUB 0xF11E0051u
#define XFR_ERR_ASSIGNDIAG_NOT_SUPPORTED_BY_HUB 0xF11E0052u

/* Writes the text form of status into buffer (at least 11 bytes) and returns buffer. */
char *xfr_status_msg(char *buffer, uint32_t status);

/* The process's message sender (component "xfrserver"): formats the message id's text with
 * up to five text arguments and hands it to the operations log. */
void xfr_send_msg(const char *msgId, int numArgs, ...);

/* Hands a finished message to the agent framework's operations log. */
void do_insert_log(const char *msgId, const char *text, const char *component);

#ifdef __cplusplus
}

/* The sender of the transfer service's operations-log messages.  It keeps no mutable state:
 * every thread shares the one instance. */
class XFR_Message {
public:
    explicit XFR_Message(const char *component);
    void sendMsg(const char *msgId, int numArgs, ...) const;
    void vsendMsg(const char *msgId, int numArgs, va_list args) const;
    const char *component() const { return component_; }

private:
    char component_[33];
};
#endif

#endif /* XFR_STATUS_H */
