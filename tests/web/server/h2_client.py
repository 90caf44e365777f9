#!/usr/bin/python3
"""An HTTP/2 client for the server's tests, over h2c with prior knowledge on 127.0.0.1.

Usage: h2_client.py PORT CASE [ARGS...]. Prints one JSON object: the answers by stream (status, fields,
body length and, when short, the body), the streams the server reset with their codes, the GOAWAY code
(or null), whether the server closed the connection and how long the case took. Every wait is bounded.
"""

import json
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
from hyperframe.frame import ContinuationFrame, HeadersFrame

PATIENCE = 10.0  # seconds: only a broken server makes a case wait this long


class Client:
    def __init__(self, port, acknowledge=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                           normalize_outbound_headers=False, validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.acknowledge = acknowledge
        self.answers = {}
        self.resets = {}
        self.goaway = None
        self.closed = False
        self.ended = set()
        self.received = 0
        self.conn.initiate_connection()

    def send(self):
        data = self.conn.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def request(self, method, path, fields=(), body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "t")] + list(fields)
        self.conn.send_headers(sid, headers, end_stream=end and body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        return sid

    def pump(self, done, wait=PATIENCE):
        """Reads and handles frames until done() or the connection ends or `wait` passed."""
        until = time.monotonic() + wait
        while not done() and not self.closed:
            left = until - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(min(left, 1.0))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            try:
                events = self.conn.receive_data(data)
            except Exception as e:  # a frame h2 refuses: note it and stop reading
                self.answers.setdefault("error", str(e))
                self.closed = True
                break
            for event in events:
                self.handle(event)
            self.send()
        return done()

    def handle(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            fields = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                      for k, v in event.headers}
            self.answers[event.stream_id] = {"status": int(fields.get(":status", "0")), "fields": fields,
                                             "body": b""}
        elif isinstance(event, h2.events.DataReceived):
            self.received += len(event.data)
            if event.stream_id in self.answers:
                self.answers[event.stream_id]["body"] += event.data
            if self.acknowledge:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.resets[event.stream_id] = int(event.error_code)
            self.ended.add(event.stream_id)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = int(event.error_code)

    def wait_closed(self, wait=PATIENCE):
        return self.pump(lambda: False, wait) or self.closed

    def report(self, started, **more):
        answers = {}
        for sid, answer in self.answers.items():
            if sid == "error":
                continue
            body = answer["body"]
            entry = {"status": answer["status"], "fields": answer["fields"], "length": len(body)}
            if len(body) <= 4096:
                entry["body"] = body.decode("utf-8", "replace")
            answers[str(sid)] = entry
        result = {"answers": answers, "resets": {str(k): v for k, v in self.resets.items()}, "goaway": self.goaway,
                  "closed": self.closed, "seconds": round(time.monotonic() - started, 3),
                  "received": self.received}
        if "error" in self.answers:
            result["error"] = self.answers["error"]
        result.update(more)
        print(json.dumps(result))


def main():
    port = int(sys.argv[1])
    case = sys.argv[2]
    args = sys.argv[3:]
    started = time.monotonic()
    c = Client(port, acknowledge=case != "slow-reader")
    if case == "get":  # every path at once, each on its own stream
        sids = [c.request("GET", path) for path in args]
        c.send()
        c.pump(lambda: all(s in c.ended for s in sids))
    elif case == "head":
        sid = c.request("HEAD", args[0])
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "range":
        sid = c.request("GET", args[0], [("range", args[1])])
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "post":
        body = args[1].encode()
        sid = c.request("POST", args[0], [("content-type", "text/plain"), ("content-length", str(len(body)))], body)
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "post-large":  # a body of N bytes, sent as the windows allow
        size = int(args[1])
        sid = c.request("POST", args[0], [("content-length", str(size))], end=False)
        c.send()
        sent = 0
        until = time.monotonic() + PATIENCE
        while sent < size and not c.closed and sid not in c.ended and time.monotonic() < until:
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, size - sent)
            if room > 0:
                c.conn.send_data(sid, b"x" * room, end_stream=sent + room == size)
                sent += room
                c.send()
            else:
                c.pump(lambda: c.conn.local_flow_control_window(sid) > 0 or sid in c.ended, 2.0)
        c.pump(lambda: sid in c.ended)
    elif case == "body-after-answer":  # the head alone; once the whole answer came, N bytes of body (-1: none)
        size = int(args[1])
        sid = c.request("POST", args[0], [("content-length", str(max(size, 0)))], end=False)
        c.send()
        c.pump(lambda: sid in c.ended)
        sent = 0
        until = time.monotonic() + PATIENCE
        while 0 <= sent < size and not c.closed and sid not in c.resets and time.monotonic() < until:
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, size - sent)
            if room > 0:
                c.conn.send_data(sid, b"x" * room, end_stream=sent + room == size)
                sent += room
                c.send()
            else:
                c.pump(lambda: c.conn.local_flow_control_window(sid) > 0 or sid in c.resets, 2.0)
        # What the server does with the rest: nothing (taken in) or a reset, within its time limits.
        c.pump(lambda: sid in c.resets, 3.0)
        c.report(started, sent=sent)
        return
    elif case == "field":  # a GET with one more field, as given
        sid = c.request("GET", args[0], [(args[1], args[2])])
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "large-head":  # a field whose value is N bytes
        sid = c.request("GET", args[0], [("x-large", "v" * int(args[1]))])
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "hpack-bomb":  # N copies of one field of SIZE bytes: after the first, a byte or two each
        sid = c.request("GET", args[0], [("x-bomb", "v" * int(args[2]))] * int(args[1]))
        c.send()
        c.pump(lambda: sid in c.ended)
    elif case == "open-streams":  # N streams left open, all sent before the server's SETTINGS are read
        sids = [c.request("GET", args[0], end=False) for _ in range(int(args[1]))]
        c.send()
        c.pump(lambda: all(s in c.answers or s in c.resets for s in sids))
    elif case == "rapid-reset":  # N streams, each reset at once after it was opened
        for _ in range(int(args[1])):
            sid = c.request("GET", args[0])
            c.conn.reset_stream(sid)
        c.send()
        c.pump(lambda: c.goaway is not None)
    elif case == "ping-flood":
        c.send()
        for i in range(int(args[0])):
            c.conn.ping(i.to_bytes(8, "big"))
        c.send()
        c.pump(lambda: c.goaway is not None)
    elif case == "settings-flood":
        c.send()
        for _ in range(int(args[0])):
            c.conn.update_settings({h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384})
        c.send()
        c.pump(lambda: c.goaway is not None)
    elif case == "empty-data-flood":
        sid = c.request("POST", args[0], end=False)
        c.send()
        for _ in range(int(args[1])):
            c.conn.send_data(sid, b"", end_stream=False)
        c.send()
        c.pump(lambda: c.goaway is not None)
    elif case == "continuation-flood":  # one HEADERS and N empty CONTINUATION frames, never ending
        c.send()
        block = c.conn.encoder.encode([(":method", "GET"), (":path", "/small"), (":scheme", "http"),
                                       (":authority", "t")])
        frame = HeadersFrame(1)
        frame.data = block
        frame.flags.add("END_STREAM")
        data = frame.serialize()
        for _ in range(int(args[0])):
            data += ContinuationFrame(1).serialize()
        c.send_raw(data)
        c.pump(lambda: c.goaway is not None)
    elif case == "slow-reader":  # a large answer whose window is never opened
        sid = c.request("GET", args[0])
        c.send()
        c.wait_closed(float(args[1]) if args[1:] else PATIENCE)
    elif case == "stop-while-busy":  # says "goaway" as soon as one came, then waits for the answer
        sid = c.request("GET", args[0])
        c.send()
        c.pump(lambda: c.goaway is not None)
        print("goaway" if c.goaway is not None else "no goaway", flush=True)
        # h2 takes any GOAWAY as the end; a graceful one lets the streams it covers finish (RFC 9113 §6.8).
        c.conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
        c.pump(lambda: sid in c.ended)
    elif case == "idle":
        c.send()
        c.wait_closed(float(args[0]))
    else:
        print(json.dumps({"error": "unknown case " + case}))
        return
    c.report(started)


if __name__ == "__main__":
    main()
