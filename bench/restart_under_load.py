#!/usr/bin/env python3
"""Restarts the server several times while clients keep sending requests, and counts what the clients saw.

Usage: bench/restart_under_load.py SERVER_BIN SITE_DIR [--passed-socket] [--restarts N] [--clients N]

Without --passed-socket each server binds PORT itself, as a plain `systemctl restart` of the service alone
does; with it, this script holds the listening socket the way systemd's socket unit does and passes it to
each server (descriptor 3, LISTEN_FDS=1, LISTEN_PID). Each restart is SIGTERM, waiting for the exit, then a
new server, which counts as up once it says READY=1 on NOTIFY_SOCKET. Every client opens a new connection
per request (GET /health) and classifies the outcome: answered, refused (nothing listening), or another
failure. Prints one line of counts.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def one_request(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
        return "answered" if data.startswith(b"HTTP/1.1 200") else "failed"
    except ConnectionRefusedError:
        return "refused"
    except OSError:
        return "failed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("site")
    parser.add_argument("--passed-socket", action="store_true")
    parser.add_argument("--restarts", type=int, default=5)
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()

    port = free_port()
    listener = None
    if args.passed_socket:
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        listener.bind(("::", port))
        listener.listen(4096)

    notify_dir = tempfile.mkdtemp()
    notify_path = os.path.join(notify_dir, "notify")
    notices = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notices.bind(notify_path)

    def start():
        env = dict(os.environ, PORT=str(port), NOTIFY_SOCKET=notify_path, SHUTDOWN_TIMEOUT="2")
        if listener is None:
            proc = subprocess.Popen([args.server], cwd=args.site, env=env, stderr=subprocess.DEVNULL)
        else:
            fd = listener.fileno()
            env["LISTEN_FDS"] = "1"
            # LISTEN_PID must name the server itself: a shell sets it to its own id, moves the socket to
            # descriptor 3 and becomes the server.
            proc = subprocess.Popen(["/bin/sh", "-c", f'LISTEN_PID=$$ exec "$0" 3<&{fd}', args.server],
                                    cwd=args.site, env=env, stderr=subprocess.DEVNULL, pass_fds=(fd,))
        notices.settimeout(10)
        while notices.recv(4096).strip() != b"READY=1":
            pass
        return proc

    counts = {"answered": 0, "refused": 0, "failed": 0}
    lock = threading.Lock()
    stop = threading.Event()

    def client():
        while not stop.is_set():
            outcome = one_request(port)
            with lock:
                counts[outcome] += 1

    server = start()
    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(1)
    gaps = []
    for _ in range(args.restarts):
        began = time.monotonic()
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        server = start()
        gaps.append(time.monotonic() - began)
        time.sleep(1)
    stop.set()
    for t in threads:
        t.join()
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=30)
    mode = "passed socket" if listener else "server binds PORT"
    print(f"{mode}: {args.restarts} restarts (stop to ready {min(gaps)*1000:.0f}-{max(gaps)*1000:.0f} ms), "
          f"{args.clients} clients: {counts['answered']} answered, {counts['refused']} refused, "
          f"{counts['failed']} other failures")
    os.unlink(notify_path)
    os.rmdir(notify_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
