// SPDX-License-Identifier: MIT
// Minimal multi-threaded epoll echo server: the practical limit the library is measured against.
//
// Every thread owns one epoll set, one TCP listener and one UDP socket, all bound to the same
// port with SO_REUSEPORT, so no descriptor is ever shared. Everything is edge-triggered and read
// 64 KiB at a time into one buffer per thread; a connection holds memory of its own only while
// the peer is not reading its echo fast enough.
//
// Threads are pinned one to each CPU the process may use, and a classic BPF program on each
// SO_REUSEPORT group hands a new connection, or a datagram, to the thread pinned to the CPU
// that received it, so that its packets, its wakeups and its thread stay on one CPU. Over
// loopback the CPU that receives is the one the sender ran on: when the client runs on CPUs of
// its own, no server thread is pinned there, and the kernel falls back to its hash of the
// addresses, as without the program. --no-steer is the plain variant: threads not pinned, and
// the hash alone.
//
//   epoll_echo [--port PORT] [--bind ADDR] [--threads N] [--no-steer]
//
// --threads N: with steering, the first N of the CPUs the process may use (at most all of
// them); without, N threads (default: as many as those CPUs).
//
// Stops on SIGINT or SIGTERM; then prints per thread the connections and datagrams it served.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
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

#include <algorithm>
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
    bool steer = true;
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

// The CPUs this process may run on, in ascending order.
std::vector<int> usable_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    if (cpus.empty()) {
        for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
            cpus.push_back(static_cast<int>(c));
    }
    return cpus;
}

std::string cpu_list(const std::vector<int>& cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

// The program that picks a socket of a SO_REUSEPORT group: the index of the socket that joined
// the group i-th, which is the one of the thread pinned to cpus[i]. When cpus is 0..n-1 the
// receiving CPU is that index itself; otherwise a chain of compares maps each CPU to its index.
// A CPU not in the list gets an index past the group, for which the kernel uses its hash.
std::vector<sock_filter> steering_program(const std::vector<int>& cpus) {
    std::vector<sock_filter> prog;
    prog.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_CPU)));
    bool identity = true;
    for (size_t i = 0; i < cpus.size(); ++i) identity = identity && cpus[i] == static_cast<int>(i);
    if (identity) {
        prog.push_back(BPF_STMT(BPF_RET | BPF_A, 0));
        return prog;
    }
    for (size_t i = 0; i < cpus.size(); ++i) {
        // Equal: fall through to the return of i; not equal: skip it to the next compare.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(cpus[i]), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(i)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(cpus.size())));
    return prog;
}

// Sets the group's program through one of its sockets; false when the kernel refuses it.
bool attach_steering(int fd, std::vector<sock_filter>& prog) {
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(prog.size());
    fprog.filter = prog.data();
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof(fprog)) == 0;
}

// The address to serve on, IPv4 or IPv6.
struct BindAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
};

BindAddr make_addr(const Options& opt) {
    BindAddr a;
    const uint16_t port = htons(static_cast<uint16_t>(opt.port));
    sockaddr_in four{};
    sockaddr_in6 six{};
    if (inet_pton(AF_INET, opt.bind.c_str(), &four.sin_addr) == 1) {
        four.sin_family = AF_INET;
        four.sin_port = port;
        memcpy(&a.ss, &four, sizeof(four));
        a.len = sizeof(four);
    } else if (inet_pton(AF_INET6, opt.bind.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
        six.sin6_port = port;
        memcpy(&a.ss, &six, sizeof(six));
        a.len = sizeof(six);
        a.family = AF_INET6;
    } else {
        fprintf(stderr, "epoll_echo: bad bind address %s\n", opt.bind.c_str());
        exit(2);
    }
    return a;
}

int open_bound(const BindAddr& sa, int type) {
    int fd = socket(sa.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) die("SO_REUSEPORT");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) die("bind");
    return fd;
}

class Worker {
  public:
    Worker(const BindAddr& sa, int wakeup_fd) {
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

    int listener_fd() const { return listener_.fd; }
    int udp_fd() const { return udp_.fd; }
    unsigned long long accepted() const { return accepted_; }
    unsigned long long datagrams() const { return datagrams_; }

    // cpu >= 0 pins the calling thread there first, before its buffers are first touched.
    void run(int cpu) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            int err = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
            if (err != 0) {
                errno = err;
                die("pthread_setaffinity_np");
            }
        }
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
            ++accepted_;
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
            sockaddr_in6 from[kUdpBatch];  // room for a source of either family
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
            datagrams_ += static_cast<unsigned>(n);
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
    unsigned long long accepted_ = 0;
    unsigned long long datagrams_ = 0;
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
        } else if (a == "--no-steer") {
            opt.steer = false;
        } else {
            fprintf(stderr,
                    "usage: epoll_echo [--port PORT] [--bind ADDR] [--threads N] [--no-steer]\n");
            exit(2);
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    BindAddr sa = make_addr(opt);

    // Only this thread takes the stop signals; the workers inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0) die("eventfd");

    // With steering, thread i runs on cpus[i]; without, the threads go where the scheduler
    // puts them.
    std::vector<int> cpus = usable_cpus();
    int nthreads = opt.threads > 0 ? opt.threads : static_cast<int>(cpus.size());
    if (opt.steer && nthreads > static_cast<int>(cpus.size())) {
        fprintf(stderr, "epoll_echo: --threads %d: only %zu CPUs to pin to; using %zu\n", nthreads,
                cpus.size(), cpus.size());
        nthreads = static_cast<int>(cpus.size());
    }
    cpus.resize(opt.steer ? static_cast<size_t>(nthreads) : 0);

    // All sockets are bound before any thread runs, so a client that can connect once finds
    // every thread ready. Worker i binds (UDP) and listens (TCP) i-th, which makes its sockets
    // the i-th of their SO_REUSEPORT groups: the index the steering program returns for cpus[i].
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < nthreads; ++i) workers.push_back(std::make_unique<Worker>(sa, wakeup));
    std::string how = "not pinned; connections and datagrams spread by the kernel's hash";
    if (opt.steer && nthreads == 1) {
        how = "pinned to CPU " + cpu_list(cpus) + "; one thread, nothing to steer";
    } else if (opt.steer) {
        std::vector<sock_filter> prog = steering_program(cpus);
        if (attach_steering(workers[0]->listener_fd(), prog) &&
            attach_steering(workers[0]->udp_fd(), prog)) {
            how = "pinned to CPUs " + cpu_list(cpus) +
                  "; each connection and datagram goes to the thread of the CPU that received "
                  "it (" +
                  (prog.size() == 2 ? "CPU = socket index" : "CPUs looked up in order") +
                  "), by the kernel's hash when that CPU is none of these";
        } else {
            how = "pinned to CPUs " + cpu_list(cpus) + "; SO_ATTACH_REUSEPORT_CBPF refused (" +
                  strerror(errno) + "): spread by the kernel's hash";
        }
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
        int cpu = opt.steer ? cpus[i] : -1;
        threads.emplace_back([&w = workers[i], cpu] { w->run(cpu); });
    }
    fprintf(stderr, "epoll_echo: %d threads on %s:%d, %s\n", nthreads, opt.bind.c_str(), opt.port,
            how.c_str());

    int sig = 0;
    sigwait(&stop_signals, &sig);
    uint64_t one = 1;
    if (write(wakeup, &one, sizeof(one)) != sizeof(one)) die("eventfd write");
    for (auto& t : threads) t.join();
    // What each thread served shows whether the steering spread the load as it should.
    std::string served;
    for (size_t i = 0; i < workers.size(); ++i) {
        served += " " + (opt.steer ? "cpu" + std::to_string(cpus[i]) : "t" + std::to_string(i)) +
                  "=" + std::to_string(workers[i]->accepted()) + "/" +
                  std::to_string(workers[i]->datagrams());
    }
    fprintf(stderr, "epoll_echo: connections/datagrams per thread:%s\n", served.c_str());
    close(wakeup);
    return 0;
}
