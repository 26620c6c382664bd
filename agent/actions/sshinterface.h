/*
 * Ssh_Interface: the process-wide table of SSH library entry points.  The agent does not
 * link the SSH library: the first SSH connector opens it with the dynamic loader and binds
 * every entry point by name; the last connector that holds it closes it again.
 *
 * The library's file name is "lib" + the first three letters of the application code (in
 * lower case; "zrb" when there is none) + "ssh", with "-vlx8" before ".so" for a group or
 * agent connector beside a generation-8 security toolkit.  The name has no folder: the
 * loader's search path finds it.  The agent ships such a library of its own, which defines
 * libssh2_library_init_ex and links the system libssh2, whose entry points are found
 * through it.
 */
#ifndef AGENT_ACTIONS_SSHINTERFACE_H
#define AGENT_ACTIONS_SSHINTERFACE_H

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>

extern "C" {

typedef int (*Ssh_library_init_ex_fn)(void);
typedef void (*Ssh_set_exit_status_fn)(int);

typedef struct Ssh_Interface {
    void *libHandle;
    Ssh_library_init_ex_fn libssh2_library_init_ex;
    decltype(&libssh2_session_init_ex) libssh2_session_init_ex;
    decltype(&libssh2_session_startup) libssh2_session_startup;
    decltype(&libssh2_session_disconnect_ex) libssh2_session_disconnect_ex;
    decltype(&libssh2_session_free) libssh2_session_free;
    decltype(&libssh2_session_last_errno) libssh2_session_last_errno;
    decltype(&libssh2_session_last_error) libssh2_session_last_error;
    decltype(&libssh2_session_block_directions) libssh2_session_block_directions;
    decltype(&libssh2_session_set_blocking) libssh2_session_set_blocking;
    decltype(&libssh2_hostkey_hash) libssh2_hostkey_hash;
    decltype(&libssh2_userauth_list) libssh2_userauth_list;
    decltype(&libssh2_userauth_password_ex) libssh2_userauth_password_ex;
    decltype(&libssh2_userauth_keyboard_interactive_ex) libssh2_userauth_keyboard_interactive_ex;
    decltype(&libssh2_userauth_publickey_fromfile_ex) libssh2_userauth_publickey_fromfile_ex;
    decltype(&libssh2_scp_send_ex) libssh2_scp_send_ex;
    decltype(&libssh2_channel_write_ex) libssh2_channel_write_ex;
    decltype(&libssh2_channel_send_eof) libssh2_channel_send_eof;
    decltype(&libssh2_channel_wait_eof) libssh2_channel_wait_eof;
    decltype(&libssh2_channel_wait_closed) libssh2_channel_wait_closed;
    decltype(&libssh2_channel_free) libssh2_channel_free;
    decltype(&libssh2_channel_eof) libssh2_channel_eof;
    decltype(&libssh2_channel_close) libssh2_channel_close;
    decltype(&libssh2_channel_open_ex) libssh2_channel_open_ex;
    decltype(&libssh2_channel_process_startup) libssh2_channel_process_startup;
    decltype(&libssh2_channel_request_pty_ex) libssh2_channel_request_pty_ex;
    decltype(&libssh2_channel_read_ex) libssh2_channel_read_ex;
    decltype(&libssh2_channel_setenv_ex) libssh2_channel_setenv_ex;
    decltype(&libssh2_channel_get_exit_status) libssh2_channel_get_exit_status;
    decltype(&libssh2_sftp_init) libssh2_sftp_init;
    decltype(&libssh2_sftp_mkdir_ex) libssh2_sftp_mkdir_ex;
    decltype(&libssh2_sftp_rmdir_ex) libssh2_sftp_rmdir_ex;
    decltype(&libssh2_sftp_open_ex) libssh2_sftp_open_ex;
    decltype(&libssh2_sftp_fstat_ex) libssh2_sftp_fstat_ex;
    decltype(&libssh2_sftp_close_handle) libssh2_sftp_close_handle;
    decltype(&libssh2_sftp_shutdown) libssh2_sftp_shutdown;
    decltype(&libssh2_sftp_unlink_ex) libssh2_sftp_unlink_ex;
    Ssh_set_exit_status_fn libssh2_set_exit_status; // optional; null when absent
} Ssh_Interface;

// Opens the library and fills a new table: 0 with *out set; otherwise *out is null and the
// result is 1 (the library did not open), 2 (no memory for the table) or 3 (a required entry
// point is missing; the library is closed again).
int Ssh_Interface_load(const char *path, Ssh_Interface **out);
// Accepts null; closes the library the table holds and frees the table.
void Ssh_Interface_unload(Ssh_Interface *table);

} // extern "C"

// The thin loader wrappers.
void *load(const char *path);
const char *getLoadMsg();
void unload(void *handle);
void *getEntry(void *handle, const char *symbol);

// The security toolkit probes: VLXLIB equal to "lib64"; the toolkit's generation (7 or 8)
// from the marker file under $ZKRRTE_DIR/bin, or -1.
bool vaultixIs64Bit();
int getVaultixVersion();
// The SSH library's file name for an application code (null or empty gives "zrb");
// withToolkitVariant: a group or agent connector.
std::string sshLibraryName(const char *applicationCode, bool withToolkitVariant);

#endif
