#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A TCP and UDP echo host on TALVORN: every byte that arrives goes back to its
sender. Serves until its standard input ends (Enter, Ctrl-D) or Ctrl-C.

    TALVORN_LIBRARY=build/posix/libtalvorn.so python3 bindings/python/examples/echo.py --port 7000
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import talvorn  # noqa: E402


def on_data(sock_type, data, peer, handle, sock_param, user):
    # On a worker thread; the library copies what is sent.
    if sock_type == talvorn.SOCKTYPE_TCP:
        talvorn.send_tcp_data(handle, data)
    else:
        talvorn.send_udp_data6(handle, peer, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1",
                        help="IPv4 or IPv6 address to serve on (127.0.0.1; :: serves both)")
    parser.add_argument("--port", type=int, default=7000, help="TCP and UDP port (7000)")
    args = parser.parse_args()

    talvorn.initialize()
    talvorn.start_net_service()
    # The callbacks and opens of either family: peers come as (host, port) of their own kind.
    talvorn.set_recv_data_callback6(on_data)
    listener = talvorn.open_tcp_listen6(args.bind, args.port)
    endpoint = talvorn.open_udp_listen6(args.bind, args.port)
    print("echo: TALVORN %d.%d.%d serving TCP and UDP on %s" %
          (talvorn.version() + (talvorn.format_addr((args.bind, args.port), with_port=True),)),
          flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    talvorn.close_udp_listen(endpoint)
    talvorn.close_tcp_listen(listener)
    talvorn.stop_net_service()
    talvorn.uninitialize()
    return 0


if __name__ == "__main__":
    sys.exit(main())
