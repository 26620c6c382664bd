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

/* The display splitter: as parseSoapResponseIntoArray, each value as a table shows it: blanks
 * around it removed (fixed-width columns come padded) and each line end or tab a blank. */
int parseSoapResponseIntoArrayforDisplay(const char *response, int *rows, int columns, char ***values);

/* Frees the first count texts of *values (free()), then the array, and sets *values to NULL.
 * A NULL *values is ignored. */
void freeValuesList(char ***values, int count);

/* The text of the first child element named child of the first element named parent in the
 * answer's TABLE (markup: "<HOSTADDR><NM>web7</NM>...</HOSTADDR>").  0 with *value the text
 * (malloc) or NULL when there is no such element; 1 for an answer that is not well-formed
 * XML or holds no TABLE, bad arguments or no storage (*value NULL). */
int parseChildValueFromSoapResponse(const char *parent, const char *child, const char *response, char **value);

/* The hub's version "VV.RR.MM": the VERSION of the hub's own JQSRV.INODESTS row, the hub
 * being the node of JQSRV.TNODELST whose NODELIST is "*HUB".  0 with *version the text
 * (new[]), or NULL when the row's version is empty; 4 the hub could not be asked; 7 a server
 * exception (an answer without a table; no hub row); 8 an internal error (an answer not
 * understood, bad arguments).  request, response and flags are the caller's; the host
 * neither reads nor writes them. */
int getHubrexVersion(subcmd_soap_request_params *params, char **request, char *response, char **version, int flags);

/* The prompts: on a terminal (standard input being one) the prompt is shown on standard
 * error and the answer read there, else a line of standard input is taken.  At most max
 * characters are kept (max 1 to 4096, else 50); the text is new[], NULL at the end of input.
 * getPassword does not echo what is typed. */
char *getUserName(int max, int flags);
char *getPassword(int max);
/* Shows message id of the catalogue file (with parameter as its one parameter, or none),
 * and a blank, without a line end, and reads a line of standard input: its first character, 0 at the end
 * of input or for an empty line.  'y' or 'Y' confirms. */
char getUserReq(const char *parameter, const char *file, const char *id);

/* Formats message id of the catalogue file (the deployment controller's "pxj_ctrl_msg.xml")
 * with count parameters, as displayMsg does, and prints it with a line end.  The text is
 * malloc.  flags: 0. */
char *displayCliXmlMsg(const char *id, char **parameters, const char *file, int count, int flags);

/* Prints rows x columns cells (*values, row-major) as a table on standard output.  Headers:
 * the texts of the ids *headingIds of the usage catalogue file, shown when showHeaders is
 * non-zero.  layout 1: one line per row, each column as wide as its widest cell (characters),
 * columns apart by two blanks, or by " c " with a separator character c; the headers and a
 * line of '-' first.  Another layout: each row as lines "header: value", a blank line after
 * it.  Lines are indented by two blanks.  0, or 1 for bad arguments. */
int outputResourceData(char ***headingIds, int columns, int showHeaders, int separator, const char *file,
                       char ***values, int layout, int rows);
/* Prints rows x columns cells unindented, columns apart by a blank; the headers (texts, not
 * ids) first when showHeaders is non-zero.  0, or 1 for bad arguments. */
int vOutputResourceData(char ***values, const char *file, int rows, int columns, char ***headings, int showHeaders);

/* Writes a new random id (RFC 4122 version 4, 36 characters and a NUL) into buffer, which
 * holds at least YCX_UUID_SIZE bytes.  0, or 1 when no random bytes could be had. */
#define YCX_UUID_SIZE 37
int getUUID(char *buffer);

/* A list of texts the host fills: count texts in values (each and the array malloc), freed
 * with freeValuesList(&list.values, list.count). */
typedef struct ycx_string_list {
    char **values;
    int count;
} ycx_string_list;

/* The affinities of a product code: the distinct AFFINITIES of the JQSRV.INODESTS rows of
 * that PRODUCT, in the order the hub answers, replacing the list's contents.  0; 1 for a code
 * no row has; 4, 7, 8 as for getHubrexVersion. */
int getTextfrmPcode(subcmd_soap_request_params *params, const char *productCode, int flags, ycx_string_list *list);

/* 9 when the hub takes the statements of dynamic affinities (statements AT several servers,
 * $NODENAME()): its version is 06.23.00 or later; 0 for an older hub or one without a
 * version; 4, 7, 8 as for getHubrexVersion. */
int supportsDynamicAffinitySQL(subcmd_soap_request_params *params, char **request, char *response);

/* The names of the monitoring servers online: the hub first, then the other nodes of
 * JQSRV.TNODELST's list "*ALL_HBX" whose JQSRV.INODESTS row has JQONLINE 'Y', in the order the
 * hub answers, each once; they replace the list's contents.  0; 4, 7, 8 as for
 * getHubrexVersion. */
int getAllHubrexName(subcmd_soap_request_params *params, char **request, char *response, ycx_string_list *list);

/* The stored portal credentials: QVXCTL_HOME/portal, an owner-only file that `qvxctl portal
 * login -s [PREFIX]HOST[:PORT] -u USER [-Z]` writes, its password encrypted by the crypto
 * service (the key file CRY_KEY_FILE names).  Non-zero when such a file is there: a regular
 * file of this user, closed to group and others, that reads as credentials. */
int getPortrexUserAuthorization(void);

/* The stored portal credentials: *host, *port (empty without one), *user, *password (decrypted),
 * *prefix (the text before the host, such as "https://", empty without one), each new[] (the
 * caller wipes the password before delete[]), and *flag (1 when stored with -Z, else 0).
 * 0 on success; 2 when no credentials are stored or the file is refused (a link, not this
 * user's, open to group or others, not credentials); 8 when the password cannot be decrypted
 * or on bad arguments.  On failure the outs are NULL and 0 and the reason is printed on
 * standard error.  flags: 0. */
int readPortrexSecurityFile(char **host, char **port, char **user, char **password, int flags, char **prefix,
                            int *flag);

/* The extra options of the Java commands: the setting QVXCTL_JVM_OPTIONS.  1 with *options
 * the text (new[]) when it is set and not blank; else 0 and *options NULL. */
int getJavaParms(char **options);

/* Runs the class className with javaHome's bin/java (no shell; the child starts with no
 * signal blocked and every signal at its default action) and waits for it.  The JVM options
 * (jvmOptions split at blanks and tabs; may be NULL), "-cp" with classPath, the class and
 * arguments[0] .. arguments[lastIndex] reach the launcher through its argument file, read
 * from a pipe ("java @/dev/fd/3") that the host writes and closes, each entry quoted so it
 * reads back exactly: no command line shows them.  The JVM keeps its performance data in
 * memory (-XX:+PerfDisableSharedMem first), so the command's text is written to no file.
 * Returns the command's exit status, 128 + n when signal n ended it; 8 for bad arguments or
 * when it cannot be started (the reason on standard error). */
int executeJavaCommand(const char *javaHome, const char *className, const char *classPath, const char *jvmOptions,
                       char **arguments, int lastIndex);

#ifdef __cplusplus
}
#endif

#endif
