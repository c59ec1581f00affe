// SPDX-License-Identifier: MIT
// Minimal multi-threaded epoll echo server: the practical limit the library is measured against.
//
// Every thread owns one epoll set, one TCP listener and one UDP socket, all bound to the same
// port with SO_REUSEPORT, so the kernel spreads connections and flows over the threads and no
// descriptor is ever shared. Everything is edge-triggered and read 64 KiB at a time into one
// buffer per thread; a connection holds memory of its own only while the peer is not reading
// its echo fast enough.
//
//   epoll_echo [--port PORT] [--bind ADDR] [--threads N]
//
// Stops on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr int kUdpBatch = 32;
constexpr int kMaxEvents = 256;
constexpr size_t kDatagramMax = 64 * 1024;

struct Options {
    int port = 7000;
    std::string bind = "127.0.0.1";
    int threads = 0;
};

// What an epoll event points at. Connections are the only kind created per client.
enum class Kind : unsigned char { Listener, Udp, Wakeup, Conn };

struct Handle {
    Kind kind;
    int fd;
};

struct Conn : Handle {
    // Echo bytes the peer's receive window did not take yet. While any are held, the connection
    // stops reading: that is the back-pressure that keeps memory bounded.
    char* pending = nullptr;
    size_t pending_len = 0;
    size_t pending_off = 0;
    bool readable = false;  // edge seen and not yet drained
};

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "epoll_echo: %s: %s\n", what, strerror(errno));
    exit(1);
}

int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

sockaddr_in make_addr(const Options& opt) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (inet_pton(AF_INET, opt.bind.c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "epoll_echo: bad bind address %s\n", opt.bind.c_str());
        exit(2);
    }
    return sa;
}

int open_bound(const sockaddr_in& sa, int type) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) die("SO_REUSEPORT");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) die("bind");
    return fd;
}

class Worker {
  public:
    Worker(const sockaddr_in& sa, int wakeup_fd) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die("epoll_create1");

        listener_ = {Kind::Listener, open_bound(sa, SOCK_STREAM)};
        if (listen(listener_.fd, SOMAXCONN) != 0) die("listen");
        udp_ = {Kind::Udp, open_bound(sa, SOCK_DGRAM)};
        wakeup_ = {Kind::Wakeup, wakeup_fd};

        watch(&listener_, EPOLLIN | EPOLLET);
        watch(&udp_, EPOLLIN | EPOLLET);
        watch(&wakeup_, EPOLLIN);
    }

    ~Worker() {
        close(listener_.fd);
        close(udp_.fd);
        close(ep_);
    }

    void run() {
        epoll_event events[kMaxEvents];
        while (!stop_) {
            int n = epoll_wait(ep_, events, kMaxEvents, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                auto* h = static_cast<Handle*>(events[i].data.ptr);
                switch (h->kind) {
                    case Kind::Listener:
                        accept_all();
                        break;
                    case Kind::Udp:
                        echo_datagrams();
                        break;
                    case Kind::Wakeup:
                        stop_ = true;
                        break;
                    case Kind::Conn:
                        serve(static_cast<Conn*>(h), events[i].events);
                        break;
                }
            }
        }
        // Connections still open at shutdown are released with the process; nothing else
        // refers to them.
    }

  private:
    void watch(Handle* h, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = h;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, h->fd, &ev) != 0) die("epoll_ctl");
    }

    void accept_all() {
        for (;;) {
            int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EMFILE || errno == ENFILE) return;  // shed load, keep serving
                die("accept4");
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto* c = new Conn{{Kind::Conn, fd}};
            // Both directions are watched from the start: with edge triggering an EPOLLOUT edge
            // only arrives after a write found the buffer full, so it costs nothing otherwise.
            watch(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
            c->readable = true;  // data may have arrived before the descriptor was watched
            serve(c, 0);
        }
    }

    void serve(Conn* c, uint32_t events) {
        if (events & (EPOLLERR | EPOLLHUP)) return drop(c);
        if (events & (EPOLLIN | EPOLLRDHUP)) c->readable = true;
        if (c->pending && !flush(c)) return;
        // Closing, or a short read, is how the stream tells it is drained; EPOLLRDHUP asks for
        // one more read so that the end of stream is never missed behind a short read.
        bool hangup = events & EPOLLRDHUP;
        while (c->readable && !c->pending) {
            ssize_t n = recv(c->fd, buf_, kReadSize, 0);
            if (n > 0) {
                if (!send_echo(c, static_cast<size_t>(n))) return;
                if (static_cast<size_t>(n) < kReadSize && !hangup) c->readable = false;
            } else if (n == 0) {
                return drop(c);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c->readable = false;
            } else if (errno != EINTR) {
                return drop(c);
            }
        }
    }

    // Writes what was just read; keeps the rest when the socket takes only part of it.
    bool send_echo(Conn* c, size_t len) {
        size_t off = 0;
        while (off < len) {
            ssize_t n = send(c->fd, buf_ + off, len - off, MSG_NOSIGNAL);
            if (n >= 0) {
                off += static_cast<size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c->pending_len = len - off;
                c->pending_off = 0;
                c->pending = static_cast<char*>(malloc(c->pending_len));
                if (!c->pending) die("malloc");
                memcpy(c->pending, buf_ + off, c->pending_len);
                return true;
            } else if (errno != EINTR) {
                drop(c);
                return false;
            }
        }
        return true;
    }

    // Writes held echo bytes; returns false when the connection is gone.
    bool flush(Conn* c) {
        while (c->pending_off < c->pending_len) {
            ssize_t n = send(c->fd, c->pending + c->pending_off, c->pending_len - c->pending_off,
                             MSG_NOSIGNAL);
            if (n >= 0) {
                c->pending_off += static_cast<size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            } else if (errno != EINTR) {
                drop(c);
                return false;
            }
        }
        free(c->pending);
        c->pending = nullptr;
        c->pending_len = c->pending_off = 0;
        return true;
    }

    void drop(Conn* c) {
        close(c->fd);  // also leaves the epoll set
        free(c->pending);
        delete c;
    }

    // Datagrams are answered in batches: one recvmmsg takes what queued up, one sendmmsg
    // returns it. A datagram the socket cannot send at once is dropped, as UDP allows.
    void echo_datagrams() {
        for (;;) {
            mmsghdr msgs[kUdpBatch];
            iovec iov[kUdpBatch];
            sockaddr_in from[kUdpBatch];
            for (int i = 0; i < kUdpBatch; ++i) {
                iov[i] = {dgram_ + i * kDatagramMax, kDatagramMax};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            int n = recvmmsg(udp_.fd, msgs, kUdpBatch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // drained (EAGAIN) or a transient error reported for an earlier send
            }
            for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
            int sent = 0;
            while (sent < n) {
                int m =
                    sendmmsg(udp_.fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
                if (m > 0) {
                    sent += m;
                } else if (m < 0 && errno == EINTR) {
                    continue;
                } else {
                    ++sent;  // skip the one that failed
                }
            }
            if (n < kUdpBatch) return;
        }
    }

    int ep_ = -1;
    Handle listener_{};
    Handle udp_{};
    Handle wakeup_{};
    bool stop_ = false;
    char buf_[kReadSize];
    char dgram_[kUdpBatch * kDatagramMax];
};

Options parse(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "epoll_echo: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            opt.port = atoi(value());
        } else if (a == "--bind") {
            opt.bind = value();
        } else if (a == "--threads") {
            opt.threads = atoi(value());
        } else {
            fprintf(stderr, "usage: epoll_echo [--port PORT] [--bind ADDR] [--threads N]\n");
            exit(2);
        }
    }
    if (opt.threads <= 0) opt.threads = usable_cpus();
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    sockaddr_in sa = make_addr(opt);

    // Only this thread takes the stop signals; the workers inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0) die("eventfd");

    // All sockets are bound before any thread runs, so a client that can connect once finds
    // every thread ready.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < opt.threads; ++i) workers.push_back(std::make_unique<Worker>(sa, wakeup));
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    fprintf(stderr, "epoll_echo: %d threads on %s:%d\n", opt.threads, opt.bind.c_str(), opt.port);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    uint64_t one = 1;
    if (write(wakeup, &one, sizeof(one)) != sizeof(one)) die("eventfd write");
    for (auto& t : threads) t.join();
    close(wakeup);
    return 0;
}
