// The KEY-mode key pair: a handle made once from a setting, used under the key lock.
#include "gsv_idkeys.h"

#include "gsv.h"
#include "ywn.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

GSV_API char *GSV_DefaultPvtKey = nullptr;
GSV_API char *GSV_DefaultPubKey = nullptr;

namespace {

// Shared by the threads that sign or verify with the handle (OpenSSL lets them use one key
// together), held alone while the handle is made or deleted.
std::shared_mutex &keyLock() {
    static auto *lock = new std::shared_mutex;
    return *lock;
}
CRY_KEY_HANDLE privateKey = nullptr;

// The key file's text, at most 64 KiB; empty when it cannot be read.
std::string readKeyFile(const char *path) {
    TRC1_FUNCTION();
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "KEY-mode key file %s cannot be opened: %s", path, strerror(errno));
        return text;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        TRC1(TRC1_ERROR, "KEY-mode key file %s is not a regular file of at most 64 KiB", path);
        close(fd);
        return text;
    }
    text.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < text.size()) {
        ssize_t n = read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(have);
    return text;
}

} // namespace

void GSV_IM_CreateKeyHandle() {
    TRC1_FUNCTION();
    std::unique_lock<std::shared_mutex> guard(keyLock());
    if (privateKey) return;
    if (GSV_DefaultPvtKey && *GSV_DefaultPvtKey) {
        privateKey = CRY_CreatePrivateKeyHandle(GSV_DefaultPvtKey, static_cast<int>(strlen(GSV_DefaultPvtKey)));
    } else {
        const char *path = GSV_GetEnv("GSV_IM_KEY_FILE", nullptr);
        if (path && *path) {
            std::string text = readKeyFile(path);
            if (!text.empty()) privateKey = CRY_CreatePrivateKeyHandle(text.data(), static_cast<int>(text.size()));
            OPENSSL_cleanse(text.data(), text.size());
        } else {
            TRC1(TRC1_STATE, "GSV_IM_KEY_FILE is not set: KEY mode has no key");
        }
    }
    if (!privateKey) {
        TRC1(TRC1_ERROR, "No KEY-mode private key handle");
        return;
    }
    if (!GSV_DefaultPubKey) GSV_DefaultPubKey = CRY_PublicKeyText(privateKey);
}

void GSV_IM_DeleteKeyHandle() {
    std::unique_lock<std::shared_mutex> guard(keyLock());
    CRY_DeletePrivateKeyHandle(privateKey);
    privateKey = nullptr;
}

CRY_KEY_HANDLE GSV_GetPrivateKeyHandle() {
    keyLock().lock_shared();
    return privateKey;
}

void GSV_ReleasePrivateKeyHandle() { keyLock().unlock_shared(); }
