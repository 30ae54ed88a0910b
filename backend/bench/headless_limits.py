#!/usr/bin/env python3
"""What the headless server spends on requests it should refuse, and how it holds up
under a burst and under slow connections. Each scenario runs against a fresh
praxalo-headless, whose peak memory (VmHWM), CPU time and thread count are read from
/proc. Usage: headless_limits.py PATH/TO/praxalo-headless [scenario ...]
Scenarios: objects, large, large8, headers, burst, slow, chunked, idle, compression
(default: all).
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

MB = 1000 * 1000
MiB = 1 << 20


class Server:
    def __init__(self, binary, test_controls=False):
        self.dir = tempfile.TemporaryDirectory()
        args = [binary, "--data-dir", self.dir.name] + (["--test-controls"] if test_controls else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if not line and test_controls and self.proc.wait() == 2:
            # A program from before the test flag serves its controls without it.
            self.proc = subprocess.Popen(args[:-1], stdout=subprocess.PIPE, text=True)
            line = self.proc.stdout.readline().split()
        assert line and line[0] == "READY", line
        self.port = urllib.parse.urlsplit(line[1]).port
        self.token = line[2]

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.dir.cleanup()


async def large_post(port, size, extra=""):
    """POST /x with a body of `size` bytes and no token. Gives the seconds until the status
    line came, the status line, and how much of the body was sent."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = f"POST /x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: text/plain\r\nContent-Length: {size}\r\n{extra}\r\n"
    start = time.monotonic()
    writer.write(head.encode())
    answer = asyncio.ensure_future(reader.readline())
    chunk = b"x" * (1 << 20)
    sent = 0
    try:
        while sent < size and not answer.done():
            writer.write(chunk[: min(len(chunk), size - sent)])
            await writer.drain()
            sent += min(len(chunk), size - sent)
    except (ConnectionError, OSError):
        pass
    try:
        line = (await asyncio.wait_for(answer, 120)).decode().strip()
    except (asyncio.TimeoutError, ConnectionError, OSError):
        line = "(no answer)"
    took = time.monotonic() - start
    writer.close()
    return took, line, sent


def scenario_large(binary, clients):
    server = Server(binary)
    try:
        cpu = server.cpu_seconds()

        async def run():
            return await asyncio.gather(*(large_post(server.port, 250 * MB) for _ in range(clients)))

        start = time.monotonic()
        results = asyncio.run(run())
        wall = time.monotonic() - start
        worst = max(r[0] for r in results)
        print(f"{clients} x POST /x of 250 MB without token: status {sorted(set(r[1] for r in results))}, "
              f"slowest answer {worst:.2f} s, all done in {wall:.2f} s, body sent before the answer "
              f"{max(r[2] for r in results) / MB:.0f} MB (largest), server peak memory "
              f"{server.status('VmHWM') / 1024:.0f} MB, server CPU {server.cpu_seconds() - cpu:.2f} s")
    finally:
        server.stop()


def scenario_headers(binary):
    server = Server(binary)
    try:
        async def run():
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n".encode())
            answer = asyncio.ensure_future(reader.readline())
            line = b"X-Padding: " + b"p" * 1000 + b"\r\n"
            sent = 0
            try:
                while sent < 50 * MB and not answer.done():
                    writer.write(line * 1000)
                    await writer.drain()
                    sent += len(line) * 1000
            except (ConnectionError, OSError):
                pass
            try:
                status = (await asyncio.wait_for(answer, 60)).decode().strip()
            except (asyncio.TimeoutError, ConnectionError, OSError):
                status = "(no answer)"
            writer.close()
            return status, sent

        status, sent = asyncio.run(run())
        print(f"50 MB of headers: status {status!r}, headers sent before the answer {sent / MB:.1f} MB, "
              f"server peak memory {server.status('VmHWM') / 1024:.0f} MB")
    finally:
        server.stop()


def scenario_objects(binary):
    """An authorised request whose arguments are n empty objects: the reader's cost."""
    server = Server(binary)
    try:
        import http.client
        for n in (20000, 40000, 80000):
            body = '{"cmd":"get_billing_progress","args":[' + ",".join(["{}"] * n) + "]}"
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
            cpu = server.cpu_seconds()
            start = time.monotonic()
            conn.request("POST", "/ipc", body, {"X-Praxalo-Token": server.token, "Content-Type": "application/json"})
            status = conn.getresponse().status
            took = time.monotonic() - start
            conn.close()
            print(f"request of {n} empty objects: status {status}, answered in {took:.3f} s, "
                  f"server CPU {server.cpu_seconds() - cpu:.3f} s")
    finally:
        server.stop()


def scenario_burst(binary, clients=2000):
    server = Server(binary)
    try:
        body = '{"cmd":"plugin:app|version"}'
        request = (f"POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nX-Praxalo-Token: {server.token}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()

        async def one():
            start = time.monotonic()
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", server.port), 30)
                writer.write(request)
                line = await asyncio.wait_for(reader.readline(), 30)
                writer.close()
                ok = line.startswith(b"HTTP/1.1 200")
            except (asyncio.TimeoutError, ConnectionError, OSError):
                ok = False
            return ok, time.monotonic() - start

        async def run():
            return await asyncio.gather(*(one() for _ in range(clients)))

        results = asyncio.run(run())
        times = sorted(r[1] for r in results)
        failed = sum(1 for r in results if not r[0])
        print(f"burst of {clients} concurrent clients: {failed} failed, {sum(1 for t in times if t >= 1.0)} took 1 s "
              f"or more, median {times[len(times) // 2] * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms")
    finally:
        server.stop()


def scenario_slow(binary, clients=3000):
    server = Server(binary)
    try:
        before = server.status("Threads")

        async def slow(closed):
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            except OSError:
                closed.append(-1)
                return
            start = time.monotonic()
            data = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nX-Slow: ".encode()
            try:
                writer.write(data)
                await writer.drain()
                while time.monotonic() - start < 75:
                    try:
                        got = await asyncio.wait_for(reader.read(1024), 1.0)
                        if not got:
                            break
                        continue  # an answer: read to the end
                    except asyncio.TimeoutError:
                        pass
                    writer.write(b"s")
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            closed.append(time.monotonic() - start)
            writer.close()

        async def run():
            closed = []
            tasks = [asyncio.ensure_future(slow(closed)) for _ in range(clients)]
            samples = []
            start = time.monotonic()
            for at in (3, 15, 30, 70):
                await asyncio.sleep(max(0, at - (time.monotonic() - start)))
                samples.append((at, server.status("Threads"), len(closed)))
            await asyncio.gather(*tasks)
            return samples, closed

        samples, closed = asyncio.run(run())
        print(f"{clients} slow connections (one header byte a second), server threads before: {before}; " +
              "; ".join(f"after {at} s: {threads} threads, {n} connections closed" for at, threads, n in samples))
        dropped = sorted(c for c in closed if c >= 0)
        if dropped:
            print(f"  connections closed by the server after {dropped[0]:.1f} to {dropped[-1]:.1f} s")
    finally:
        server.stop()


def scenario_chunked(binary, size=1 << 30):
    """An authorised POST /test/dialog whose body of `size` bytes is chunked, so that it
    declares no length: whether the server reads it all, and its peak memory."""
    server = Server(binary, test_controls=True)
    try:
        async def run():
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            writer.write((f"POST /test/dialog HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                          f"X-Praxalo-Token: {server.token}\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n").encode())
            answer = asyncio.ensure_future(reader.readline())
            chunk = b"%x\r\n" % MiB + b" " * MiB + b"\r\n"
            sent = 0
            start = time.monotonic()
            try:
                while sent < size and not answer.done():
                    writer.write(chunk)
                    await writer.drain()
                    sent += MiB
                if not answer.done():
                    writer.write(b"0\r\n\r\n")
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            try:
                status = (await asyncio.wait_for(answer, 120)).decode().strip()
            except (asyncio.TimeoutError, ConnectionError, OSError):
                status = "(no answer)"
            writer.close()
            return status, sent, time.monotonic() - start

        status, sent, took = asyncio.run(run())
        print(f"chunked body of {size // MiB} MiB to /test/dialog: status {status!r} after {took:.1f} s, "
              f"{sent // MiB} MiB sent before the answer, server peak memory {server.status('VmHWM') / 1024:.0f} MiB")
    finally:
        server.stop()


def scenario_idle(binary, clients=5000):
    """Connections that send the start of a request and then nothing more: the server's
    threads and memory while they are held (sampled for 8 s, within the head deadline)."""
    server = Server(binary)
    try:
        before = server.status("Threads"), server.status("VmRSS")

        async def run():
            start = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n".encode()

            async def open_one():
                try:
                    _, writer = await asyncio.open_connection("127.0.0.1", server.port)
                    writer.write(start)
                    return writer
                except OSError:
                    return None

            most = [0, 0]
            done = asyncio.Event()

            async def sample():
                while not done.is_set():
                    most[0] = max(most[0], server.status("Threads"))
                    most[1] = max(most[1], server.status("VmRSS"))
                    await asyncio.sleep(0.2)

            sampler = asyncio.ensure_future(sample())
            opened = await asyncio.gather(*(open_one() for _ in range(clients)))
            await asyncio.sleep(8)
            done.set()
            await sampler
            held = [w for w in opened if w]
            refused = clients - len(held)
            most_threads, most_rss = most
            for writer in held:
                writer.close()
            return refused, most_threads, most_rss, server.status("VmHWM")

        refused, threads, rss, peak = asyncio.run(run())
        print(f"{clients} idle connections ({refused} not connected): server threads {before[0]} -> {threads} "
              f"(most seen), resident memory {before[1] / 1024:.0f} -> {rss / 1024:.0f} MiB (most seen; "
              f"peak {peak / 1024:.0f} MiB)")
    finally:
        server.stop()


def held_rows_report(count):
    """A statement whose `count` rows each name a patient close to a known one but not
    the same: every row is held for the user."""
    def row(i, patient):
        day = i % 28 + 1
        month = i // 28 % 12 + 1
        year = 2000 + i // 336
        return {"date": f"{year:04d}-{month:02d}-{day:02d}", "patientRaw": patient, "trtNumber": "001",
                "cotation": "AMK 8", "invoiceNumber": None, "honoraires": "17.20", "retro": "3.44",
                "ordonnanceOwner": None}
    known = {"rows": [row(0, "DUPONT Jean")],
             "meta": {"fileName": "known.pdf", "fileHash": "a" * 64, "reportVariant": "effectuees",
                      "practitioner": None, "dateRangeStart": None, "dateRangeEnd": None}}
    held = {"rows": [row(i + 1, "DUPOND Jean") for i in range(count)],
            "meta": {"fileName": "held.pdf", "fileHash": "b" * 64, "reportVariant": "effectuees",
                     "practitioner": None, "dateRangeStart": None, "dateRangeEnd": None}}
    return known, held


def scenario_compression(binary, rows=4042):
    """The reply of get_pending_ambiguities with `rows` held rows, asked as a browser asks
    (Brotli and gzip accepted) and without compression."""
    server = Server(binary)
    try:
        import http.client

        def call(cmd, args, accept=None):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
            headers = {"X-Praxalo-Token": server.token, "Content-Type": "application/json"}
            if accept:
                headers["Accept-Encoding"] = accept
            start = time.monotonic()
            conn.request("POST", "/ipc", json.dumps({"cmd": cmd, "args": args}), headers)
            res = conn.getresponse()
            body = res.read()
            took = time.monotonic() - start
            conn.close()
            return res.status, res.getheader("Content-Encoding") or "none", len(body), took

        for report in held_rows_report(rows):
            assert call("import_pdf_report", report)[0] == 200
        for accept in (None, "gzip, deflate, br"):
            times = []
            for _ in range(3):
                status, encoding, size, took = call("get_pending_ambiguities", {}, accept)
                times.append(took)
            print(f"get_pending_ambiguities with {rows} held rows, Accept-Encoding {accept or '(none)'}: "
                  f"status {status}, encoding {encoding}, {size / MB:.2f} MB sent, "
                  f"answered in {min(times) * 1000:.0f} ms (best of 3)")
    finally:
        server.stop()


def main():
    binary = sys.argv[1]
    wanted = sys.argv[2:] or ["objects", "large", "large8", "headers", "burst", "slow", "chunked", "idle",
                              "compression"]
    for name in wanted:
        if name == "objects":
            scenario_objects(binary)
        elif name == "large":
            scenario_large(binary, 1)
        elif name == "large8":
            scenario_large(binary, 8)
        elif name == "headers":
            scenario_headers(binary)
        elif name == "burst":
            scenario_burst(binary)
        elif name == "slow":
            scenario_slow(binary)
        elif name == "chunked":
            scenario_chunked(binary)
        elif name == "idle":
            scenario_idle(binary)
        elif name == "compression":
            scenario_compression(binary)
        else:
            sys.exit(f"unknown scenario {name}")


if __name__ == "__main__":
    main()
