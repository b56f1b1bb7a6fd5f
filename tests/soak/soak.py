#!/usr/bin/env python3
"""The soak: `korvel serve` hammered from every side for a fixed time.

Load, all at once, until the time is up:
  - injectors: `korvel inject --now` replaying a capture of logged and
    unlogged packets over several connections, again and again;
  - control clients on the device socket: add, delete, list, count and zero
    rules numbered 100-199, never rule 1 and never all rules;
  - churn: opens and closes of the device socket, some cut mid-frame;
  - peers that send broken frames to both sockets.

Then the checks:
  - serve is alive until told to stop and exits 0 (its unload check passed);
  - its memory is flat after the warm-up;
  - rule 1, a count rule that stays in place at the head of the list, counted
    exactly the packets the injectors had judged, and exactly their bytes;
  - every line of the log files is well-formed;
  - the numbered lines and the skip counts account for every number from 1
    to the last.
Prints one line of figures per check and "soak: passed" or "soak: FAILED".
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from packet_builder import (LINKTYPE_RAW, icmp, ipstack_frame, ipstack_header,  # noqa: E402
                            ipv4_packet, pcap_header, pcap_record, tcp, udp)

IOCTL_FILTER_START = 0x432320C0
IOCTL_RULE_ADD = 0x432320C8
IOCTL_RULE_DELETE = 0x4323A0CC
IOCTL_RULE_COUNT = 0x432320D8
IOCTL_RULE_LIST = 0x432320DC
IOCTL_RULE_ZERO = 0x432320E0
ACCESS_READ, ACCESS_WRITE = 1, 2
RECORD = 192
MAX_RULES = 160

# The capture's addresses: 10.1/16 is logged by rule 2, 10.2/16 is not;
# packets from 10.3/16 are outgoing (inject --local).
LOGGED_NET, QUIET_NET, LOCAL_NET = (10, 1), (10, 2), (10, 3)


def fail(message):
    print("soak: FAILED: " + message, flush=True)
    sys.exit(1)


# --- The capture ---------------------------------------------------------------

def make_capture(path, count, logged, rng):
    """A raw-IP pcap of count packets, the share logged of them to the logged
    net; returns the sum of their IP total lengths."""
    total_bytes = 0
    with open(path, "wb") as f:
        f.write(pcap_header(LINKTYPE_RAW))
        for i in range(count):
            net = LOGGED_NET if rng.random() < logged else QUIET_NET
            dst = [*net, rng.randrange(256), rng.randrange(1, 255)]
            src = [*LOCAL_NET, 0, 7] if rng.random() < 0.4 else [192, 168, 1, rng.randrange(1, 255)]
            kind = rng.randrange(3)
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 64)))
            if kind == 0:
                sport, dport = rng.randrange(1024, 65535), rng.choice([53, 123, 137, 5000])
                packet = ipv4_packet(17, src, dst, udp(sport, dport, payload))
            elif kind == 1:
                flags = rng.choice([0x02, 0x12, 0x10, 0x18, 0x11, 0x04])
                options = rng.choice([b"", bytes([2, 4, 5, 0xB4]), bytes([1, 1, 4, 2])])
                transport = tcp(rng.randrange(1024, 65535), rng.choice([22, 80, 443]), flags,
                                options, seq=i, payload=payload)
                packet = ipv4_packet(6, src, dst, transport)
            else:
                transport = icmp(rng.choice([0, 8, 3, 11]), seq=i & 0xFF, payload=payload)
                packet = ipv4_packet(1, src, dst, transport)
            total_bytes += len(packet)
            f.write(pcap_record(1000000000 + i, 0, packet))
    return total_bytes


# --- The device socket -----------------------------------------------------------

def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class Device:
    def __init__(self, path, access):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(struct.pack("<I", access))
        (self.status,) = struct.unpack("<I", read_exact(self.sock, 4))
        if self.status != 0:
            raise ConnectionError("open refused: 0x%08x" % self.status)

    def request(self, code, data=b"", out_length=0):
        self.sock.sendall(struct.pack("<III", code, len(data), out_length) + data)
        status, information, n = struct.unpack("<III", read_exact(self.sock, 12))
        return status, information, read_exact(self.sock, n)

    def close(self):
        self.sock.close()


def rule_record(number, flags, protocol=0, dst=(0, 0, 0, 0), dst_mask=(0, 0, 0, 0)):
    r = bytearray(RECORD)
    struct.pack_into("<I", r, 4, flags)
    struct.pack_into("<4s4s", r, 0x24, bytes(dst), b"\0\0\0\0")
    struct.pack_into("<4s", r, 0x2C, bytes(dst_mask))
    struct.pack_into("<HB", r, 0x30, number, protocol)
    return bytes(r)


def list_rules(device):
    status, _, data = device.request(IOCTL_RULE_COUNT, b"", 4)
    (count,) = struct.unpack("<I", data)
    status, _, data = device.request(IOCTL_RULE_LIST, b"", RECORD * (count + 8))
    rules = []
    for at in range(0, len(data) - RECORD + 1, RECORD):
        number, = struct.unpack_from("<H", data, at + 0x30)
        flags, packets, nbytes = struct.unpack_from("<IQQ", data, at + 4)
        if number == 0 and flags == 0:
            break
        rules.append((number, flags, packets, nbytes))
    return rules


# --- Load ------------------------------------------------------------------------

class Load:
    def __init__(self, args, root, capture, capture_bytes):
        self.args = args
        self.root = root
        self.device_path = os.path.join(root, "dosdevices", "kor_vel")
        self.ipstack_path = os.path.join(root, "ipstack")
        self.capture = capture
        self.capture_bytes = capture_bytes
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.judged = 0          # packets the injectors had judged by the hook
        self.runs = 0            # whole replays of the capture
        self.requests = 0        # control requests answered
        self.opens = 0           # device opens by the churn
        self.broken = 0          # broken frames sent
        self.errors = []

    def note_error(self, text):
        with self.lock:
            self.errors.append(text)
        self.stop.set()

    def injector(self):
        pattern = re.compile(r"packets (\d+): (\d+) forwarded, (\d+) dropped, (\d+) malformed, "
                             r"(\d+) skipped")
        while not self.stop.is_set():
            done = subprocess.run(
                [self.args.korvel, "inject", "--root", self.root, "--now", "--local",
                 "%d.%d.0.0/16" % LOCAL_NET, "--parallel", str(self.args.connections),
                 self.capture], capture_output=True, text=True)
            m = pattern.search(done.stdout)
            if done.returncode != 0 or m is None:
                self.note_error("inject exited %d: %s" % (done.returncode, done.stderr.strip()))
                return
            packets, forwarded, dropped, malformed, skipped = map(int, m.groups())
            if malformed or skipped or forwarded + dropped != packets:
                self.note_error("inject judged other than every packet: " + done.stdout.strip())
                return
            with self.lock:
                self.judged += packets
                self.runs += 1

    def controller(self, seed):
        rng = random.Random(seed)
        try:
            device = Device(self.device_path, ACCESS_READ | ACCESS_WRITE)
            n = 0
            while not self.stop.is_set():
                op = rng.randrange(10)
                number = rng.randrange(100, 200)
                if op < 4:
                    action = rng.choice([0, 2, 3, 6])
                    flags = action | (0x1000 if rng.random() < 0.5 else 0)
                    record = bytearray(rule_record(number, flags, rng.choice([0, 1, 6, 17]),
                                                   (*QUIET_NET, 0, 0), (255, 255, 0, 0)))
                    struct.pack_into("<H", record, 0x88, rng.randrange(100, 300))  # skipto
                    status, info, out = device.request(IOCTL_RULE_ADD, bytes(record), RECORD)
                    stored = struct.unpack_from("<H", out, 0x30)[0] if len(out) == RECORD else -1
                    if status != 0 or info != RECORD or stored != number:
                        raise RuntimeError("add %d: status 0x%08x info %d" % (number, status, info))
                elif op < 7:
                    status, _, _ = device.request(IOCTL_RULE_DELETE, struct.pack("<I", number))
                elif op < 8:
                    status, _, _ = device.request(IOCTL_RULE_ZERO, struct.pack("<I", number))
                elif op < 9:
                    status, _, _ = device.request(IOCTL_RULE_COUNT, b"", 4)
                else:
                    rules = list_rules(device)
                    if not rules or rules[0][0] != 1:
                        raise RuntimeError("rule 1 is not first: %r" % (rules[:2],))
                    if len(rules) > MAX_RULES:
                        for r in rules[-20:]:
                            device.request(IOCTL_RULE_DELETE, struct.pack("<I", r[0]))
                    status = 0
                if status != 0:
                    raise RuntimeError("request op %d: status 0x%08x" % (op, status))
                n += 1
            device.close()
        except Exception as e:  # a refused request or a lost connection
            self.note_error("controller: %s" % e)
        with self.lock:
            self.requests += n

    def churn(self, seed):
        rng = random.Random(seed)
        n = 0
        while not self.stop.is_set():
            try:
                access = rng.choice([ACCESS_READ, ACCESS_READ | ACCESS_WRITE, 0])
                device = Device(self.device_path, access)
                if rng.random() < 0.5:
                    device.request(IOCTL_RULE_COUNT, b"", 4)
                if rng.random() < 0.3:
                    device.sock.sendall(struct.pack("<II", IOCTL_RULE_COUNT, 0))  # cut mid-frame
                device.close()
                n += 1
            except Exception as e:
                self.note_error("churn: %s" % e)
                break
        with self.lock:
            self.opens += n

    def breaker(self, seed):
        """Broken frames only: nothing here may reach the hook or touch a rule."""
        rng = random.Random(seed)
        n = 0
        while not self.stop.is_set():
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                if rng.random() < 0.5:
                    s.connect(self.ipstack_path)
                    kind = rng.randrange(5)
                    if kind == 0:    # a length beyond the largest packet
                        s.sendall(ipstack_header(1, 2, 70000 + rng.randrange(1 << 20)))
                    elif kind == 1:  # a time beyond the clock's range
                        late = (1 << 64) - 1 - rng.randrange(1000)
                        s.sendall(ipstack_header(1, 2, 20, late))
                    elif kind == 2:  # a header cut short
                        s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 20))))
                    elif kind == 3:  # a packet cut short
                        s.sendall(ipstack_header(1, 2, 60) + b"\0" * rng.randrange(60))
                    else:            # whole frames of bytes no IP stack takes (version 0)
                        for _ in range(rng.randrange(1, 8)):
                            length = rng.randrange(0, 80)
                            body = bytes([0]) + bytes(rng.randrange(256) for _ in range(length))
                            s.sendall(ipstack_frame(rng.randrange(4), 0xFFFFFFFF, body))
                            if read_exact(s, 1) != b"\x02":
                                raise RuntimeError("a malformed packet was not called malformed")
                else:
                    s.connect(self.device_path)
                    kind = rng.randrange(4)
                    if kind == 0:    # an open frame cut short
                        s.sendall(b"\x03\0")
                    else:
                        s.sendall(struct.pack("<I", ACCESS_READ | ACCESS_WRITE))
                        read_exact(s, 4)
                        if kind == 1:  # a buffer beyond what the host takes
                            s.sendall(struct.pack("<III", IOCTL_RULE_COUNT, (64 << 20) + 1, 4))
                        elif kind == 2:  # codes of other devices, odd lengths
                            code = rng.randrange(1 << 32)
                            if code >> 16 == 0x4323:
                                code ^= 0x10000
                            data = bytes(rng.randrange(256) for _ in range(rng.randrange(300)))
                            out_length = rng.randrange(5000)
                            s.sendall(struct.pack("<III", code, len(data), out_length) + data)
                            status, _, nreply = struct.unpack("<III", read_exact(s, 12))
                            read_exact(s, nreply)
                            if status != 0xC000000D:
                                raise RuntimeError("code 0x%08x: status 0x%08x" % (code, status))
                        else:  # lengths the codes ignore
                            s.sendall(struct.pack("<III", IOCTL_RULE_ADD, 191, 192) + b"\0" * 191)
                            read_exact(s, 12)
                            s.sendall(struct.pack("<III", IOCTL_RULE_DELETE, 8, 0) + b"\1" * 8)
                            read_exact(s, 12)
                            s.sendall(struct.pack("<III", IOCTL_RULE_LIST, 0, rng.randrange(191)))
                            _, _, nreply = struct.unpack("<III", read_exact(s, 12))
                            read_exact(s, nreply)
                s.close()
                n += 1
            except (ConnectionError, BrokenPipeError, ConnectionResetError):
                n += 1  # the host ended the connection, as it should
            except Exception as e:
                self.note_error("breaker: %s" % e)
                break
        with self.lock:
            self.broken += n


# --- Checks --------------------------------------------------------------------

LINE = re.compile(rb"^(\d{10}) (\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\t([^\r\n]*)$")
MESSAGE = re.compile(rb"^(\d+ (Deny|Accept|Count|SkipTo \d+|) (UDP|TCP) [\d.]+:[\d?]+ "
                     rb"[\d.]+:[\d?]+ (in|out) via if[0-9a-f]+"
                     rb"|\d+ (Deny|Accept|Count|SkipTo \d+|) ICMP:[\d?]+\.[\d?]+ [\d.]+ [\d.]+ "
                     rb"(in|out) via if[0-9a-f]+"
                     rb"|Entry \d+ cleared\.|Accounting cleared\.)$")
MARKERS = {b"--- begin ---", b"--- midnight ---", b"--- end ---"}
SKIP = re.compile(rb"^SKIP\t(\d+)$")


def check_logs(directory):
    """Streams every day file; a bitmap of the numbers seen keeps memory small."""
    files = sorted(f for f in os.listdir(directory)
                   if f.startswith("korvel") and f.endswith(".log"))
    if not files:
        fail("no log file in " + directory)
    seen = bytearray()
    count, last, skipped, lines = 0, 0, 0, 0
    for name in files:
        with open(os.path.join(directory, name), "rb") as f:
            for i, raw in enumerate(f, 1):
                lines += 1
                if not raw.endswith(b"\r\n"):
                    fail("%s:%d: a line without CR LF: %r" % (name, i, raw[:200]))
                line = raw[:-2]
                if line in MARKERS:
                    if line == b"--- midnight ---":
                        fail("%s:%d: the soak crossed a change of day" % (name, i))
                    continue
                m = SKIP.match(line)
                if m:
                    skipped += int(m.group(1))
                    continue
                m = LINE.match(line)
                if not m or not MESSAGE.match(m.group(9)):
                    fail("%s:%d: not a well-formed line: %r" % (name, i, line[:200]))
                n = int(m.group(1))
                if n == 0:
                    fail("%s:%d: a line numbered 0" % (name, i))
                if n // 8 >= len(seen):
                    seen.extend(bytes(n // 8 + 1 - len(seen) + (1 << 20)))
                if seen[n // 8] & (1 << (n % 8)):
                    fail("%s:%d: number %d appears twice" % (name, i, n))
                seen[n // 8] |= 1 << (n % 8)
                count += 1
                last = max(last, n)
    missing = last - count
    if missing != skipped:
        fail("numbers 1 to %d: %d missing, but the skip lines count %d" % (last, missing, skipped))
    return lines, last, skipped


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--korvel", required=True, help="the korvel program")
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--injectors", type=int, default=3)
    p.add_argument("--connections", type=int, default=2, help="connections per injector")
    p.add_argument("--controllers", type=int, default=3)
    p.add_argument("--churners", type=int, default=2)
    p.add_argument("--breakers", type=int, default=2)
    p.add_argument("--packets", type=int, default=20000, help="packets in the capture")
    p.add_argument("--logged", type=float, default=0.3, help="share of packets that rule 2 logs")
    p.add_argument("--cpus", type=int, default=0, help="emulated processors (default: the host's)")
    p.add_argument("--keep", action="store_true", help="keep the machine's directory")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="korvel-soak-")
    root = os.path.join(work, "root")
    rng = random.Random(7)
    capture = os.path.join(work, "soak.pcap")
    capture_bytes = make_capture(capture, args.packets, args.logged, rng)

    serve_cmd = [args.korvel, "serve", "--root", root, "--clock-start", "2004-03-07T09:00:00"]
    if args.cpus:
        serve_cmd += ["--cpus", str(args.cpus)]
    serve_err = open(os.path.join(work, "serve.err"), "w+")
    serve = subprocess.Popen(serve_cmd, stdout=subprocess.PIPE, stderr=serve_err, text=True)
    if "ready" not in (serve.stdout.readline() or ""):
        fail("serve did not come up: " + open(serve_err.name).read().strip())

    ctl = [args.korvel, "ctl", "--root", root]
    for words in (["number=1", "action=count"],
                  ["number=2", "action=count", "log", "dst=%d.%d.0.0/16" % LOGGED_NET]):
        subprocess.run(ctl + ["add"] + words, check=True, capture_output=True)
    subprocess.run(ctl + ["start"], check=True, capture_output=True)

    load = Load(args, root, capture, capture_bytes)
    workers = [threading.Thread(target=load.injector) for _ in range(args.injectors)]
    for body, n, seed in ((load.controller, args.controllers, 100),
                          (load.churn, args.churners, 200), (load.breaker, args.breakers, 300)):
        workers += [threading.Thread(target=body, args=(seed + i,)) for i in range(n)]
    started = time.monotonic()
    for w in workers:
        w.start()

    samples = []
    warm_up = max(5.0, args.seconds * 0.2)
    while time.monotonic() - started < args.seconds and not load.stop.is_set():
        time.sleep(1)
        if serve.poll() is not None:
            load.stop.set()
            fail("serve ended during the soak with status %d: %s"
                 % (serve.returncode, open(serve_err.name).read().strip()))
        samples.append((time.monotonic() - started, rss_kib(serve.pid)))
    load.stop.set()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - started
    if load.errors:
        fail("; ".join(load.errors[:5]))

    # Let the writer empty the queue, then read rule 1 and stop the host.
    time.sleep(2)
    device = Device(load.device_path, ACCESS_READ)
    rules = list_rules(device)
    device.close()
    keeper = rules[0]
    serve.send_signal(signal.SIGTERM)
    try:
        status = serve.wait(timeout=60)
    except subprocess.TimeoutExpired:
        serve.kill()
        fail("serve did not stop within 60 s of SIGTERM")
    if status != 0:
        fail("serve exited %d: %s" % (status, open(serve_err.name).read().strip()))

    print("soak: %.0f s; %d injectors x %d connections, %d controllers, %d churners, %d breakers"
          % (elapsed, args.injectors, args.connections, args.controllers, args.churners,
             args.breakers))
    print("soak: %d packets judged (%.0f/s) in %d replays; %d control requests; %d opens; "
          "%d broken frames" % (load.judged, load.judged / elapsed, load.runs, load.requests,
                                load.opens, load.broken))

    if keeper[0] != 1 or keeper[2] != load.judged or keeper[3] != load.runs * capture_bytes:
        fail("rule 1 counted %d packets and %d bytes; the injectors had %d packets and %d bytes"
             % (keeper[2], keeper[3], load.judged, load.runs * capture_bytes))
    print("soak: rule 1 counted exactly the %d packets and %d bytes sent past it"
          % (keeper[2], keeper[3]))

    after = [kib for t, kib in samples if t >= warm_up and kib is not None]
    at_warm = after[0] if after else None
    if at_warm is None:
        fail("no memory samples after the warm-up")
    peak = max(after)
    allowed = at_warm * 1.10 + 8 * 1024
    # The stand-in's pool delays the reuse of freed blocks through a 4 MiB
    # quarantine, so its pages are touched for the first minute or so of
    # rule churn; the allowance covers that much.
    known = [kib for t, kib in samples if kib is not None]
    quarter = known[len(known) // 4::max(1, len(known) // 4)]
    print("soak: memory after %.0f s warm-up %d KiB, peak %d KiB, at the end %d KiB "
          "(quarters: %s KiB)" % (warm_up, at_warm, peak, after[-1],
                                  ", ".join(str(k) for k in quarter)))
    if peak > allowed:
        fail("memory grew from %d KiB to %d KiB after the warm-up" % (at_warm, peak))

    lines, last, skipped = check_logs(os.path.join(root, "SystemRoot", "security", "logs"))
    print("soak: %d log lines well-formed; numbers 1 to %d all written or counted in skip lines "
          "(%d skipped)" % (lines, last, skipped))
    print("soak: serve exited 0: the unload left nothing behind")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("soak: kept " + work)
    print("soak: passed")


if __name__ == "__main__":
    main()
