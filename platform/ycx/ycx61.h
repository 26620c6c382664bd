/* libycx61: the services of the command-line host qvxctl that its command plug-ins call back.
 *
 * A plug-in is a shared object named by its command keyword in QVXCTL_PLUGIN_DIR; it exports
 * one function of that name (YCX_PluginEntry).  qvxctl links this library whole and exports
 * its symbols, so a plug-in finds these functions (and the platform layers under them) in the
 * process that loads it.
 *
 * Memory: texts handed out as "new[]" are freed by the caller with delete[], those handed
 * out as "malloc" with free(); getZv_hbxhosts's text stays the host's.
 */
#ifndef PLATFORM_YCX_YCX61_H
#define PLATFORM_YCX_YCX61_H

#ifdef __cplusplus
extern "C" {
#endif

/* The host's output buffer behind every plug-in's request argument: 64 KiB. */
#define YCX_OUTPUT_BUFFER_SIZE 65536
/* The most calls of one plug-in entry per command; a plug-in still asking for a request at
 * the last call ends with a host error. */
#define YCX_MAX_ROUNDS 1000
/* The status of a hub request that could not reach the hub (also given for a time-out). */
#define YCX_HUB_UNREACHABLE 0x7C4C804E

/* The host's request context.  Its first five members are the command-line login: the URL
 * prefix before the host name ("https://"), the port, the hub's host name, the user id and
 * the password (the session's token).  The texts are the host's; plug-ins never change them.
 * The hub's SOAP URL is prefix, host, ":", port, "///hbx/soap". */
typedef struct subcmd_soap_request_params {
    char *urlPrefix;
    char *port;
    char *hostName;
    char *userId;
    char *password;
} subcmd_soap_request_params;

/* The entry every plug-in exports under its keyword. */
typedef int (*YCX_PluginEntry)(int argc, char **argv, char **request, char *response, int responseStatus,
                               int *responseGiven, char *processed, char *sendRequest,
                               subcmd_soap_request_params *params);

/* Non-zero when the command-line user holds a live hub login (a session file of QVXCTL_HOME,
 * owner-only, whose token has not expired). */
int getUserAuthorization(void);

/* The hub list of the session, or NULL without one (the host's text). */
char *getZv_hbxhosts(void);

/* Writes text into *buffer with every '@' doubled, so that the message renderer shows it as a
 * message-spec parameter unchanged.  *buffer holds at least 2 x strlen(text) + 10 bytes (the
 * caller's, allocated with new[]).  0, or -1 for a null argument. */
int escapeStringForMSN(const char *text, char **buffer);

/* The text (in the code page of the process's locale) in UTF-8, allocated with new[]; NULL
 * for a null text or one not valid in that code page. */
char *convertToUTF8(const char *text);

/* Sends the SQL text (an XML fragment, placed into the sql element as given) to the hub of
 * params as a ZV_Get request with the login of params, under QVXCTL_SOAP_TIMEOUT.  Returns 0
 * with the hub's answer in *response (malloc; a table, or a SOAP fault the caller reads), or
 * the status of the failure, also in *status: libyss's statuses, its time-out given as
 * YCX_HUB_UNREACHABLE; then *response is NULL.  flags: 0. */
int issueSoapRequest(subcmd_soap_request_params *params, const char *sql, int flags, char **response, int *status);

/* Splits the TABLE of a hub answer into *rows x columns texts, row-major (each and the array
 * malloc; NULL and 0 rows for an empty table).  0 on success; 1 when the answer holds no
 * TABLE (a fault, say) or is no well-formed XML; 2 when a row does not hold exactly columns
 * column elements; 3 for bad arguments; 4 without storage. */
int parseSoapResponseIntoArray(const char *response, int *rows, int columns, char ***values);

/* Formats message id (such as "101E") of the catalogue file (a name in QVXCTL_MSG_DIR) with
 * count parameters; prints it when print is non-zero, ending the line when lineBreak is
 * non-zero.  Returns the text (new[]).  An id the catalogue lacks, or a count other than the
 * message's, gives the id and the parameters as they are. */
char *displayMsg(const char *id, char **parameters, const char *file, int print, int count, int lineBreak);

#ifdef __cplusplus
}
#endif

#endif
