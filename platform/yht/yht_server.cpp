// The server half of libyht, over cpp-httplib: one port per process, endpoints by path.
#include "yht.h"
#include "yht_internal.h"
#include "ywn.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

struct YHT1_Endpoint {
    std::string path;
    YHT1_Handler handler = nullptr;
    void *argument = nullptr;
    bool stopped = false;
};

namespace {

struct Served : YHT1_Entity {
    std::string remote;
    int status = 500;
    std::vector<std::string> headerLines;
    bool answered = false;
};

// A path with every run of slashes taken as one.
std::string collapse(const std::string &path) {
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

std::string processName() {
    char name[256] = "";
    SVC1_Info(25, name, sizeof(name));
    return name;
}

// The connection workers of one server loop (the library's own pool ends the process when the
// system refuses one of its threads).  With the workers that could start; with none, each
// connection is served on the accepting thread, one after the other.
class Workers : public httplib::TaskQueue {
public:
    explicit Workers(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error &e) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "%zu of %zu connection threads started (%s)", i, count, e.what());
                break;
            }
        }
    }
    ~Workers() override = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    void enqueue(std::function<void()> job) override {
        if (threads_.empty()) {
            job();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // The jobs queued still run.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

class Port {
public:
    static Port &instance() {
        static Port *port = new Port(); // lives to the end of the process
        return *port;
    }

    YHT1_Scope setScope(YHT1_Scope scope) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!bound_) scope_ = scope;
        return scope_;
    }

    // Binds the port on first use; the port, or 0 when it cannot be bound.
    int bind() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (bound_) return port_;
        bound_ = true;
        int wanted = 0;
        if (const char *text = SVC1_GetEnv("YHT_LISTEN_PORT", nullptr); text && *text) wanted = atoi(text);
        primary_ = makeServer();
        if (scope_ == YHT1_SCOPE_LOOPBACK) {
            port_ = wanted > 0 ? (primary_->bind_to_port("127.0.0.1", wanted) ? wanted : 0)
                               : primary_->bind_to_any_port("127.0.0.1");
            if (port_ > 0) {
                secondary_ = makeServer();
                if (!secondary_->bind_to_port("::1", port_)) secondary_.reset();
            }
        } else {
            // "::" takes IPv4 senders too (as IPv4-mapped addresses).
            port_ = wanted > 0 ? (primary_->bind_to_port("::", wanted) ? wanted : 0) : primary_->bind_to_any_port("::");
            if (port_ <= 0)
                port_ = wanted > 0 ? (primary_->bind_to_port("0.0.0.0", wanted) ? wanted : 0)
                                   : primary_->bind_to_any_port("0.0.0.0");
        }
        if (port_ < 0) port_ = 0;
        return port_;
    }

    void add(YHT1_Endpoint *endpoint) {
        std::lock_guard<std::mutex> guard(mutex_);
        endpoints_.push_back(endpoint);
    }

    void remove(YHT1_Endpoint *endpoint) {
        std::unique_lock<std::mutex> lock(mutex_);
        endpoints_.erase(std::remove(endpoints_.begin(), endpoints_.end(), endpoint), endpoints_.end());
        // A request being served holds the endpoint: wait until none does.
        idle_.wait(lock, [&] { return busy_ == 0; });
    }

    // Serves the port while the endpoint is not stopped: the first call starts the library's
    // loop (on a thread that inherits the caller's signal mask), every call waits for its
    // endpoint to stop.
    // A loop the system refuses a thread for serves nothing: the call still waits for its
    // endpoint to stop (the caller's endpoint stays valid until then) and returns
    // YHT1_STC_FAILED; the next call tries again.
    YHT1_Status listen(YHT1_Endpoint *endpoint) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (port_ <= 0) return YHT1_STC_BIND;
        YHT1_Status status = YHT1_STC_OK;
        if (!serving_ && !endpoint->stopped) {
            try {
                loop_ = std::thread([this] {
                    std::thread second;
                    if (secondary_) {
                        try {
                            second = std::thread([this] { secondary_->listen_after_bind(); });
                        } catch (const std::system_error &e) {
                            TRC1_FUNCTION();
                            TRC1(TRC1_ERROR, "port %d is served on 127.0.0.1 only: no thread for ::1 (%s)", port_,
                                 e.what());
                        }
                    }
                    if (!stopping_.load()) primary_->listen_after_bind();
                    if (second.joinable()) second.join();
                    loopDone_.store(true);
                });
                serving_ = true;
            } catch (const std::system_error &e) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "port %d is not served: no thread for its loop (%s)", port_, e.what());
                status = YHT1_STC_FAILED;
            }
        }
        changed_.wait(lock, [&] { return endpoint->stopped; });
        return status;
    }

    void stop(YHT1_Endpoint *endpoint) {
        std::thread loop;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            endpoint->stopped = true;
            bool allStopped =
                std::all_of(endpoints_.begin(), endpoints_.end(), [](YHT1_Endpoint *e) { return e->stopped; });
            // The port is served while some endpoint is.
            if (allStopped) {
                stopServers();
                loop.swap(loop_);
            }
            changed_.notify_all();
        }
        finish(loop);
    }

    void stopAll() {
        std::thread loop;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (YHT1_Endpoint *e : endpoints_) e->stopped = true;
            stopServers();
            loop.swap(loop_);
            changed_.notify_all();
        }
        finish(loop);
    }

private:
    Port() = default;

    void stopServers() {
        stopping_.store(true);
        if (primary_) primary_->stop();
        if (secondary_) secondary_->stop();
    }

    // A stop that comes before the library's loop runs is not seen by it: stop again until
    // the loop has ended.
    void finish(std::thread &loop) {
        if (!loop.joinable()) return;
        while (!loopDone_.load()) {
            if (primary_) primary_->stop();
            if (secondary_) secondary_->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        loop.join();
    }

    std::unique_ptr<httplib::Server> makeServer() {
        auto server = std::make_unique<httplib::Server>();
        server->new_task_queue = [] { return new Workers(2); };
        server->set_payload_max_length(YHT1_MAX_REQUEST);
        server->set_read_timeout(10, 0);
        server->set_write_timeout(10, 0);
        server->set_keep_alive_max_count(16);
        server->set_keep_alive_timeout(5);
        server->Post(".*", [this](const httplib::Request &request, httplib::Response &response) {
            serve(request, response);
        });
        auto notAllowed = [](const httplib::Request &, httplib::Response &response) { response.status = 405; };
        server->Get(".*", notAllowed);
        server->Put(".*", notAllowed);
        server->Delete(".*", notAllowed);
        server->Patch(".*", notAllowed);
        return server;
    }

    void serve(const httplib::Request &request, httplib::Response &response) {
        const std::string path = collapse(request.path);
        YHT1_Endpoint *target = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (YHT1_Endpoint *e : endpoints_)
                if (!e->stopped && e->path == path) {
                    target = e; // the endpoint created first serves a shared path
                    break;
                }
            if (target) ++busy_;
        }
        if (!target) {
            response.status = 404;
            return;
        }
        Served served;
        served.incoming = request.body;
        served.incomingType = request.get_header_value("Content-Type");
        served.remote = request.remote_addr;
        if (served.remote.rfind("::ffff:", 0) == 0 && served.remote.find('.') != std::string::npos)
            served.remote = served.remote.substr(7);
        YHT1_Request record{&served, target->argument};
        target->handler(&record);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --busy_;
            idle_.notify_all();
        }
        if (!served.answered) {
            response.status = 500;
            return;
        }
        response.status = served.status;
        std::string type = "application/xml";
        for (const std::string &line : served.headerLines) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
            else response.set_header(name.c_str(), value);
        }
        response.set_content(served.outgoing, type.c_str());
    }

    std::mutex mutex_;
    std::condition_variable changed_, idle_;
    YHT1_Scope scope_ = YHT1_SCOPE_LOOPBACK;
    bool bound_ = false, serving_ = false;
    std::thread loop_;
    std::atomic<bool> stopping_{false}, loopDone_{false};
    int port_ = 0;
    int busy_ = 0;
    std::unique_ptr<httplib::Server> primary_, secondary_;
    std::vector<YHT1_Endpoint *> endpoints_;
};

} // namespace

YHT1_Scope YHT1_SetListenScope(YHT1_Scope scope) { return Port::instance().setScope(scope); }

YHT1_Status YHT1_New(YHT1_Endpoint **endpoint, const char *service, YHT1_Handler handler, void *argument, int, int) {
    if (!endpoint || !service || !*service || !handler) return YHT1_STC_BAD_ARGUMENT;
    if (Port::instance().bind() <= 0) return YHT1_STC_BIND;
    auto *made = new YHT1_Endpoint();
    made->path = collapse("/" + processName() + "/" + service);
    made->handler = handler;
    made->argument = argument;
    Port::instance().add(made);
    *endpoint = made;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Listen(YHT1_Endpoint *endpoint, int) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    return Port::instance().listen(endpoint);
}

YHT1_Status YHT1_Stop(YHT1_Endpoint *endpoint) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    Port::instance().stop(endpoint);
    return YHT1_STC_OK;
}

void YHT1_StopAll() { Port::instance().stopAll(); }

YHT1_Status YHT1_Delete(YHT1_Endpoint *endpoint) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    Port::instance().remove(endpoint);
    delete endpoint;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Response(YHT1_Entity *entity, int status, int headerCount, const YHT1_Header *headers) {
    auto *served = dynamic_cast<Served *>(entity);
    if (!served || headerCount < 0 || (headerCount && !headers)) return YHT1_STC_BAD_ARGUMENT;
    served->status = status == 0 ? 200 : (status >= 400 && status < 600 ? status : 500);
    served->answered = true;
    for (int i = 0; i < headerCount; ++i) {
        const char *name = headers[i].code == YHT1_HDR_CACHE_CONTROL   ? "Cache-Control"
                           : headers[i].code == YHT1_HDR_CONTENT_TYPE ? "Content-Type"
                                                                       : nullptr;
        if (!name || headers[i].length < 0) continue;
        std::string value(headers[i].value ? headers[i].value : "", static_cast<size_t>(headers[i].length));
        size_t start = 0;
        bool first = true;
        while (true) {
            size_t end = value.find('\n', start);
            std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (first) served->headerLines.push_back(std::string(name) + ": " + piece);
            else if (!piece.empty()) served->headerLines.push_back(piece);
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return YHT1_STC_OK;
}

const char *YHT1_RemoteAddress(YHT1_Entity *entity) {
    auto *served = dynamic_cast<Served *>(entity);
    return served ? served->remote.c_str() : "";
}

YHT1_Status YHT1_QueryImplementation(int size, void *record) {
    if (size < static_cast<int>(sizeof(YHT1_Implementation)) || !record) return YHT1_STC_BAD_ARGUMENT;
    int port = Port::instance().bind();
    if (port <= 0) return YHT1_STC_BIND;
    auto *implementation = static_cast<YHT1_Implementation *>(record);
    memset(implementation, 0, sizeof(*implementation));
    snprintf(implementation->name, sizeof(implementation->name), "libyht (cpp-httplib %s)", CPPHTTPLIB_VERSION);
    implementation->port = static_cast<uint32_t>(port);
    return YHT1_STC_OK;
}
