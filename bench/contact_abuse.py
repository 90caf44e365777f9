#!/usr/bin/env python3
"""The contact form under abuse, measured against the built binary on loopback.

  bench/contact_abuse.py BINARY hanging   [--visitors 200] [--patience 120] [--after 60]
      A Bot API that accepts each connection, reads the request and never answers. All visitors submit at
      once (each with its own X-Forwarded-For); each gives up after --patience seconds. Prints how many got
      an answer and when, and how many chat calls still reached the Bot API after the last visitor had left.
  bench/contact_abuse.py BINARY parallel  [--visitors 12]
      A Bot API that answers 200 after 0.3 s. All visitors submit at once from one client address. Prints how
      many thank-you pages came back and how many messages the Bot API got.

Run from the repository root (the server reads templates/ from its working directory).
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

THANKS = "Bedankt voor uw bericht!"


class FakeBotApi:
    """Accepts every connection on 127.0.0.1 and counts the requests that arrive, with their time."""

    def __init__(self, answer_after=None):
        self.answer_after = answer_after  # None: never answer
        self.arrivals = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            with self.lock:
                self.arrivals.append(time.monotonic())
            if self.answer_after is None:
                while conn.recv(65536):
                    pass
                return
            time.sleep(self.answer_after)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}")
        except OSError:
            pass
        finally:
            conn.close()

    def count_since(self, moment):
        with self.lock:
            return sum(1 for t in self.arrivals if t > moment)


def free_port():
    s = socket.socket(socket.AF_INET6)
    s.bind(("::", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_server(binary, port, api_port):
    env = dict(os.environ, PORT=str(port), TELEGRAM_BOT_TOKEN="123:bench", TELEGRAM_CHAT_ID="1",
               TELEGRAM_API_URL=f"http://127.0.0.1:{api_port}", HTTP_PROXY="", http_proxy="")
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, text=True)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("the server did not start: " + proc.stderr.read())


def submit(port, client, patience):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/contact", method="POST",
        data=b"name=Piet&email=p%40x.nl&message=Hallo",
        headers={"Content-Type": "application/x-www-form-urlencoded", "X-Forwarded-For": client})
    with urllib.request.urlopen(request, timeout=patience) as answer:
        return answer.read().decode()


def crowd(port, clients, patience):
    """Every client submits at once; gives (seconds to the answer or None when it gave up, page) for each."""
    results = [None] * len(clients)
    start = threading.Barrier(len(clients))

    def visit(i):
        start.wait()
        began = time.monotonic()
        try:
            page = submit(port, clients[i], patience)
            results[i] = (time.monotonic() - began, page)
        except Exception:  # the visitor gave up or the connection closed
            results[i] = (None, "")

    threads = [threading.Thread(target=visit, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def hanging(args):
    api = FakeBotApi(answer_after=None)
    port = free_port()
    server = start_server(args.binary, port, api.port)
    try:
        clients = [f"198.51.{i // 250}.{i % 250 + 1}" for i in range(args.visitors)]
        results = crowd(port, clients, args.patience)
        left = time.monotonic()
        answered = sorted(t for t, _ in results if t is not None)
        print(f"visitors: {args.visitors}, patience {args.patience} s")
        print(f"answered: {len(answered)}, gave up without an answer: {args.visitors - len(answered)}")
        for bound in (1, 5, 10, 35, 60, 95, args.patience):
            print(f"  answered within {bound:>4} s: {sum(1 for t in answered if t <= bound)}")
        if answered:
            print(f"  slowest answer: {answered[-1]:.1f} s")
        print(f"chat calls that reached the Bot API while visitors waited: {len(api.arrivals)}")
        time.sleep(args.after)
        print(f"chat calls that reached it in the {args.after} s after the last visitor left: "
              f"{api.count_since(left)}")
    finally:
        server.terminate()
        server.wait()


def parallel(args):
    api = FakeBotApi(answer_after=0.3)
    port = free_port()
    server = start_server(args.binary, port, api.port)
    try:
        results = crowd(port, ["203.0.113.77"] * args.visitors, 30)
        time.sleep(1)
        thanks = sum(1 for _, page in results if THANKS in page)
        print(f"{args.visitors} submissions at once from one address: {thanks} thank-you pages, "
              f"{len(api.arrivals)} messages sent")
    finally:
        server.terminate()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("mode", choices=["hanging", "parallel"])
    parser.add_argument("--visitors", type=int)
    parser.add_argument("--patience", type=float, default=120)
    parser.add_argument("--after", type=float, default=60)
    args = parser.parse_args()
    if args.visitors is None:
        args.visitors = 200 if args.mode == "hanging" else 12
    hanging(args) if args.mode == "hanging" else parallel(args)


if __name__ == "__main__":
    main()
