#!/usr/bin/env python3
"""Opens many keep-alive connections to a server on loopback, makes one request on each, and keeps them
open while the caller measures the server: prints "ready" when all are idle, then waits for a line on
standard input (or its end) before closing them.

usage: idle_connections.py PORT COUNT [PATH] [--tls | --h2]

--tls speaks HTTP/1.1 over TLS (ALPN http/1.1), --h2 HTTP/2 over TLS (ALPN h2, one stream); the
certificate isn't checked. Handshakes run a few at a time, well under a server's bound on handshakes in
progress, so that none of them waits long enough to be cut off.
"""
import selectors
import socket
import ssl
import sys

# Connections being set up at once: enough to keep the handshakes going, few enough that none waits.
IN_FLIGHT = 32
# Seconds without any progress before the run gives up.
STALL_SECONDS = 10


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    port = int(args[0])
    count = int(args[1])
    path = args[2] if len(args) > 2 else "/health"
    mode = "h2" if "--h2" in flags else "tls" if "--tls" in flags else "plain"
    context = None
    if mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"] if mode == "h2" else ["http/1.1"])
    selector = selectors.DefaultSelector()
    done = []
    opened = 0
    while opened < count or selector.get_map():
        while opened < count and len(selector.get_map()) < IN_FLIGHT:
            Client(selector, port, path, mode, context)
            opened += 1
        events = selector.select(timeout=STALL_SECONDS)
        if not events:
            print(f"no progress on {len(selector.get_map())} connections", file=sys.stderr)
            sys.exit(1)
        for key, _ in events:
            client = key.data
            if client.step():
                selector.unregister(client.sock)
                done.append(client)
    print("ready", flush=True)
    sys.stdin.readline()
    for client in done:
        client.sock.close()


class Client:
    """One connection: TLS handshake (unless plain), the request, and its answer's head (HTTP/1.1) or the
    end of its stream (HTTP/2)."""

    def __init__(self, selector, port, path, mode, context):
        self.mode = mode
        self.path = path
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setblocking(False)
        if context is not None:
            self.sock = context.wrap_socket(raw, do_handshake_on_connect=False)
            self.state = "handshake"
        else:
            self.sock = raw
            self.state = "request"
        self.got = b""
        self.h2 = None
        self.selector = selector
        selector.register(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self)
        self.watching = selectors.EVENT_READ | selectors.EVENT_WRITE

    def watch(self, events):
        if events != self.watching:
            self.selector.modify(self.sock, events, self)
            self.watching = events

    def step(self):
        """Goes as far as it can; true when the connection is idle with its answer in."""
        try:
            if self.state == "handshake":
                self.sock.do_handshake()
                if self.mode == "h2" and self.sock.selected_alpn_protocol() != "h2":
                    print("the server didn't choose h2", file=sys.stderr)
                    sys.exit(1)
                self.state = "request"
            if self.state == "request":
                self.sock.sendall(self.request())
                self.state = "answer"
                self.watch(selectors.EVENT_READ)
            while self.state == "answer":
                data = self.sock.recv(65536)
                if not data:
                    print("a connection closed early", file=sys.stderr)
                    sys.exit(1)
                if self.answered(data):
                    return True
        except ssl.SSLWantReadError:
            self.watch(selectors.EVENT_READ)
        except ssl.SSLWantWriteError:
            self.watch(selectors.EVENT_WRITE)
        except BlockingIOError:
            pass
        return False

    def request(self):
        if self.mode != "h2":
            return f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        import h2.config
        import h2.connection

        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.h2.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"),
                                 (":path", self.path)], end_stream=True)
        return self.h2.data_to_send()

    def answered(self, data):
        if self.h2 is None:
            self.got += data
            return b"\r\n\r\n" in self.got
        import h2.events

        ended = any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                    for e in self.h2.receive_data(data))
        # The library acknowledges the server's SETTINGS and grants window; send it while we can.
        pending = self.h2.data_to_send()
        if pending:
            self.sock.setblocking(True)
            self.sock.sendall(pending)
            self.sock.setblocking(False)
        return ended


if __name__ == "__main__":
    main()
