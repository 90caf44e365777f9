#!/usr/bin/env python3
"""Static files compressed while clients wait, and what it costs the event loops.

Starts the server binary in a temporary directory with 40 distinct 1 MiB text files under static/load/ (more
than the compressed-form cache holds, so they are compressed again and again), has CLIENTS connections
request them with "Accept-Encoding: gzip" for SECONDS, and meanwhile opens a fresh connection for /health
every 50 ms. Prints the /health latencies, the gzip answers per second, and the CPU time the event loops
spent per gzip answer (threads named "gzip" are the compression pool, counted apart).

    bench/gzip_under_load.py BUILD/tarnwickholt [SECONDS] [CLIENTS]
"""
import gzip, multiprocessing, os, random, shutil, socket, statistics, subprocess, sys, tempfile, time

FILES, FILE_BYTES = 40, 1 << 20
WORDS = ("migratie linux server bestand klant kantoor netwerk back-up printer beveiliging update "
         "werkplek wachtwoord mail agenda documenten licentie overstap ondersteuning").split()


def make_files(static_dir):
    load = os.path.join(static_dir, "load")
    os.makedirs(load, exist_ok=True)
    contents = []
    for i in range(FILES):
        rng = random.Random(i)
        parts, size = [], 0
        while size < FILE_BYTES:
            # Words of random letters besides common ones: text that gzip shrinks to about half, so the
            # forms of all files don't fit the cache.
            w = (rng.choice(WORDS) if rng.random() < 0.3 else
                 "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
            w += " " if rng.random() < 0.9 else "\n"
            parts.append(w)
            size += len(w)
        data = "".join(parts).encode()[:FILE_BYTES]
        with open(os.path.join(load, "f%02d.txt" % i), "wb") as f:
            f.write(data)
        contents.append(data)
    return contents


def read_answer(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        rest += chunk
    return status, fields, rest[:length], rest[length:]


def client(port, n, stop, contents, results):
    counts = {"gzip": 0, "identity": 0, "wrong": 0}
    sock = socket.create_connection(("127.0.0.1", port))
    buf = b""
    i = n
    while time.monotonic() < stop:
        f = i % FILES
        i += 7
        sock.sendall(b"GET /static/load/f%02d.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n" % f)
        status, fields, body, buf = read_answer(sock, buf)
        if fields.get("content-encoding") == "gzip":
            kind = "gzip" if gzip.decompress(body) == contents[f] else "wrong"
        else:
            kind = "identity" if body == contents[f] and status == 200 else "wrong"
        counts[kind] += 1
    sock.close()
    results.put(("counts", counts))


def probe(port, stop, results):
    latencies = []
    while time.monotonic() < stop:
        start = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        read_answer(sock, b"")
        latencies.append((time.monotonic() - start) * 1000)
        sock.close()
        time.sleep(0.05)
    results.put(("latencies", sorted(latencies)))


def thread_cpu(pid):
    """CPU seconds of the loop threads and of the gzip pool."""
    tick = os.sysconf("SC_CLK_TCK")
    loops = pool = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / tick
        if comm.startswith("gzip"):
            pool += cpu
        else:
            loops += cpu
    return loops, pool


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = tempfile.mkdtemp(prefix="gzip-load-")
    try:
        shutil.copytree(os.path.join(source, "templates"), os.path.join(work, "templates"))
        shutil.copytree(os.path.join(source, "static"), os.path.join(work, "static"))
        contents = make_files(os.path.join(work, "static"))
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        server = subprocess.Popen([binary], cwd=work, env=dict(os.environ, PORT=str(port)),
                                  stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        stop = time.monotonic() + seconds
        results = multiprocessing.Queue()
        # Processes, not threads: the probe must not wait for the clients' interpreter lock.
        workers = [multiprocessing.Process(target=client, args=(port, n, stop, contents, results))
                   for n in range(clients)]
        workers.append(multiprocessing.Process(target=probe, args=(port, stop, results)))
        cpu_before = thread_cpu(server.pid)
        for w in workers:
            w.start()
        counts = {"gzip": 0, "identity": 0, "wrong": 0}
        latencies = []
        for _ in workers:
            kind, value = results.get()
            if kind == "latencies":
                latencies = value
            else:
                for k in counts:
                    counts[k] += value[k]
        for w in workers:
            w.join()
        cpu_after = thread_cpu(server.pid)
        server.terminate()
        server.wait(15)
        answers = counts["gzip"] + counts["identity"]
        print("answers: %d gzip, %d identity, %d wrong in %.0f s (%.0f gzip/s)" %
              (counts["gzip"], counts["identity"], counts["wrong"], seconds, counts["gzip"] / seconds))
        print("/health: %d probes, p50 %.1f ms, p90 %.1f ms, max %.1f ms" %
              (len(latencies), statistics.median(latencies), latencies[int(len(latencies) * 0.9)],
               latencies[-1]))
        loops = cpu_after[0] - cpu_before[0]
        pool = cpu_after[1] - cpu_before[1]
        print("CPU: loops %.2f s (%.2f ms per answer), gzip pool %.2f s (%.2f ms per gzip answer)" %
              (loops, 1000 * loops / max(answers, 1), pool, 1000 * pool / max(counts["gzip"], 1)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
