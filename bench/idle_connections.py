#!/usr/bin/env python3
"""Opens many keep-alive connections to a server on loopback, makes one request on each, and keeps them
open while the caller measures the server: prints "ready" when all are idle, then waits for a line on
standard input (or its end) before closing them.

usage: idle_connections.py PORT COUNT [PATH]
"""
import selectors
import socket
import sys


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/health"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    sockets = []
    pending = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        s.send(request)
        sockets.append(s)
        pending[s.fileno()] = b""
        selector.register(s, selectors.EVENT_READ)
        # Keep the backlog short: collect answers as they come.
        for key, _ in selector.select(timeout=0):
            collect(key.fileobj, pending, selector)
    while pending:
        events = selector.select(timeout=10)
        if not events:
            print(f"no answer on {len(pending)} connections", file=sys.stderr)
            sys.exit(1)
        for key, _ in events:
            collect(key.fileobj, pending, selector)
    print("ready", flush=True)
    sys.stdin.readline()
    for s in sockets:
        s.close()


def collect(s, pending, selector):
    data = s.recv(65536)
    if not data:
        print("a connection closed early", file=sys.stderr)
        sys.exit(1)
    got = pending.get(s.fileno(), b"") + data
    if b"\r\n\r\n" in got:
        del pending[s.fileno()]
        selector.unregister(s)
    else:
        pending[s.fileno()] = got


if __name__ == "__main__":
    main()
