// SPDX-License-Identifier: MIT
// Echo server on standalone asio: TCP and UDP on one port, one io_context per thread.
//
// On Linux every thread has its own acceptor and UDP socket on the port (SO_REUSEPORT), so a
// connection lives and dies on the thread the kernel gave it to. Windows has no such balancing:
// there one acceptor on the first context hands each new connection to the next context in turn,
// and one UDP socket serves the datagrams.
//
// A connection waits for readability (async_wait), then reads into its thread's 64 KiB buffer and
// writes the echo straight back without blocking, so an idle connection holds no buffer of its
// own. Bytes the peer's window does not take go out with async_write from a copy, and reading
// pauses until they are gone. `--style proactor` runs the textbook async_read_some / async_write
// chain with a 64 KiB buffer per connection instead. On Linux both styles move data equally fast
// over loopback and the reactor style keeps a fraction of the memory per idle connection, so it
// is the default there. On Windows a wait for readability is a zero-byte overlapped receive
// followed by two more calls, and the proactor style, one overlapped call per transfer, is the
// faster default.
//
//   asio_echo [--port PORT] [--bind ADDR] [--threads N] [--style reactor|proactor]
//
// Stops on SIGINT or SIGTERM.

#include <asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/socket.h>
#endif

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kReadSize = 64 * 1024;

struct Options {
    unsigned short port = 7000;
    std::string bind = "127.0.0.1";
    int threads = 0;
#if defined(_WIN32)
    bool proactor = true;
#else
    bool proactor = false;
#endif
};

int usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

#if defined(__linux__)
// asio names SO_REUSEADDR but not SO_REUSEPORT; this is the same kind of boolean option.
class ReusePort {
  public:
    template <typename Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return SO_REUSEPORT;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value_);
    }

  private:
    int value_ = 1;
};
constexpr bool kReusePort = true;
#else
constexpr bool kReusePort = false;
#endif

// The read buffer of one thread, shared by all its reactor-style connections: a handler runs to
// completion before the next one on the same thread starts.
struct ThreadBuffer {
    char data[kReadSize];
};

class ReactorSession : public std::enable_shared_from_this<ReactorSession> {
  public:
    ReactorSession(tcp::socket socket, ThreadBuffer& buf) : socket_(std::move(socket)), buf_(buf) {}

    void start() {
        asio::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        socket_.non_blocking(true, ec);
        if (!ec) on_readable();
    }

  private:
    void wait_readable() {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& ec) {
                               if (!ec) self->on_readable();
                           });
    }

    void on_readable() {
        for (;;) {
            asio::error_code ec;
            std::size_t n = socket_.read_some(asio::buffer(buf_.data), ec);
            if (ec == asio::error::would_block) return wait_readable();
            if (ec) return;  // end of stream or error: the last reference goes with this frame
            std::size_t sent = socket_.write_some(asio::buffer(buf_.data, n), ec);
            if (ec == asio::error::would_block) {
                sent = 0;
            } else if (ec) {
                return;
            }
            if (sent < n) return write_rest(n - sent, sent);
            // A short read means the stream is drained for now.
            if (n < kReadSize) return wait_readable();
        }
    }

    void write_rest(std::size_t len, std::size_t from) {
        pending_.assign(buf_.data + from, buf_.data + from + len);
        asio::async_write(socket_, asio::buffer(pending_),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (ec) return;
                              self->pending_.clear();
                              self->pending_.shrink_to_fit();
                              self->on_readable();
                          });
    }

    tcp::socket socket_;
    ThreadBuffer& buf_;
    std::vector<char> pending_;
};

class ProactorSession : public std::enable_shared_from_this<ProactorSession> {
  public:
    explicit ProactorSession(tcp::socket socket) : socket_(std::move(socket)) {}

    void start() {
        asio::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        read();
    }

  private:
    void read() {
        socket_.async_read_some(
            asio::buffer(data_),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                if (!ec) self->write(n);
            });
    }

    void write(std::size_t n) {
        asio::async_write(socket_, asio::buffer(data_, n),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (!ec) self->read();
                          });
    }

    tcp::socket socket_;
    char data_[kReadSize];
};

// One thread's share of the server: its io_context, read buffer and (on Linux) its sockets.
struct Worker {
    asio::io_context ctx{1};
    ThreadBuffer buf;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<udp::socket> udp_socket;
    udp::endpoint udp_from;
    char dgram[64 * 1024];
};

class Server {
  public:
    Server(const Options& opt) : opt_(opt) {
        for (int i = 0; i < opt.threads; ++i) workers_.push_back(std::make_unique<Worker>());
        tcp::endpoint tep(asio::ip::make_address(opt.bind), opt.port);  // IPv4 or IPv6
        udp::endpoint uep(tep.address(), opt.port);
        int sockets = kReusePort ? opt.threads : 1;
        for (int i = 0; i < sockets; ++i) {
            Worker& w = *workers_[i];
            w.acceptor = std::make_unique<tcp::acceptor>(w.ctx);
            w.acceptor->open(tep.protocol());
            w.acceptor->set_option(tcp::acceptor::reuse_address(true));
            w.udp_socket = std::make_unique<udp::socket>(w.ctx);
            w.udp_socket->open(uep.protocol());
#if defined(__linux__)
            w.acceptor->set_option(ReusePort());
            w.udp_socket->set_option(ReusePort());
#endif
            w.acceptor->bind(tep);
            w.acceptor->listen(asio::socket_base::max_listen_connections);
            w.udp_socket->bind(uep);
            w.udp_socket->non_blocking(true);
            accept(w);
            receive(w);
        }
    }

    void run() {
        asio::signal_set signals(workers_[0]->ctx, SIGINT, SIGTERM);
        signals.async_wait([this](const asio::error_code&, int) {
            for (auto& w : workers_) w->ctx.stop();
        });
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers_.size(); ++i) {
            threads.emplace_back([w = workers_[i].get()] {
                auto guard = asio::make_work_guard(w->ctx);
                w->ctx.run();
            });
        }
        std::fprintf(stderr, "asio_echo: %d threads (%s) on %s:%u\n", opt_.threads,
                     opt_.proactor ? "proactor" : "reactor", opt_.bind.c_str(), opt_.port);
        workers_[0]->ctx.run();
        for (auto& t : threads) t.join();
    }

  private:
    void accept(Worker& w) {
        // Where one acceptor serves every thread, each connection goes to the next context.
        Worker& target = kReusePort ? w : *workers_[next_++ % workers_.size()];
        w.acceptor->async_accept(
            target.ctx, [this, &w, &target](const asio::error_code& ec, tcp::socket socket) {
                // A session starts on the thread that owns its socket.
                if (!ec && opt_.proactor) {
                    auto s = std::make_shared<ProactorSession>(std::move(socket));
                    asio::dispatch(target.ctx, [s] { s->start(); });
                } else if (!ec) {
                    auto s = std::make_shared<ReactorSession>(std::move(socket), target.buf);
                    asio::dispatch(target.ctx, [s] { s->start(); });
                }
                accept(w);
            });
    }

    void receive(Worker& w) {
        w.udp_socket->async_receive_from(asio::buffer(w.dgram), w.udp_from,
                                         [this, &w](const asio::error_code& ec, std::size_t n) {
                                             if (!ec) {
                                                 // A datagram the socket cannot take right now is
                                                 // dropped, as UDP allows.
                                                 asio::error_code send_ec;
                                                 w.udp_socket->send_to(asio::buffer(w.dgram, n),
                                                                       w.udp_from, 0, send_ec);
                                             } else if (ec == asio::error::operation_aborted) {
                                                 return;
                                             }
                                             receive(w);
                                         });
    }

    Options opt_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_ = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: asio_echo [--port PORT] [--bind ADDR] [--threads N] "
                 "[--style reactor|proactor]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--port") {
            opt.port = static_cast<unsigned short>(std::atoi(v.c_str()));
        } else if (a == "--bind") {
            opt.bind = v;
        } else if (a == "--threads") {
            opt.threads = std::atoi(v.c_str());
        } else if (a == "--style" && (v == "reactor" || v == "proactor")) {
            opt.proactor = v == "proactor";
        } else {
            usage();
        }
    }
    if (opt.threads <= 0) opt.threads = usable_cpus();
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    try {
        Server server(opt);
        server.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "asio_echo: %s\n", e.what());
        return 1;
    }
    return 0;
}
