/*
 * Opens the SSH library at run time and fills a zeroed Ssh_Interface table with its entry points.
 * The init entry point is bound and called before the rest are looked up, and a missing required
 * one closes the library, frees the table and leaves *out null. A finished table owns its library
 * handle until Ssh_Interface_unload. The remaining functions look at two environment variables and
 * a marker file to choose the library's file name.
 */
#include "sshinterface.h"

#include "ywn.h"

#include <cctype>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

void *load(const char *path) { return dlopen(path, RTLD_NOW); }

const char *getLoadMsg() {
    // dlerror also clears the pending message, so a second call for the same failure would give
    // the empty string.
    const char *msg = dlerror();
    return msg != nullptr ? msg : "";
}

void unload(void *handle) {
    if (handle != nullptr) dlclose(handle);
}

void *getEntry(void *handle, const char *symbol) { return dlsym(handle, symbol); }

namespace {

// Binds one entry point into the table slot; false (traced) when it is missing.
template <typename Fn>
bool bind(void *handle, Fn &slot, const char *symbol, const char *tracedName, TRC1_Descriptor &trc1_fn_) {
    slot = reinterpret_cast<Fn>(getEntry(handle, symbol));
    if (slot == nullptr) {
        TRC1(TRC1_ERROR, "Faild to find a dynamic library entry point for %s\n", tracedName);
        return false;
    }
    return true;
}

} // namespace

extern "C" int Ssh_Interface_load(const char *path, Ssh_Interface **out) {
    TRC1_FUNCTION();
    *out = nullptr;
    auto *t = static_cast<Ssh_Interface *>(calloc(1, sizeof(Ssh_Interface)));
    if (t == nullptr) {
        TRC1(TRC1_ERROR, "could not create Ssh_Interface struct\n");
        return 2;
    }
    t->libHandle = load(path);
    if (t->libHandle == nullptr) {
        TRC1(TRC1_ERROR, "Failed to load the dynamic library %s : %s\n", path, getLoadMsg());
        TRC1(TRC1_ERROR, "could not create libHandle\n");
        free(t);
        return 1;
    }
    void *h = t->libHandle;
    // Shared exit once the library is open: the handle is closed before the table goes, and *out
    // still holds the null set at the start.
    auto fail = [&]() {
        unload(h);
        free(t);
        return 3;
    };
    if (!bind(h, t->libssh2_library_init_ex, "libssh2_library_init_ex", "libssh2_library_init_ex", trc1_fn_))
        return fail();
    t->libssh2_library_init_ex();

#define SSH_BIND(name) \
    if (!bind(h, t->name, #name, #name, trc1_fn_)) return fail()
    SSH_BIND(libssh2_session_init_ex);
    SSH_BIND(libssh2_session_startup);
    SSH_BIND(libssh2_session_disconnect_ex);
    SSH_BIND(libssh2_session_free);
    SSH_BIND(libssh2_session_last_errno);
    SSH_BIND(libssh2_session_last_error);
    SSH_BIND(libssh2_session_block_directions);
    SSH_BIND(libssh2_session_set_blocking);
    SSH_BIND(libssh2_hostkey_hash);
    SSH_BIND(libssh2_userauth_list);
    SSH_BIND(libssh2_userauth_password_ex);
    SSH_BIND(libssh2_userauth_keyboard_interactive_ex);
    SSH_BIND(libssh2_userauth_publickey_fromfile_ex);
    SSH_BIND(libssh2_scp_send_ex);
    SSH_BIND(libssh2_channel_write_ex);
    SSH_BIND(libssh2_channel_send_eof);
    SSH_BIND(libssh2_channel_wait_eof);
    SSH_BIND(libssh2_channel_wait_closed);
    SSH_BIND(libssh2_channel_free);
    SSH_BIND(libssh2_channel_eof);
    SSH_BIND(libssh2_channel_close);
    SSH_BIND(libssh2_channel_open_ex);
    SSH_BIND(libssh2_channel_process_startup);
    SSH_BIND(libssh2_channel_request_pty_ex);
    SSH_BIND(libssh2_channel_read_ex);
    SSH_BIND(libssh2_channel_setenv_ex);
    SSH_BIND(libssh2_channel_get_exit_status);
    SSH_BIND(libssh2_sftp_init);
    SSH_BIND(libssh2_sftp_mkdir_ex);
    SSH_BIND(libssh2_sftp_rmdir_ex);
    SSH_BIND(libssh2_sftp_open_ex);
    SSH_BIND(libssh2_sftp_fstat_ex);
    // Looked up as libssh2_sftp_close_handle but traced as libssh2_sftp_close_ex, so a failure
    // shows up in the trace under the second name.
    if (!bind(h, t->libssh2_sftp_close_handle, "libssh2_sftp_close_handle", "libssh2_sftp_close_ex", trc1_fn_))
        return fail();
    SSH_BIND(libssh2_sftp_shutdown);
    SSH_BIND(libssh2_sftp_unlink_ex);
#undef SSH_BIND

    // Bypasses bind because this entry point may be absent: the slot then stays null, the load
    // still returns 0, and callers must test the slot before calling through it.
    t->libssh2_set_exit_status = reinterpret_cast<Ssh_set_exit_status_fn>(getEntry(h, "libssh2_set_exit_status"));
    if (t->libssh2_set_exit_status == nullptr)
        TRC1(TRC1_ERROR, "Warning: Unable to find a dynamic library entry point for libssh2_set_exit_status");
    *out = t;
    return 0;
}

extern "C" void Ssh_Interface_unload(Ssh_Interface *table) {
    if (table == nullptr) return;
    // Function pointers copied out of the table point into the library, so they must not be used
    // after this.
    unload(table->libHandle);
    free(table);
}

bool vaultixIs64Bit() {
    TRC1_FUNCTION();
    const char *v = SVC1_GetEnv("VLXLIB", nullptr);
    if (v == nullptr) {
        TRC1(TRC1_ERROR, "VLXLIB variable not set, can't determine Vaultix 32/64");
        return false;
    }
    return std::string(v) == "lib64";
}

int getVaultixVersion() {
    const char *dir = SVC1_GetEnv("ZKRRTE_DIR", nullptr);
    if (dir == nullptr) return -1;
    std::string path = std::string(dir) + "/" + "bin" + "/" + "vlx" + "7ver";
    if (vaultixIs64Bit()) path += "_64";
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return 7;
    // rfind picks the digit of the file name even when the folder holds a 7 too:
    // /opt/v7/bin/vlx7ver_64 becomes /opt/v7/bin/vlx8ver_64. Generation 7 wins when both files
    // exist.
    path[path.rfind('7')] = '8';
    if (stat(path.c_str(), &st) == 0) return 8;
    return -1;
}

std::string sshLibraryName(const char *applicationCode, bool withToolkitVariant) {
    std::string letters;
    // Takes at most three characters and fewer when the code is shorter: "ABCD" gives libabcssh.so
    // and "K" gives libkssh.so. With the variant asked for and generation 8 found, the first
    // becomes libabcssh-vlx8.so.
    for (const char *p = applicationCode; p != nullptr && *p != '\0' && letters.size() < 3; ++p)
        letters += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (letters.empty()) letters = "zrb";
    std::string name = "lib" + letters + "ssh";
    if (withToolkitVariant && getVaultixVersion() == 8) name += "-vlx8";
    return name + ".so";
}
