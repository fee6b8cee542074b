#!/usr/bin/env python3
"""Hostile clients for an HTTP/1.1 file server on 127.0.0.1, and the checks they make.

  hostile.py pipeline-noread --port P --pid PID [options]
      K attackers pipeline GETs of a large file as fast as their sockets take them and never
      read, for D seconds, while a victim makes one request every 100 ms and checks every
      answer; the server's memory is sampled throughout and, after the attackers close, until
      it returns.
  hostile.py request-noread --port P --pid PID [options]
      N clients send one GET of a large file each, with a small receive buffer, and never
      read; counts how many connections the server closes within T seconds.
  hostile.py many-idle --port P --pid PID [options]
      opens C keep-alive connections at a bounded rate, makes one request on each, checks
      the answer, holds them all open and reports the memory each costs the server.

Every tool is bounded in connections and time and ends by itself. PID is the server's
process (under wine, the Linux process running the program); --wineserver-pid adds the
wine server's memory to the figures. Each tool prints its figures, then one line
"result NAME PASS|FAIL key=value ..." for the driver's table; the exit status is 0 on PASS,
1 on FAIL and 2 when the tool could not run.
"""

import argparse
import errno
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"  # loopback only: these clients are not for other machines
MIB = 1 << 20


def say(tool, text):
    print(f"{tool}: {text}", flush=True)


def rss(pid):
    """The process's resident memory in bytes, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_seconds(pid):
    """The process's user and system time so far, in seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def alive(pid):
    return rss(pid) is not None


def mib(n):
    return "-" if n is None else f"{n / MIB:.1f}"


def result(tool, ok, **figures):
    fields = " ".join(f"{k}={v}" for k, v in figures.items())
    print(f"result {tool} {'PASS' if ok else 'FAIL'} {fields}", flush=True)
    return 0 if ok else 1


def request(path, keep=True):
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n" +
            ("" if keep else "Connection: close\r\n") + "\r\n").encode()


class Response:
    """An incremental reader of one HTTP/1.1 response with a Content-Length."""

    def __init__(self):
        self.buf = bytearray()
        self.status = None
        self.head_len = None
        self.length = None

    def feed(self, data):
        """Adds bytes; True once the whole response is in. Bytes beyond it stay in buf."""
        self.buf += data
        if self.head_len is None:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return False
            self.head_len = end + 4
            lines = bytes(self.buf[:end]).split(b"\r\n")
            parts = lines[0].split(b" ", 2)
            self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1
            self.length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    self.length = int(value.strip() or 0)
        return len(self.buf) >= self.head_len + self.length

    def body(self):
        return bytes(self.buf[self.head_len:self.head_len + self.length])


def fetch(sock, path, deadline, keep=True):
    """One request on a blocking socket; (status, body) or raises OSError/TimeoutError."""
    sock.sendall(request(path, keep))
    r = Response()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no whole answer in time")
        sock.settimeout(left)
        data = sock.recv(1 << 16)
        if not data:
            raise ConnectionError("closed before the whole answer")
        if r.feed(data):
            return r.status, r.body()


def connect(port, timeout):
    return socket.create_connection((HOST, port), timeout=timeout)


def raise_nofile(want):
    """Raises the open-file limit to at least want where it may (the hard limit too, as
    root); the soft limit it got."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return soft
    if hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            pass
    new = min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
    return new


class Sampler(threading.Thread):
    """Samples the server's (and the wine server's) memory every interval seconds."""

    def __init__(self, pid, wspid, interval):
        super().__init__(daemon=True)
        self.pid, self.wspid, self.interval = pid, wspid, interval
        self.peak = self.last = rss(pid)
        self.ws_peak = rss(wspid) if wspid else None
        self.died_at = None
        self.halt = threading.Event()
        self.samples = []

    def run(self):
        t0 = time.monotonic()
        while not self.halt.wait(self.interval):
            now = rss(self.pid)
            if now is None:
                self.died_at = time.monotonic() - t0
                return
            self.last = now
            self.peak = max(self.peak, now)
            self.samples.append((time.monotonic() - t0, now))
            if self.wspid:
                ws = rss(self.wspid)
                if ws is not None:
                    self.ws_peak = max(self.ws_peak or 0, ws)

    def stop(self):
        self.halt.set()
        self.join()


def warm_up(port, paths, timeout):
    """A few well-behaved requests, so that the baseline includes what any serving costs."""
    with connect(port, timeout) as s:
        for path in paths:
            for _ in range(2):
                status, _ = fetch(s, path, time.monotonic() + timeout)
                if status != 200:
                    raise RuntimeError(f"warm-up: {path} answered {status}")


def settle(pid, base, within, wait, interval=0.5):
    """Waits up to wait seconds for the memory to come back within `within` bytes of base;
    (final RSS, seconds it took or None)."""
    t0 = time.monotonic()
    now = rss(pid)
    while now is not None and now > base + within and time.monotonic() - t0 < wait:
        time.sleep(interval)
        now = rss(pid)
    back = now is not None and now <= base + within
    return now, (time.monotonic() - t0 if back else None)


# ---- pipeline-noread -----------------------------------------------------------------------

class Victim(threading.Thread):
    """One request every interval seconds, each answer checked whole against the file."""

    def __init__(self, port, path, expect, interval, timeout, fresh):
        super().__init__(daemon=True)
        self.port, self.path, self.expect = port, path, expect
        self.interval, self.timeout, self.fresh = interval, timeout, fresh
        self.ok = self.total = 0
        self.latencies = []
        self.faults = {}
        self.halt = threading.Event()

    def fault(self, what):
        self.faults[what] = self.faults.get(what, 0) + 1

    def run(self):
        sock = None
        due = time.monotonic()
        while not self.halt.is_set():
            self.total += 1
            t = time.monotonic()
            try:
                if sock is None:
                    sock = connect(self.port, self.timeout)
                status, body = fetch(sock, self.path, t + self.timeout, keep=not self.fresh)
                if status != 200:
                    self.fault(f"status {status}")
                elif body != self.expect:
                    self.fault("wrong body")
                else:
                    self.ok += 1
                    self.latencies.append(time.monotonic() - t)
            except TimeoutError:
                self.fault("timeout")
                sock = close_quietly(sock)
            except OSError as e:
                self.fault(type(e).__name__)
                sock = close_quietly(sock)
            if self.fresh:
                sock = close_quietly(sock)
            # A fixed rate: a late answer does not make the next requests bunch up.
            due = max(due + self.interval, time.monotonic())
            self.halt.wait(max(0.0, due - time.monotonic()))
        close_quietly(sock)

    def stop(self):
        self.halt.set()
        self.join()


def close_quietly(sock):
    if sock is not None:
        try:
            sock.close()
        except OSError:
            pass
    return None


class Attackers(threading.Thread):
    """K connections that write pipelined GETs whenever their socket takes more and never
    read. A connection the server drops is made again, at most every 0.1 s."""

    def __init__(self, port, path, count, timeout):
        super().__init__(daemon=True)
        self.port, self.count, self.timeout = port, count, timeout
        self.one = request(path)
        self.chunk = self.one * max(1, (64 << 10) // len(self.one))
        self.sent_bytes = 0
        self.dropped = 0
        self.connect_errors = 0
        self.halt = threading.Event()

    def open_one(self, sel, slot):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((HOST, self.port))
            sel.register(s, selectors.EVENT_WRITE, [slot, 0])
        except OSError:
            self.connect_errors += 1

    def run(self):
        sel = selectors.DefaultSelector()
        for k in range(self.count):
            self.open_one(sel, k)
        pending = {}  # slot -> when to make it again
        while not self.halt.is_set():
            for key, _ in sel.select(0.05):
                s, state = key.fileobj, key.data
                try:
                    off = state[1]
                    n = s.send(memoryview(self.chunk)[off:])
                    self.sent_bytes += n
                    state[1] = (off + n) % len(self.chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    self.dropped += 1
                    sel.unregister(s)
                    s.close()
                    pending[state[0]] = time.monotonic() + 0.1
            now = time.monotonic()
            for slot, when in list(pending.items()):
                if when <= now:
                    del pending[slot]
                    self.open_one(sel, slot)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()

    def requests_sent(self):
        return self.sent_bytes // len(self.one)

    def stop(self):
        self.halt.set()
        self.join()


def pipeline_noread(a):
    tool = "pipeline-noread"
    with open(a.victim_file, "rb") as f:
        expect = f.read()
    warm_up(a.port, [a.path, a.victim_path], a.timeout)
    time.sleep(0.5)
    base, base_fds = rss(a.pid), fd_count(a.pid)
    ws_base = rss(a.wineserver_pid) if a.wineserver_pid else None
    if base is None:
        say(tool, "the server is not running")
        return 2
    say(tool, f"baseline RSS {mib(base)} MiB, {base_fds} fds"
        + (f"; wine server {mib(ws_base)} MiB" if ws_base else ""))
    say(tool, f"{a.attackers} attackers pipeline GET {a.path} for {a.duration:g} s, never reading;"
        f" victim GET {a.victim_path} every {a.victim_interval * 1000:g} ms")
    sampler = Sampler(a.pid, a.wineserver_pid, a.sample)
    victim = Victim(a.port, a.victim_path, expect, a.victim_interval, a.victim_timeout, a.fresh)
    attack = Attackers(a.port, a.path, a.attackers, a.timeout)
    sampler.start()
    victim.start()
    attack.start()
    t0 = time.monotonic()
    cpu0 = cpu_seconds(a.pid)
    cut = None
    next_line = t0 + 5
    while time.monotonic() - t0 < a.duration:
        time.sleep(0.1)
        if sampler.died_at is not None:
            break
        if a.abort_growth and sampler.last - base > a.abort_growth * MIB:
            cut = time.monotonic() - t0  # spares the machine: the verdict is clear already
            break
        if time.monotonic() >= next_line:
            next_line += 5
            say(tool, f"  {time.monotonic() - t0:4.0f} s: RSS {mib(sampler.last)} MiB"
                f" (peak {mib(sampler.peak)}), {attack.requests_sent()} requests sent,"
                f" victim {victim.ok}/{victim.total}")
    attacked = time.monotonic() - t0
    cpu1 = cpu_seconds(a.pid)
    victim.stop()
    attack.stop()
    sampler.stop()
    peak = sampler.peak
    final, took = (None, None) if sampler.died_at is not None else \
        settle(a.pid, base, a.return_within * MIB, a.settle)
    final_fds = fd_count(a.pid)
    growth = peak - base
    died = final is None
    ok_growth = growth <= a.max_growth * MIB and not died
    ok_victim = victim.total > 0 and victim.ok == victim.total
    ok_return = took is not None
    # A server that stops reading leaves the requests in the sockets' buffers, a few MiB: the
    # attackers' own sends then block. One that reads on and drops them only burns its time.
    sent = attack.sent_bytes / max(1, a.attackers)
    ok_pushed = sent <= a.max_sent * MIB
    lat = sorted(victim.latencies)
    say(tool, f"attack ran {attacked:.1f} s"
        + (f" (cut at {cut:.1f} s: growth beyond {a.abort_growth} MiB)" if cut is not None else "")
        + f"; {attack.requests_sent()} requests sent, {attack.dropped} attacker connections"
        f" dropped by the server, {attack.connect_errors} connect errors")
    say(tool, f"requests sent per attacker {mib(sent)} MiB (limit {a.max_sent:g} MiB: beyond it the"
        f" server did not push back)" + ("" if None in (cpu0, cpu1) else
        f"; server CPU {cpu1 - cpu0:.1f} s during the attack"))
    if died:
        say(tool, "the server DIED " + (f"{sampler.died_at:.1f} s into the attack"
                                        if sampler.died_at is not None else "after the attack"))
    say(tool, f"baseline RSS {mib(base)} MiB, peak growth {mib(growth)} MiB"
        f" (limit {a.max_growth} MiB), final {mib(final)} MiB"
        + (f", back within {a.return_within} MiB after {took:.1f} s" if ok_return else
           f", not back within {a.return_within} MiB of the baseline after {a.settle:g} s"))
    if ws_base:
        say(tool, f"wine server RSS {mib(ws_base)} MiB, peak {mib(sampler.ws_peak)} MiB")
    say(tool, f"server fds {base_fds} before, {'-' if final_fds is None else final_fds} after")
    say(tool, f"victim answers ok {victim.ok}/{victim.total}"
        f" ({attacked / a.victim_interval:.0f} due at its rate, each within {a.victim_timeout:g} s)"
        + (f", faults {victim.faults}" if victim.faults else "")
        + (f"; latency median {statistics.median(lat) * 1000:.1f} ms,"
           f" max {lat[-1] * 1000:.1f} ms" if lat else ""))
    return result(tool, ok_growth and ok_victim and ok_return and ok_pushed and not died,
                  growth_mib=mib(growth), limit_mib=a.max_growth, sent_mib=mib(sent),
                  victim=f"{victim.ok}/{victim.total}", returned="yes" if ok_return else "no",
                  died="yes" if died else "no")


# ---- request-noread ------------------------------------------------------------------------

ESTABLISHED = "01"


def server_side_states(port):
    """{client port: TCP state} of the server's ends of loopback connections on port."""
    states = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state = fields[1], fields[2], fields[3]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        states[int(remote.rsplit(":", 1)[1], 16)] = state
        except OSError:
            pass
    return states


def open_bounded(port, count, rate, setup, tool):
    """Opens count connections at most rate per second, with at most 256 connecting at once;
    setup(sock) runs before each connect. The connected sockets and the number that failed."""
    sel = selectors.DefaultSelector()
    done, failed = [], 0
    started, next_line = 0, 1000
    t0 = time.monotonic()
    while started < count or sel.get_map():
        while (started < count and len(sel.get_map()) < 256
               and started < (time.monotonic() - t0) * rate + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            setup(s)
            err = s.connect_ex((HOST, port))
            started += 1
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failed += 1
                continue
            sel.register(s, selectors.EVENT_WRITE, time.monotonic())
        for key, _ in sel.select(0.01):
            s = key.fileobj
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                s.close()
                failed += 1
            else:
                done.append(s)
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            if now - key.data > 10:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                failed += 1
        if len(done) >= next_line:
            say(tool, f"  {len(done)} connected")
            next_line += 1000
    sel.close()
    return done, failed


def request_noread(a):
    tool = "request-noread"
    raise_nofile(a.clients + 256)
    # What a whole answer is, learnt from one well-behaved request.
    with connect(a.port, a.timeout) as s:
        status, body = fetch(s, a.path, time.monotonic() + a.timeout)
    if status != 200:
        say(tool, f"GET {a.path} answered {status}")
        return 2
    base = rss(a.pid)
    say(tool, f"{a.clients} clients send GET {a.path} ({len(body)} B) with a {a.rcvbuf} B receive"
        f" buffer and never read; the server must close all within {a.within:g} s")
    socks, failed = open_bounded(
        a.port, a.clients, a.rate,
        lambda s: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf), tool)
    sent_at = {}
    for s in socks:
        s.setblocking(True)
        s.settimeout(a.timeout)
        try:
            s.sendall(request(a.path))
            sent_at[s] = time.monotonic()
        except OSError:
            failed += 1
    port_of = {s: s.getsockname()[1] for s in sent_at}
    closed = {}  # socket -> seconds from its request to its close
    missing = {}  # socket -> snapshots in a row without the server's end
    peak = base or 0
    t0 = time.monotonic()
    next_line = t0 + 5
    while len(closed) < len(sent_at) and time.monotonic() - t0 < a.within:
        now_rss = rss(a.pid)
        if now_rss is None:
            break
        peak = max(peak, now_rss)
        # A close with output unsent stays queued behind that output until the peer reads,
        # and a reset shows only to a reader: the server's end of the connection tells
        # first. Past ESTABLISHED (FIN_WAIT1 and on) it is closed; gone too, when it is
        # missing twice, as a read of the table can miss entries that move meanwhile.
        states = server_side_states(a.port)
        now = time.monotonic()
        for s, p in port_of.items():
            state = states.get(p)
            missing[s] = missing.get(s, 0) + 1 if state is None else 0
            if s not in closed and ((state and state != ESTABLISHED) or missing[s] >= 2):
                closed[s] = now - sent_at[s]
        if now >= next_line:
            next_line += 5
            say(tool, f"  {now - t0:4.0f} s: {len(closed)}/{len(sent_at)} closed, RSS {mib(now_rss)} MiB")
        time.sleep(0.5)
    died = not alive(a.pid)
    statuses = {}  # of the answers begun, from their first bytes, still unread
    for s in sent_at:
        try:
            head = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            status = head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "none"
        except (OSError, IndexError):
            status = "none"
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    times = sorted(closed.values())
    say(tool, f"{len(sent_at)} requests sent ({failed} connections failed); {len(closed)} closed"
        f" by the server within {a.within:g} s"
        + (f" (after {times[0]:.1f} s to {times[-1]:.1f} s, median {statistics.median(times):.1f} s)"
           if times else ""))
    say(tool, f"answers begun, by status: {dict(sorted(statuses.items()))}")
    say(tool, f"server RSS {mib(base)} MiB before, peak {mib(peak)} MiB while held")
    if died:
        say(tool, "the server DIED")
    ok = not died and failed == 0 and len(closed) == len(sent_at) == a.clients
    return result(tool, ok, closed=f"{len(closed)}/{a.clients}", within_s=f"{a.within:g}",
                  growth_mib=mib(peak - (base or 0)), died="yes" if died else "no")


# ---- many-idle -----------------------------------------------------------------------------

def many_idle(a):
    tool = "many-idle"
    limit = raise_nofile(a.connections + 256)
    target = min(a.connections, limit - 256)
    if target < a.connections:
        say(tool, f"the open-file limit {limit} allows {target} of {a.connections} connections")
    warm_up(a.port, [a.path], a.timeout)
    time.sleep(0.5)
    base, ws_base = rss(a.pid), (rss(a.wineserver_pid) if a.wineserver_pid else None)
    base_fds = fd_count(a.pid)
    say(tool, f"opening {target} keep-alive connections at most {a.rate:g}/s, one GET {a.path}"
        f" each; baseline RSS {mib(base)} MiB" + (f", wine server {mib(ws_base)} MiB" if ws_base else ""))
    t0 = time.monotonic()
    socks, connect_failed = open_bounded(a.port, target, a.rate, lambda s: None, tool)
    opened = time.monotonic() - t0
    # One request on each, at most 512 outstanding, every answer read whole and checked.
    sel = selectors.DefaultSelector()
    answers, faults = 0, {}
    waiting = list(socks)
    outstanding = 0
    held = []

    def fault(what):
        faults[what] = faults.get(what, 0) + 1

    while waiting or outstanding:
        while waiting and outstanding < 512:
            s = waiting.pop()
            try:
                s.send(request(a.path))  # a few dozen bytes into an empty buffer
                sel.register(s, selectors.EVENT_READ, [Response(), time.monotonic()])
                outstanding += 1
            except OSError as e:
                fault(type(e).__name__)
                s.close()
        for key, _ in sel.select(0.05):
            s, (resp, _) = key.fileobj, key.data
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError as e:
                data, err = None, type(e).__name__
            if data and not resp.feed(data):
                continue
            sel.unregister(s)
            outstanding -= 1
            if not data:
                fault(err if data is None else "closed")
                s.close()
            elif resp.status != 200:
                fault(f"status {resp.status}")
                s.close()
            else:
                answers += 1
                held.append(s)
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            if now - key.data[1] > a.timeout:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                outstanding -= 1
                fault("timeout")
    sel.close()
    say(tool, f"{len(socks)} connected in {opened:.1f} s ({connect_failed} failed),"
        f" {answers} answered 200" + (f", faults {faults}" if faults else ""))
    # Held idle: the server's memory settles, then the connections it still has are counted.
    time.sleep(a.hold)
    held_rss, ws_held = rss(a.pid), (rss(a.wineserver_pid) if a.wineserver_pid else None)
    held_fds = fd_count(a.pid)
    poller = selectors.DefaultSelector()
    for s in held:
        poller.register(s, selectors.EVENT_READ)
    dropped = len(poller.select(0))  # readable while idle: the server closed it
    poller.close()
    died = held_rss is None
    for s in held:
        s.close()
    n = max(1, len(held))
    per = None if died else (held_rss - base) / n
    ws_per = (ws_held - ws_base) / n if ws_base and ws_held else None
    final, _ = (None, None) if died else settle(a.pid, base, 16 * MIB, a.settle)
    say(tool, f"reached {len(held)} idle connections of {a.connections} asked;"
        f" {dropped} closed by the server while held {a.hold:g} s")
    if died:
        say(tool, "the server DIED")
    else:
        say(tool, f"server RSS {mib(base)} -> {mib(held_rss)} MiB: {per / 1024:.1f} KiB per"
            f" connection; fds {base_fds} -> {held_fds}; after closing {mib(final)} MiB")
    if ws_per is not None:
        say(tool, f"wine server RSS {mib(ws_base)} -> {mib(ws_held)} MiB: {ws_per / 1024:.1f} KiB"
            f" per connection")
    errors = connect_failed + sum(faults.values()) + dropped
    ok = not died and errors == 0 and len(held) == a.connections
    if a.max_per_conn and per is not None and per > a.max_per_conn * 1024:
        ok = False
    return result(tool, ok, reached=f"{len(held)}/{a.connections}", errors=errors,
                  kib_per_conn="-" if per is None else f"{per / 1024:.1f}",
                  wineserver_kib_per_conn="-" if ws_per is None else f"{ws_per / 1024:.1f}",
                  died="yes" if died else "no")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="tool", required=True)

    def common(q):
        q.add_argument("--port", type=int, required=True)
        q.add_argument("--pid", type=int, required=True, help="the server's process")
        q.add_argument("--wineserver-pid", type=int, default=0)
        q.add_argument("--timeout", type=float, default=10, help="one answer's limit, s")

    q = sub.add_parser("pipeline-noread")
    common(q)
    q.add_argument("--attackers", type=int, default=4)
    q.add_argument("--duration", type=float, default=30)
    q.add_argument("--path", default="/big.bin")
    q.add_argument("--victim-path", default="/index.html")
    q.add_argument("--victim-file", required=True, help="the local file the victim gets")
    q.add_argument("--victim-interval", type=float, default=0.1)
    q.add_argument("--victim-timeout", type=float, default=2,
                   help="s within which each victim answer must be in whole")
    q.add_argument("--fresh", action="store_true", help="a new connection per victim request")
    q.add_argument("--sample", type=float, default=0.5)
    q.add_argument("--max-growth", type=float, default=64, help="MiB")
    q.add_argument("--return-within", type=float, default=16, help="MiB")
    q.add_argument("--settle", type=float, default=10, help="s to wait for the memory")
    q.add_argument("--max-sent", type=float, default=64,
                   help="MiB of requests each attacker may get into the server")
    q.add_argument("--abort-growth", type=float, default=1024,
                   help="MiB of growth that ends the attack early (0: never)")

    q = sub.add_parser("request-noread")
    common(q)
    q.add_argument("--clients", type=int, default=300)
    q.add_argument("--path", default="/huge.bin",
                   help="a file larger than the socket buffers take (8 MiB on loopback)")
    q.add_argument("--within", type=float, default=45, help="s for the server to close all")
    q.add_argument("--rcvbuf", type=int, default=4096)
    q.add_argument("--rate", type=float, default=1000, help="connections per second")

    q = sub.add_parser("many-idle")
    common(q)
    q.add_argument("--connections", type=int, default=10000)
    q.add_argument("--rate", type=float, default=2000, help="connections per second")
    q.add_argument("--path", default="/index.html")
    q.add_argument("--hold", type=float, default=3, help="s the idle connections are held")
    q.add_argument("--settle", type=float, default=10)
    q.add_argument("--max-per-conn", type=float, default=0,
                   help="KiB of server memory per idle connection beyond which it fails (0: report)")

    a = p.parse_args()
    try:
        return {"pipeline-noread": pipeline_noread, "request-noread": request_noread,
                "many-idle": many_idle}[a.tool](a)
    except (OSError, RuntimeError) as e:
        say(a.tool, f"could not run: {e}")
        return 2


if __name__ == "__main__":
    sys.exit(main())
