// SPDX-License-Identifier: MIT
/* Echo server on libuv: TCP and UDP on one port, one event loop by default.
 *
 * Each loop reads into one 64 KiB buffer of its own and answers at once with uv_try_write, so an
 * idle or keeping-up connection owns nothing but its handle; only bytes the peer's window did
 * not take are copied into a queued write, and reading pauses until that write completes.
 * Datagrams come in through recvmmsg batches (UV_UDP_RECVMMSG) and go back with
 * uv_udp_try_send.
 *
 *   uv_echo [--port PORT] [--bind ADDR] [--threads N]
 *
 * With --threads N, N loops run, each on its own thread with its own SO_REUSEPORT listener and
 * UDP socket. Stops on SIGINT or SIGTERM. */

#include <uv.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define READ_SIZE (64 * 1024)
/* libuv splits a receive buffer into 64 KiB slots, one per datagram of a recvmmsg batch. */
#define DGRAM_SLOT (64 * 1024)
#define DGRAM_BATCH 16

typedef struct {
    uv_loop_t loop;
    uv_tcp_t listener;
    uv_udp_t udp;
    uv_async_t stop;
    pthread_t thread;
    char read_buf[READ_SIZE];
    char dgram_buf[DGRAM_SLOT * DGRAM_BATCH];
} server_t;

typedef struct {
    uv_write_t req;
    uv_buf_t buf;
    char data[];
} pending_write_t;

/* Handles the loop must free when it closes them carry this in their data field. */
static char owned_marker;

static void fail(const char* what, int err) {
    fprintf(stderr, "uv_echo: %s: %s\n", what, err < 0 ? uv_strerror(err) : strerror(errno));
    exit(1);
}

static void free_on_close(uv_handle_t* h) { free(h); }

static void close_conn(uv_stream_t* s) {
    if (!uv_is_closing((uv_handle_t*)s)) uv_close((uv_handle_t*)s, free_on_close);
}

static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
    server_t* srv = h->loop->data;
    (void)suggested;
    *buf = uv_buf_init(srv->read_buf, READ_SIZE);
}

static void on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf);

static void on_write_done(uv_write_t* req, int status) {
    uv_stream_t* s = req->handle;
    free(req);
    if (status < 0) {
        close_conn(s);
    } else if (!uv_is_closing((uv_handle_t*)s)) {
        uv_read_start(s, on_alloc, on_read);
    }
}

static void on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
    if (nread < 0) {
        close_conn(s);
        return;
    }
    if (nread == 0) return;

    uv_buf_t out = uv_buf_init(buf->base, (unsigned)nread);
    int done = uv_try_write(s, &out, 1);
    if (done == nread) return;
    if (done < 0 && done != UV_EAGAIN) {
        close_conn(s);
        return;
    }
    if (done < 0) done = 0;

    /* The shared read buffer is reused by the next read: keep the rest in a write of its own. */
    size_t rest = (size_t)nread - (size_t)done;
    pending_write_t* w = malloc(sizeof(*w) + rest);
    if (!w) fail("malloc", 0);
    memcpy(w->data, buf->base + done, rest);
    w->buf = uv_buf_init(w->data, (unsigned)rest);
    uv_read_stop(s);
    int err = uv_write(&w->req, s, &w->buf, 1, on_write_done);
    if (err < 0) {
        free(w);
        close_conn(s);
    }
}

static void on_connection(uv_stream_t* listener, int status) {
    if (status < 0) return;
    uv_tcp_t* c = malloc(sizeof(*c));
    if (!c) fail("malloc", 0);
    uv_tcp_init(listener->loop, c);
    c->data = &owned_marker;
    if (uv_accept(listener, (uv_stream_t*)c) != 0) {
        uv_close((uv_handle_t*)c, free_on_close);
        return;
    }
    uv_tcp_nodelay(c, 1);
    uv_read_start((uv_stream_t*)c, on_alloc, on_read);
}

static void on_dgram_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
    server_t* srv = h->loop->data;
    (void)suggested;
    *buf = uv_buf_init(srv->dgram_buf, sizeof(srv->dgram_buf));
}

static void on_dgram(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const struct sockaddr* from,
                     unsigned flags) {
    /* A zero-length call without a sender ends a batch (or reports nothing to read); the buffer
     * belongs to the loop, so there is nothing to free. */
    (void)flags;
    if (nread <= 0 || from == NULL) return;
    uv_buf_t out = uv_buf_init(buf->base, (unsigned)nread);
    /* A datagram the socket cannot take right now is dropped, as UDP allows. */
    (void)uv_udp_try_send(h, &out, 1, from);
}

static void close_any(uv_handle_t* h, void* arg) {
    (void)arg;
    if (!uv_is_closing(h)) uv_close(h, h->data == &owned_marker ? free_on_close : NULL);
}

static void on_stop(uv_async_t* a) { uv_walk(a->loop, close_any, NULL); }

static int open_bound(const struct sockaddr_storage* sa, int type) {
    socklen_t len =
        sa->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    int fd = socket(sa->ss_family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0) fail("socket", 0);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) fail("SO_REUSEPORT", 0);
    if (bind(fd, (const struct sockaddr*)sa, len) != 0) fail("bind", 0);
    return fd;
}

static void server_init(server_t* srv, const struct sockaddr_storage* sa) {
    int err;
    uv_loop_init(&srv->loop);
    srv->loop.data = srv;

    uv_tcp_init(&srv->loop, &srv->listener);
    srv->listener.data = NULL;
    if ((err = uv_tcp_open(&srv->listener, open_bound(sa, SOCK_STREAM))) != 0) fail("tcp", err);
    if ((err = uv_listen((uv_stream_t*)&srv->listener, SOMAXCONN, on_connection)) != 0)
        fail("listen", err);

    uv_udp_init_ex(&srv->loop, &srv->udp, AF_UNSPEC | UV_UDP_RECVMMSG);
    srv->udp.data = NULL;
    if ((err = uv_udp_open(&srv->udp, open_bound(sa, SOCK_DGRAM))) != 0) fail("udp", err);
    if ((err = uv_udp_recv_start(&srv->udp, on_dgram_alloc, on_dgram)) != 0) fail("udp recv", err);

    uv_async_init(&srv->loop, &srv->stop, on_stop);
    srv->stop.data = NULL;
}

static void* server_run(void* arg) {
    server_t* srv = arg;
    uv_run(&srv->loop, UV_RUN_DEFAULT);
    uv_loop_close(&srv->loop);
    return NULL;
}

static void usage(void) {
    fprintf(stderr, "usage: uv_echo [--port PORT] [--bind ADDR] [--threads N]\n");
    exit(2);
}

int main(int argc, char** argv) {
    int port = 7000, threads = 1;
    const char* bind_addr = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) usage();
        if (strcmp(argv[i], "--port") == 0) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--bind") == 0) {
            bind_addr = argv[++i];
        } else if (strcmp(argv[i], "--threads") == 0) {
            threads = atoi(argv[++i]);
        } else {
            usage();
        }
    }
    if (threads <= 0) threads = 1;

    struct sockaddr_storage sa; /* IPv4 or IPv6 */
    memset(&sa, 0, sizeof(sa));
    if (uv_ip4_addr(bind_addr, port, (struct sockaddr_in*)&sa) != 0 &&
        uv_ip6_addr(bind_addr, port, (struct sockaddr_in6*)&sa) != 0) {
        fprintf(stderr, "uv_echo: bad bind address %s\n", bind_addr);
        return 2;
    }

    /* Only this thread takes the stop signals; the loop threads inherit the mask. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
    signal(SIGPIPE, SIG_IGN);

    server_t** servers = calloc((size_t)threads, sizeof(*servers));
    for (int i = 0; i < threads; ++i) {
        servers[i] = malloc(sizeof(server_t));
        if (!servers[i]) fail("malloc", 0);
        server_init(servers[i], &sa);
    }
    for (int i = 0; i < threads; ++i)
        pthread_create(&servers[i]->thread, NULL, server_run, servers[i]);
    fprintf(stderr, "uv_echo: %d loop(s) on %s:%d\n", threads, bind_addr, port);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (int i = 0; i < threads; ++i) uv_async_send(&servers[i]->stop);
    for (int i = 0; i < threads; ++i) {
        pthread_join(servers[i]->thread, NULL);
        free(servers[i]);
    }
    free(servers);
    return 0;
}
