// The test event-integration client: it reads the .conf file itself and writes each event
// it is given to a file, so tests see what the agent sends (see evrex_testclient.h).
#include "evrex_testclient.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct Client {
    std::map<std::string, std::string> values;
};

// One mutex guards every field. The single condition variable serves two kinds of waiter, puts
// waiting for holdPuts to clear and tests waiting for heldPuts to rise, so notifiers must use
// notify_all: waking one thread could pick the wrong kind and leave the other asleep.
struct Clients {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::unique_ptr<Client>> byHandle;
    int lastHandle = 0;
    bool holdPuts = false;
    int heldPuts = 0;
};

Clients &clients() {
    static Clients *all = new Clients; // never destroyed: puts may outlive static destruction
    return *all;
}

// The file's keys, or an evrex_errno value (2 missing, 3 malformed, 4 unreadable).
int readConf(const char *path, Client *client) {
    FILE *in = fopen(path, "re");
    if (!in) return errno == ENOENT ? 2 : errno == EACCES ? 4 : 3;
    int rc = 0;
    char *text = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (rc == 0 && (length = getline(&text, &capacity, in)) >= 0) {
        std::string line(text, static_cast<size_t>(length));
        size_t start = line.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) continue;
        size_t eq = line.find('=', start);
        if (eq == std::string::npos) {
            rc = 3;
            break;
        }
        size_t end = line.find_last_not_of("\r\n");
        // The key runs from the first non-blank to the first "=", the value from there to the last
        // character that is no line end; other blanks stay. For " k=a=b\r\n" start is 1, eq 2 and
        // end 5, which gives key "k" and the 3 characters "a=b". A repeated key keeps its last
        // value.
        client->values[line.substr(start, eq - start)] = line.substr(eq + 1, end == std::string::npos || end < eq ? 0 : end - eq);
    }
    free(text);
    fclose(in);
    return rc;
}

} // namespace

int evrex_create_NVQ_handle(const char *confFile, int, int) {
    auto client = std::make_unique<Client>();
    int rc = confFile ? readConf(confFile, client.get()) : 2;
    Clients &all = clients();
    std::lock_guard<std::mutex> lock(all.mutex);
    evrex_errno = rc;
    if (rc != 0) return 0;
    // Numbers start at 1 and are not used again, so 0 is free to mean failure and a destroyed
    // handle stays unknown.
    int handle = ++all.lastHandle;
    all.byHandle[handle] = std::move(client);
    return handle;
}

void evrex_destroy_handle(int handle) {
    Clients &all = clients();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byHandle.erase(handle);
}

const char *evrex_agent_getenv_r(int handle, const char *key) {
    Clients &all = clients();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto client = all.byHandle.find(handle);
    if (client == all.byHandle.end() || !key) return nullptr;
    auto value = client->second->values.find(key);
    // The pointer leads into the client's map, which nothing changes after creation; it lasts
    // until the handle is destroyed, so a caller must not keep it longer.
    return value == client->second->values.end() ? nullptr : value->second.c_str();
}

long evrex_put_event(int handle, const char *event) {
    Clients &all = clients();
    std::unique_lock<std::mutex> lock(all.mutex);
    if (all.holdPuts) {
        ++all.heldPuts;
        all.changed.notify_all();
        // The wait gives up the mutex, so the handle may be destroyed meanwhile; that is why the
        // client is looked up only afterwards.
        all.changed.wait(lock, [&] { return !all.holdPuts; });
        --all.heldPuts;
    }
    auto client = all.byHandle.find(handle);
    if (client == all.byHandle.end() || !event) return -1;
    auto file = client->second->values.find("TestEventFile");
    if (file == client->second->values.end()) return 0;
    int fd = open(file->second.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Event and line feed go out in one append while the mutex is held, so lines of concurrent
    // puts do not mix; a short write counts as failure.
    std::string line = std::string(event) + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written ? 1 : -1;
}

void evrex_test_hold_puts(int hold) {
    Clients &all = clients();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.holdPuts = hold != 0;
    all.changed.notify_all();
}

int evrex_test_wait_for_held_put(int timeoutMs) {
    Clients &all = clients();
    std::unique_lock<std::mutex> lock(all.mutex);
    return all.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return all.heldPuts > 0; }) ? 1 : 0;
}

int evrex_test_live_handles(void) {
    Clients &all = clients();
    std::lock_guard<std::mutex> lock(all.mutex);
    return static_cast<int>(all.byHandle.size());
}
