// SPDX-License-Identifier: MIT
// Load client for the echo benchmarks: drives any echo server on a loopback port with one of
// six scenarios and prints one result line.
//
//   loadclient pingpong --port P [--conns 64] [--size 64]
//   loadclient stream   --port P [--conns 1] [--size 65536]
//   loadclient connrate --port P [--inflight 64] [--size 16]
//   loadclient udp      --port P [--flows 16] [--size 64] [--resend-ms 50]
//   loadclient idle     --port P --server-pid PID [--conns 10000]
//   loadclient churn    --port P [--inflight 64] [--size 204800] [--max-msgs 8]
//                       [--server-pid PID] [--settle 15]
//   common: [--host 127.0.0.1 | ::1] [--threads T] [--warmup 1] [--duration 3]
//
// churn keeps K connections in flight, each exchanging 1 to M messages of 1 to --size bytes
// (random, every echoed byte compared), then ending in one of three ways, drawn at random: a
// graceful close (half-close, wait for the server's close), a close right after sending the
// last message (its echo unread), or a reset part-way through the last message. With
// --server-pid it also reports the server's descriptors and resident size before the load and
// after it, once the descriptors are back where they were or --settle seconds have passed.
//
// Every rate is counted only over the measuring window that follows the warm-up, and only for
// exchanges whose echo came back complete and unaltered. The result line is "key=value" pairs:
//
//   scenario=pingpong conns=64 size=64 threads=13 value=123456.7 unit=round-trips/s
//       p50_us=41.2 p99_us=68.1 mean_us=40.4 samples=370370 client_cpu=15.6 client_cpus=13
//       client_thread_max=17.0
//
// Ping-pong and UDP time every round trip that ends in the window (steady clock, from the
// first byte sent to the last byte of the echo; a resent datagram from its resend) and give its
// percentiles in microseconds. Every scenario but idle gives the client's own CPU use in the
// window: client_cpu is the process's user+sys time over wall time as a percentage of the
// client_cpus CPUs it may run on, client_thread_max the busiest worker thread as a percentage
// of one CPU. Near 100, the client rather than the server may set the figure.
//
// The connection and flow scenarios run one thread per CPU the client may use (or --threads),
// never more than there are connections or flows.
//
// Loopback only: any address but 127.0.0.0/8 and ::1 is refused. Over ::1 connrate and churn
// connect from ::1 alone (IPv4 spreads their sources over 127.0.0.2 onwards). A watchdog ends the
// process if a server stops answering, so a run is bounded in time whatever the server does.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string scenario;
    std::string host = "127.0.0.1";
    int port = 0;
    int conns = -1;
    int size = -1;
    int threads = 0;
    int inflight = 64;
    int flows = 16;
    int resend_ms = 50;
    double warmup = 1.0;
    double duration = 3.0;
    double settle = 15.0;
    int max_msgs = 8;
    long server_pid = 0;
};

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("loadclient: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

[[noreturn]] void fail_errno(const char* what) { fail("%s: %s", what, strerror(errno)); }

int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Client threads for a scenario with `items` independent connections or flows: one per CPU the
// client may run on, so that a client given CPUs of its own (run.py's --cores) can use all of
// them, and never more threads than items.
int client_threads(const Options& opt, int items) {
    int t = opt.threads > 0 ? opt.threads : usable_cpus();
    return std::max(1, std::min(t, items));
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One counter per thread on its own cache line, written only by its thread.
struct alignas(64) Counter {
    std::atomic<uint64_t> value{0};
    void add(uint64_t n) {
        value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

uint64_t total(const std::vector<Counter>& counters) {
    uint64_t sum = 0;
    for (auto& c : counters) sum += c.value.load(std::memory_order_relaxed);
    return sum;
}

void sleep_for(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Round-trip times in nanoseconds: 64 buckets per power of two, so a bucket is at most 1/64 of
// its value wide (a percentile is off by under 0.8% at its midpoint), up to 2^37 ns (137 s).
// A fixed 16 KiB per thread however long the run; each thread fills its own and the main
// thread merges them after the join.
class Histogram {
  public:
    void add(Clock::duration d) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        uint64_t v = std::min<uint64_t>(ns > 0 ? static_cast<uint64_t>(ns) : 0, kMax);
        ++counts_[index(v)];
        ++n_;
        sum_ns_ += v;
    }

    void merge(const Histogram& o) {
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        n_ += o.n_;
        sum_ns_ += o.sum_ns_;
    }

    // The q-quantile (0 < q <= 1) in microseconds: the midpoint of the bucket that holds the
    // sample of rank ceil(q * n); 0 when nothing was recorded.
    double quantile_us(double q) const {
        if (n_ == 0) return 0;
        uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * n_)));
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                int e = exponent(i);
                uint64_t lower = (i - (static_cast<uint64_t>(e) << kSubBits)) << e;
                return (lower + ((uint64_t{1} << e) - 1) / 2.0) / 1000.0;
            }
        }
        return kMax / 1000.0;
    }

    double mean_us() const { return n_ ? sum_ns_ / 1000.0 / n_ : 0; }
    uint64_t count() const { return n_; }

  private:
    static constexpr int kSubBits = 6;
    static constexpr int kMaxShift = 30;
    static constexpr uint64_t kMax = (uint64_t{1} << (kMaxShift + kSubBits + 1)) - 1;

    // Values below 128 have a bucket each; above, the top seven bits pick the bucket.
    static size_t index(uint64_t v) {
        int msb = 63 - __builtin_clzll(v | 1);
        int e = msb > kSubBits ? msb - kSubBits : 0;
        return (static_cast<size_t>(e) << kSubBits) + static_cast<size_t>(v >> e);
    }
    static int exponent(size_t i) {
        return i < 2 * (size_t{1} << kSubBits) ? 0 : static_cast<int>(i >> kSubBits) - 1;
    }

    std::array<uint64_t, (kMaxShift + 2) << kSubBits> counts_{};
    uint64_t n_ = 0;
    double sum_ns_ = 0;
};

double cpu_seconds(const timeval& user, const timeval& sys) {
    return static_cast<double>(user.tv_sec + sys.tv_sec) +
           static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_seconds(ru.ru_utime, ru.ru_stime);
}

double thread_cpu_seconds(std::thread& th) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(th.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one measuring window gives: the rate, and how busy the client itself was meanwhile,
// so that a figure limited by the client rather than the server shows as such.
struct Window {
    double rate = 0;
    double cpu_pct = 0;         // the process's user+sys time over wall time, % of its CPUs
    double thread_max_pct = 0;  // the busiest worker thread, % of one CPU
    int cpus = 1;

    std::string fields() const;
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

std::string Window::fields() const {
    return fmt("client_cpu=%.1f client_cpus=%d client_thread_max=%.1f", cpu_pct, cpus,
               thread_max_pct);
}

std::string latency_fields(const Histogram& h) {
    return fmt("p50_us=%.1f p99_us=%.1f mean_us=%.1f samples=%llu", h.quantile_us(0.50),
               h.quantile_us(0.99), h.mean_us(), static_cast<unsigned long long>(h.count()));
}

// Lets the load run through the warm-up, then counts what the threads complete in the window
// and how much CPU the client spent on it. `recording`, when given, is true exactly during the
// window, for the threads to time their round trips then and only then.
Window measure_window(const Options& opt, const std::function<uint64_t()>& count,
                      std::vector<std::thread>& threads, std::atomic<bool>* recording = nullptr) {
    sleep_for(opt.warmup);
    std::vector<double> thread_before;
    for (auto& th : threads) thread_before.push_back(thread_cpu_seconds(th));
    const double cpu_before = process_cpu_seconds();
    const uint64_t before = count();
    const auto t0 = Clock::now();
    if (recording) recording->store(true, std::memory_order_relaxed);
    sleep_for(opt.duration);
    if (recording) recording->store(false, std::memory_order_relaxed);
    const uint64_t after = count();
    const double wall = seconds_since(t0);
    const double cpu = process_cpu_seconds() - cpu_before;

    Window w;
    w.rate = static_cast<double>(after - before) / wall;
    w.cpus = usable_cpus();
    w.cpu_pct = 100.0 * cpu / wall / w.cpus;
    for (size_t i = 0; i < threads.size(); ++i) {
        double busy = 100.0 * (thread_cpu_seconds(threads[i]) - thread_before[i]) / wall;
        w.thread_max_pct = std::max(w.thread_max_pct, busy);
    }
    return w;
}

Window measure_rate(const Options& opt, const std::vector<Counter>& counters,
                    std::vector<std::thread>& threads, std::atomic<bool>* recording = nullptr) {
    return measure_window(
        opt, [&] { return total(counters); }, threads, recording);
}

// The server's address, of either family: any of 127.0.0.0/8, or ::1.
struct Target {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

Target server_addr(const Options& opt) {
    Target t;
    const uint16_t port = htons(static_cast<uint16_t>(opt.port));
    sockaddr_in four{};
    sockaddr_in6 six{};
    if (inet_pton(AF_INET, opt.host.c_str(), &four.sin_addr) == 1) {
        if ((ntohl(four.sin_addr.s_addr) >> 24) != 127)
            fail("only loopback (127.0.0.0/8 or ::1) is allowed");
        four.sin_family = AF_INET;
        four.sin_port = port;
        memcpy(&t.ss, &four, sizeof(four));
        t.len = sizeof(four);
        t.family = AF_INET;
    } else if (inet_pton(AF_INET6, opt.host.c_str(), &six.sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&six.sin6_addr))
            fail("only loopback (127.0.0.0/8 or ::1) is allowed");
        six.sin6_family = AF_INET6;
        six.sin6_port = port;
        memcpy(&t.ss, &six, sizeof(six));
        t.len = sizeof(six);
        t.family = AF_INET6;
    } else {
        fail("bad host %s", opt.host.c_str());
    }
    return t;
}

// Binds a connection's source address to one of 127.0.0.2 onwards (IPv4 only: IPv6 has the one
// loopback address ::1, whose ports are then searched as the kernel does).
void bind_source(int fd, const Target& sa, uint32_t source) {
    if (sa.family != AF_INET) return;
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(source);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof(src)) != 0) fail_errno("bind");
}

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_errno("fcntl");
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A blocking TCP connection with Nagle off, as every scenario but connrate uses.
int connect_tcp(const Target& sa) {
    int fd = socket(sa.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    set_timeouts(fd, 5);
    if (connect(fd, sa.addr(), sa.len) != 0) fail_errno("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

void send_all(int fd, const char* p, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_errno("send");
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void recv_all(int fd, char* p, size_t len) {
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) fail("server closed a connection");
        if (n < 0) fail_errno("recv");
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Message bodies: a sequence number the echo must carry back, then a fixed pattern.
std::vector<char> pattern(size_t len) {
    std::vector<char> p(len);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
}

void stamp(char* msg, size_t len, uint64_t seq) { memcpy(msg, &seq, std::min(len, sizeof(seq))); }

void print_result(const std::string& fields) { printf("%s\n", fields.c_str()); }

// ---- pingpong: N connections, each sends its message and waits for the whole echo. ----

struct PingConn {
    int fd = -1;
    uint64_t seq = 0;
    size_t got = 0;             // echo bytes received of the current message
    size_t sent = 0;            // bytes of the current message written
    Clock::time_point sent_at;  // when the current message began to go out
};

int run_pingpong(const Options& opt) {
    const int conns = opt.conns > 0 ? opt.conns : 64;
    const size_t size = opt.size > 0 ? static_cast<size_t>(opt.size) : 64;
    if (size < sizeof(uint64_t)) fail("--size must be at least 8");
    const int nthreads = client_threads(opt, conns);
    const Target sa = server_addr(opt);
    const std::vector<char> body = pattern(size);

    std::vector<Counter> done(static_cast<size_t>(nthreads));
    std::vector<Histogram> latency(static_cast<size_t>(nthreads));
    std::atomic<bool> stop{false}, recording{false};
    std::atomic<int> ready{0};

    auto worker = [&](int t) {
        std::vector<PingConn> cs;
        for (int i = t; i < conns; i += nthreads) cs.emplace_back().fd = connect_tcp(sa);
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) fail_errno("epoll_create1");
        std::vector<char> out(body), in(size);
        Histogram& hist = latency[static_cast<size_t>(t)];

        auto arm = [&](PingConn& c, uint32_t events) {
            epoll_event ev{};
            ev.events = events;
            ev.data.ptr = &c;
            if (epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev) != 0) fail_errno("epoll_ctl");
        };
        // Writes the rest of the current message; asks for EPOLLOUT only when it does not fit.
        auto push = [&](PingConn& c) {
            stamp(out.data(), size, c.seq);
            while (c.sent < size) {
                ssize_t n = send(c.fd, out.data() + c.sent, size - c.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return arm(c, EPOLLIN | EPOLLOUT);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    if (stop) return;
                    fail_errno("send");
                }
            }
        };

        for (auto& c : cs) {
            set_nonblocking(c.fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail_errno("epoll_ctl");
        }
        ready.fetch_add(1);
        while (ready.load() < nthreads) std::this_thread::yield();
        for (auto& c : cs) {
            c.sent_at = Clock::now();
            push(c);
        }

        std::vector<epoll_event> events(cs.size());
        while (!stop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
            for (int i = 0; i < n; ++i) {
                PingConn& c = *static_cast<PingConn*>(events[i].data.ptr);
                if (events[i].events & EPOLLOUT) {
                    push(c);
                    if (c.sent == size) arm(c, EPOLLIN);
                }
                if (!(events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
                ssize_t r = recv(c.fd, in.data() + c.got, size - c.got, 0);
                if (r <= 0) {
                    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (stop) break;
                    if (r == 0) fail("server closed a connection");
                    fail_errno("recv");
                }
                c.got += static_cast<size_t>(r);
                if (c.got < size) continue;
                stamp(out.data(), size, c.seq);
                if (memcmp(in.data(), out.data(), size) != 0) fail("echo differs from message");
                done[static_cast<size_t>(t)].add(1);
                // The clock read that ends this round trip starts the next one.
                const auto now = Clock::now();
                if (recording.load(std::memory_order_relaxed)) hist.add(now - c.sent_at);
                c.sent_at = now;
                c.got = c.sent = 0;
                ++c.seq;
                push(c);
            }
        }
        for (auto& c : cs) close(c.fd);
        close(ep);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) threads.emplace_back(worker, t);
    while (ready.load() < nthreads) sleep_for(0.001);
    const Window w = measure_rate(opt, done, threads, &recording);
    stop = true;
    for (auto& th : threads) th.join();
    for (size_t i = 1; i < latency.size(); ++i) latency[0].merge(latency[i]);
    print_result(
        fmt("scenario=pingpong conns=%d size=%zu threads=%d value=%.1f unit=round-trips/s ", conns,
            size, nthreads, w.rate) +
        latency_fields(latency[0]) + " " + w.fields());
    return w.rate > 0 ? 0 : 1;
}

// ---- stream: N connections, each with a writer and a reader running at once. ----

int run_stream(const Options& opt) {
    const size_t size = opt.size > 0 ? static_cast<size_t>(opt.size) : 64 * 1024;
    const int conns = opt.conns > 0 ? opt.conns : 1;
    const Target sa = server_addr(opt);
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) fds.push_back(connect_tcp(sa));

    // The byte at stream offset i is 'a' + i % 26; the reader checks every byte against it.
    constexpr size_t kPeriod = 26;
    const std::vector<char> source = pattern(size + kPeriod);

    std::vector<Counter> received(static_cast<size_t>(conns));
    std::atomic<bool> stop{false};
    std::atomic<bool> broken{false};

    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
        const int fd = fds[static_cast<size_t>(c)];
        threads.emplace_back([&, fd] {
            uint64_t offset = 0;
            while (!stop) {
                const char* p = source.data() + offset % kPeriod;
                ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
                if (n > 0) {
                    offset += static_cast<uint64_t>(n);
                } else if (!(n < 0 && errno == EINTR)) {
                    if (!stop) broken = true;
                    return;
                }
            }
        });
        threads.emplace_back([&, fd, c] {
            std::vector<char> buf(size);
            uint64_t offset = 0;
            while (!stop) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n > 0) {
                    const char* expect = source.data() + offset % kPeriod;
                    if (memcmp(buf.data(), expect, static_cast<size_t>(n)) != 0) {
                        broken = true;
                        return;
                    }
                    offset += static_cast<uint64_t>(n);
                    received[static_cast<size_t>(c)].add(static_cast<uint64_t>(n));
                } else if (!(n < 0 && errno == EINTR)) {
                    if (!stop) broken = true;
                    return;
                }
            }
        });
    }

    const Window w = measure_rate(opt, received, threads);
    const double rate = w.rate;
    stop = true;
    for (int fd : fds) shutdown(fd, SHUT_RDWR);  // wakes the threads out of their blocking calls
    for (auto& th : threads) th.join();
    for (int fd : fds) close(fd);
    if (broken) fail("stream broke: echo lost, altered or cut off");
    print_result(
        fmt("scenario=stream conns=%d size=%zu value=%.1f unit=MB/s ", conns, size, rate / 1e6) +
        w.fields());
    return rate > 0 ? 0 : 1;
}

// ---- connrate: connect, send, read the echo, close; K attempts in flight. ----

// connrate connects from 127.0.0.2 to 127.0.0.201.
constexpr uint32_t kSourceBase = 0x7f000002;
constexpr uint32_t kSources = 200;

struct Attempt {
    int fd = -1;
    bool connected = false;
    size_t got = 0;
};

int run_connrate(const Options& opt) {
    const int inflight = std::max(1, opt.inflight);
    const size_t size = opt.size > 0 ? static_cast<size_t>(opt.size) : 16;
    const int nthreads = client_threads(opt, inflight);
    const Target sa = server_addr(opt);
    const std::vector<char> body = pattern(size);

    std::vector<Counter> done(static_cast<size_t>(nthreads));
    std::vector<Counter> errors(static_cast<size_t>(nthreads));
    std::atomic<bool> stop{false};

    auto worker = [&](int t) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) fail_errno("epoll_create1");
        std::vector<Attempt> slots;
        for (int i = t; i < inflight; i += nthreads) slots.emplace_back();
        std::vector<char> in(size);

        auto send_body = [&](Attempt& a) {
            ssize_t n = send(a.fd, body.data(), size, MSG_NOSIGNAL);
            return n == static_cast<ssize_t>(size);
        };
        uint32_t next_source = static_cast<uint32_t>(t);
        auto start = [&](Attempt& a) {
            a = Attempt{};
            a.fd = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (a.fd < 0) fail_errno("socket");
            int one = 1;
            setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // Every closed connection leaves its port in TIME_WAIT on this side. From a single
            // source address the kernel's search for a free port soon costs more than the whole
            // exchange, whatever the server; spreading the sources over loopback keeps it short.
            // The port is still picked at connect time.
            bind_source(a.fd, sa, kSourceBase + next_source++ % kSources);
            int r = connect(a.fd, sa.addr(), sa.len);
            if (r != 0 && errno != EINPROGRESS) {
                if (errno == EADDRNOTAVAIL) fail("out of local ports: raise ip_local_port_range");
                fail_errno("connect");
            }
            // Both directions, edge-triggered: one registration serves the connect and the echo.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.ptr = &a;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev) != 0) fail_errno("epoll_ctl");
            if (r == 0) a.connected = send_body(a);
        };
        auto retry = [&](Attempt& a) {
            close(a.fd);
            errors[static_cast<size_t>(t)].add(1);
            start(a);
        };

        for (auto& a : slots) start(a);
        std::vector<epoll_event> events(slots.size());
        while (!stop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
            for (int i = 0; i < n; ++i) {
                Attempt& a = *static_cast<Attempt*>(events[i].data.ptr);
                uint32_t ev = events[i].events;
                if (ev & EPOLLERR) {
                    retry(a);
                    continue;
                }
                if (!a.connected) {
                    if (!(ev & EPOLLOUT)) continue;
                    if (!send_body(a)) {
                        retry(a);
                        continue;
                    }
                    a.connected = true;
                }
                if (!(ev & (EPOLLIN | EPOLLHUP))) continue;
                for (;;) {
                    ssize_t r = recv(a.fd, in.data() + a.got, size - a.got, 0);
                    if (r > 0) {
                        a.got += static_cast<size_t>(r);
                        if (a.got < size) continue;
                        if (memcmp(in.data(), body.data(), size) != 0)
                            fail("echo differs from message");
                        close(a.fd);
                        done[static_cast<size_t>(t)].add(1);
                        start(a);
                    } else if (r < 0 && errno == EINTR) {
                        continue;
                    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        // wait for the rest
                    } else {
                        retry(a);  // closed before the whole echo, or reset
                    }
                    break;
                }
            }
        }
        for (auto& a : slots) close(a.fd);
        close(ep);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) threads.emplace_back(worker, t);
    const Window w = measure_rate(opt, done, threads);
    stop = true;
    for (auto& th : threads) th.join();
    uint64_t errs = total(errors);
    uint64_t ok = total(done);
    print_result(fmt("scenario=connrate inflight=%d threads=%d value=%.1f unit=connections/s "
                     "errors=%llu ",
                     inflight, nthreads, w.rate, static_cast<unsigned long long>(errs)) +
                 w.fields());
    if (w.rate <= 0) return 1;
    if (errs * 100 > ok)
        fail("more than 1%% of the connections failed (%llu of %llu)",
             static_cast<unsigned long long>(errs), static_cast<unsigned long long>(ok + errs));
    return 0;
}

// ---- udp: F flows, each its own socket, one datagram in flight per flow. ----

struct Flow {
    int fd;
    uint64_t seq = 0;
    Clock::time_point sent_at;
};

int run_udp(const Options& opt) {
    const int flows = std::max(1, opt.flows);
    const size_t size = opt.size > 0 ? static_cast<size_t>(opt.size) : 64;
    if (size < sizeof(uint64_t)) fail("--size must be at least 8");
    const int nthreads = client_threads(opt, flows);
    const Target sa = server_addr(opt);
    const std::vector<char> body = pattern(size);
    const auto resend_after = std::chrono::milliseconds(std::max(1, opt.resend_ms));

    std::vector<Counter> done(static_cast<size_t>(nthreads));
    std::vector<Counter> resends(static_cast<size_t>(nthreads));
    std::vector<Histogram> latency(static_cast<size_t>(nthreads));
    std::atomic<bool> stop{false}, recording{false};

    auto worker = [&](int t) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) fail_errno("epoll_create1");
        std::vector<Flow> fs;
        for (int i = t; i < flows; i += nthreads) {
            int fd = socket(sa.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) fail_errno("socket");
            if (connect(fd, sa.addr(), sa.len) != 0) fail_errno("connect");
            fs.push_back({fd, 0, Clock::now()});
        }
        std::vector<char> out(body), in(size + 1);
        Histogram& hist = latency[static_cast<size_t>(t)];
        // A datagram that does not get through is not retried: its flow resends on timeout.
        auto emit = [&](Flow& f, Clock::time_point now) {
            stamp(out.data(), size, f.seq);
            f.sent_at = now;
            (void)send(f.fd, out.data(), size, 0);
        };
        for (auto& f : fs) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &f;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev) != 0) fail_errno("epoll_ctl");
            emit(f, Clock::now());
        }

        std::vector<epoll_event> events(fs.size());
        auto last_sweep = Clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
            if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
            for (int i = 0; i < n; ++i) {
                Flow& f = *static_cast<Flow*>(events[i].data.ptr);
                for (;;) {
                    ssize_t r = recv(f.fd, in.data(), in.size(), 0);
                    if (r < 0) break;  // drained, or an ICMP error: the timeout resends
                    stamp(out.data(), size, f.seq);
                    // Only the echo of the datagram in flight counts; a late one is ignored.
                    if (static_cast<size_t>(r) != size || memcmp(in.data(), out.data(), size) != 0)
                        continue;
                    done[static_cast<size_t>(t)].add(1);
                    // Timed from the last send of this number: a resent datagram's round trip
                    // starts at the resend.
                    const auto now = Clock::now();
                    if (recording.load(std::memory_order_relaxed)) hist.add(now - f.sent_at);
                    ++f.seq;
                    emit(f, now);
                }
            }
            auto now = Clock::now();
            if (now - last_sweep < std::chrono::milliseconds(5)) continue;
            last_sweep = now;
            for (auto& f : fs) {
                if (now - f.sent_at < resend_after) continue;
                ++f.seq;  // a new number, so that the lost one's echo cannot count
                resends[static_cast<size_t>(t)].add(1);
                emit(f, now);
            }
        }
        for (auto& f : fs) close(f.fd);
        close(ep);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) threads.emplace_back(worker, t);
    const Window w = measure_rate(opt, done, threads, &recording);
    stop = true;
    for (auto& th : threads) th.join();
    for (size_t i = 1; i < latency.size(); ++i) latency[0].merge(latency[i]);
    print_result(fmt("scenario=udp flows=%d size=%zu threads=%d value=%.1f unit=datagrams/s "
                     "resends=%llu ",
                     flows, size, nthreads, w.rate,
                     static_cast<unsigned long long>(total(resends))) +
                 latency_fields(latency[0]) + " " + w.fields());
    return w.rate > 0 ? 0 : 1;
}

// ---- idle: memory the server keeps per connection that is open and quiet. ----

long read_rss_kb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) fail("cannot read the status of process %ld", pid);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    fail("no VmRSS for process %ld", pid);
}

// The server may still be finishing the last connections: wait until its size holds still.
long settled_rss_kb(long pid, double max_wait) {
    auto t0 = Clock::now();
    long last = read_rss_kb(pid);
    while (seconds_since(t0) < max_wait) {
        sleep_for(0.2);
        long now = read_rss_kb(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

// Opens `n` connections and exchanges one message on each, so the server has really set every
// one of them up before it is measured.
void open_and_greet(const Target& sa, int n, size_t size, std::vector<int>& fds) {
    const std::vector<char> body = pattern(size);
    std::vector<char> in(size);
    size_t first = fds.size();
    for (int i = 0; i < n; ++i) fds.push_back(connect_tcp(sa));
    for (size_t i = first; i < fds.size(); ++i) send_all(fds[i], body.data(), size);
    for (size_t i = first; i < fds.size(); ++i) {
        recv_all(fds[i], in.data(), size);
        if (memcmp(in.data(), body.data(), size) != 0) fail("echo differs from message");
    }
}

int run_idle(const Options& opt) {
    if (opt.server_pid <= 0) fail("idle needs --server-pid");
    const int conns = opt.conns > 0 ? opt.conns : 10000;
    const size_t size = opt.size > 0 ? static_cast<size_t>(opt.size) : 16;
    const Target sa = server_addr(opt);

    // A first batch, left open, lets the server grow whatever it grows once per thread (arenas,
    // stacks, tables) before the baseline is taken.
    std::vector<int> fds;
    open_and_greet(sa, 256, size, fds);
    long before = settled_rss_kb(opt.server_pid, 2.0);
    open_and_greet(sa, conns, size, fds);
    long after = settled_rss_kb(opt.server_pid, 3.0);
    for (int fd : fds) close(fd);

    double per_conn = static_cast<double>(after - before) * 1024.0 / conns;
    print_result(
        fmt("scenario=idle conns=%d value=%.1f unit=B/conn rss_before_kb=%ld "
            "rss_after_kb=%ld",
            conns, per_conn, before, after));
    return 0;
}

// ---- churn: connections that exchange a few large messages, then end in one of three ways. ----

// Open descriptors of a process, or -1 when they cannot be read.
int count_fds(long pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* ent = readdir(dir)) n += ent->d_name[0] != '.';
    closedir(dir);
    return n;
}

// The server's descriptor count once it has held still for half a second, or once it is back
// at `target` (when given), within max_wait.
int settled_fds(long pid, double max_wait, int target = -1) {
    auto t0 = Clock::now();
    int last = count_fds(pid), same = 0;
    while (seconds_since(t0) < max_wait && last != target) {
        sleep_for(0.1);
        int now = count_fds(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        if (target < 0 && same >= 5) break;
    }
    return last;
}

// xorshift64*: each churn slot draws its own sequence of sizes and endings.
struct Rng {
    uint64_t x;
    explicit Rng(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        return x * 0x2545F4914F6CDD1Dull;
    }
    size_t below(size_t n) { return static_cast<size_t>((next() >> 11) % n); }
};

enum class Ending { kGraceful, kCloseAfterSend, kReset };

struct ChurnStats {
    Counter done, echoed, errors, mismatches;
    Counter endings[3];
};

// One connection of the churn, nonblocking, waited on with poll; every echoed byte is compared
// with what was sent. Returns false when the exchange failed (counted by the caller).
class ChurnConn {
  public:
    ChurnConn(const std::vector<char>& noise, ChurnStats& stats, const std::atomic<bool>& stop)
        : noise_(noise), stats_(stats), stop_(stop), in_(64 * 1024) {}
    ~ChurnConn() { drop(); }

    bool open(const Target& sa, uint32_t source) {
        fd_ = socket(sa.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail_errno("socket");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // As in connrate: the client closes first and keeps TIME_WAIT, so the sources vary.
        bind_source(fd_, sa, source);
        if (connect(fd_, sa.addr(), sa.len) == 0) return true;
        if (errno != EINPROGRESS) return false;
        if (!wait(POLLOUT)) return false;
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0;
    }

    // Sends noise[offset, offset + len) and reads its echo: all of it, or (until_sent) what has
    // come back once the last byte is written; of those, only the first `send_len` are written.
    bool exchange(size_t offset, size_t len, size_t send_len, bool until_sent) {
        const char* out = noise_.data() + offset;
        size_t sent = 0, got = 0;
        while (until_sent ? sent < send_len : got < len) {
            if (stop_.load(std::memory_order_relaxed)) return true;
            if (!wait(POLLIN | (sent < send_len ? POLLOUT : 0))) return false;
            while (sent < send_len) {
                ssize_t n = send(fd_, out + sent, send_len - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                return false;
            }
            for (;;) {
                ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
                if (n > 0) {
                    if (got + static_cast<size_t>(n) > len ||
                        memcmp(in_.data(), out + got, static_cast<size_t>(n)) != 0) {
                        stats_.mismatches.add(1);
                        return false;
                    }
                    got += static_cast<size_t>(n);
                    stats_.echoed.add(static_cast<uint64_t>(n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                return false;  // the server closed or reset in the middle of an echo
            }
        }
        return true;
    }

    // Half-closes and waits for the server to close too, with no byte more.
    bool finish_gracefully() {
        shutdown(fd_, SHUT_WR);
        for (;;) {
            if (!wait(POLLIN)) return false;
            ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
            if (n == 0) break;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) stats_.mismatches.add(1);
            return false;
        }
        drop();
        return true;
    }

    void reset() {
        linger lg{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        drop();
    }

    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    bool wait(short events) {
        pollfd p{fd_, events, 0};
        for (;;) {
            int r = poll(&p, 1, 5000);
            if (r > 0) return true;
            if (r < 0 && errno == EINTR) continue;
            return false;  // five seconds without progress
        }
    }

    const std::vector<char>& noise_;
    ChurnStats& stats_;
    const std::atomic<bool>& stop_;
    std::vector<char> in_;
    int fd_ = -1;
};

int run_churn(const Options& opt) {
    const int inflight = std::max(1, opt.inflight);
    const size_t max_size = opt.size > 0 ? static_cast<size_t>(opt.size) : 200 * 1024;
    const int max_msgs = std::max(1, opt.max_msgs);
    const Target sa = server_addr(opt);
    constexpr size_t kSlack = 4096;
    std::vector<char> noise(max_size + kSlack);
    Rng fill(0xC4u);
    for (auto& c : noise) c = static_cast<char>(fill.next() >> 56);

    int fds_before = -1;
    long rss_before = 0;
    if (opt.server_pid > 0) {
        fds_before = settled_fds(opt.server_pid, 3.0);
        rss_before = read_rss_kb(opt.server_pid);
    }

    ChurnStats stats;
    std::atomic<bool> stop{false};
    auto slot = [&](int t) {
        Rng rng(static_cast<uint64_t>(t) + 1);
        uint32_t next_source = static_cast<uint32_t>(t);
        while (!stop.load(std::memory_order_relaxed)) {
            ChurnConn c(noise, stats, stop);
            if (!c.open(sa, kSourceBase + next_source++ % kSources)) {
                if (!stop) stats.errors.add(1);
                continue;
            }
            const int msgs = 1 + static_cast<int>(rng.below(static_cast<size_t>(max_msgs)));
            const auto ending = static_cast<Ending>(rng.below(3));
            bool ok = true;
            for (int m = 0; ok && m < msgs; ++m) {
                const size_t offset = rng.below(kSlack);
                const size_t len = 1 + rng.below(max_size);
                const bool last = m == msgs - 1;
                if (!last || ending == Ending::kGraceful) {
                    ok = c.exchange(offset, len, len, false);
                } else if (ending == Ending::kCloseAfterSend) {
                    ok = c.exchange(offset, len, len, true);
                } else {
                    ok = c.exchange(offset, len, 1 + rng.below(len), true);
                }
            }
            if (stop) break;
            if (ok && ending == Ending::kGraceful) ok = c.finish_gracefully();
            if (!ok) {
                stats.errors.add(1);
                c.reset();
                continue;
            }
            if (ending == Ending::kReset) c.reset();
            c.drop();
            stats.endings[static_cast<int>(ending)].add(1);
            stats.done.add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < inflight; ++t) threads.emplace_back(slot, t);
    const Window w = measure_window(
        opt, [&] { return stats.done.value.load(); }, threads);
    const double rate = w.rate;
    stop = true;
    for (auto& th : threads) th.join();

    int fds_after = -1;
    long rss_after = 0;
    if (opt.server_pid > 0) {
        fds_after = settled_fds(opt.server_pid, opt.settle, fds_before);
        rss_after = read_rss_kb(opt.server_pid);
    }
    const uint64_t ok = stats.done.value.load(), errs = stats.errors.value.load();
    print_result(
        fmt("scenario=churn inflight=%d max_size=%zu max_msgs=%d value=%.1f unit=connections/s "
            "errors=%llu mismatches=%llu graceful=%llu close_after_send=%llu reset=%llu "
            "echoed_bytes=%llu fds_before=%d fds_after=%d fds_left=%d rss_before_kb=%ld "
            "rss_after_kb=%ld",
            inflight, max_size, max_msgs, rate, static_cast<unsigned long long>(errs),
            static_cast<unsigned long long>(stats.mismatches.value.load()),
            static_cast<unsigned long long>(stats.endings[0].value.load()),
            static_cast<unsigned long long>(stats.endings[1].value.load()),
            static_cast<unsigned long long>(stats.endings[2].value.load()),
            static_cast<unsigned long long>(stats.echoed.value.load()), fds_before, fds_after,
            fds_before >= 0 && fds_after >= 0 ? fds_after - fds_before : 0, rss_before, rss_after) +
        " " + w.fields());
    if (rate <= 0) return 1;
    if (errs * 100 > ok)
        fail("more than 1%% of the connections failed (%llu of %llu)",
             static_cast<unsigned long long>(errs), static_cast<unsigned long long>(ok + errs));
    return 0;
}

// ---- command line ----

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: loadclient pingpong|stream|connrate|udp|idle|churn --port PORT\n"
            "       [--host ADDR] [--conns N] [--size BYTES] [--threads T] [--inflight K]\n"
            "       [--flows F] [--resend-ms MS] [--max-msgs M] [--warmup S] [--duration S]\n"
            "       [--server-pid PID] [--settle S]\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    if (argc < 2) usage();
    Options opt;
    opt.scenario = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--host") {
            opt.host = v;
        } else if (a == "--port") {
            opt.port = atoi(v);
        } else if (a == "--conns") {
            opt.conns = atoi(v);
        } else if (a == "--size") {
            opt.size = atoi(v);
        } else if (a == "--threads") {
            opt.threads = atoi(v);
        } else if (a == "--inflight") {
            opt.inflight = atoi(v);
        } else if (a == "--flows") {
            opt.flows = atoi(v);
        } else if (a == "--resend-ms") {
            opt.resend_ms = atoi(v);
        } else if (a == "--warmup") {
            opt.warmup = atof(v);
        } else if (a == "--duration") {
            opt.duration = atof(v);
        } else if (a == "--max-msgs") {
            opt.max_msgs = atoi(v);
        } else if (a == "--settle") {
            opt.settle = atof(v);
        } else if (a == "--server-pid") {
            opt.server_pid = atol(v);
        } else {
            usage();
        }
    }
    if (opt.port <= 0 || opt.port > 65535) usage();
    if (opt.duration <= 0 || opt.warmup < 0) usage();
    return opt;
}

void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    // However a server behaves, the run ends: the default action of SIGALRM ends the process.
    alarm(static_cast<unsigned>(opt.warmup + opt.duration + opt.settle) + 60);

    if (opt.scenario == "pingpong") return run_pingpong(opt);
    if (opt.scenario == "stream") return run_stream(opt);
    if (opt.scenario == "connrate") return run_connrate(opt);
    if (opt.scenario == "udp") return run_udp(opt);
    if (opt.scenario == "idle") return run_idle(opt);
    if (opt.scenario == "churn") return run_churn(opt);
    usage();
}
