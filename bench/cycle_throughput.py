"""A whole backup cycle of one task, timed step by step, against the same steps
done by standard tools in the same run. Started by bench/cycle_throughput.

Ours: cycle_throughput_bench runs TBackupCycle as `quorvelctl run` does: the
TDS test peer writes the backups (bench/cycle_tds_peer.py copies generated
backup-like files, as the server writes them), quorvelzip packs the backup
folder, the archive goes to a Ceph RADOS Gateway on 127.0.0.1 and then by
mail to an SMTP sink in this process. The tools: `cp` of the same files, `zip
-r -6` of the backup folder, one `curl -T` PUT (unsigned payload, nothing
hashed) and `curl` smtp:// with the zip as a base64 MIME part. Each round runs
both in turn; the fastest time of each step is kept. Everything the first
round produced is checked before any figure is printed: our mailed attachment
is the archive the bucket holds (size and SHA-256), 7zz tests it and it
extracts to the backup files byte for byte; zip's archive passes 7zz t, every
upload has its size in the bucket, the sink received at least the
attachment's base64 lines.

Usage: cycle_throughput.py BENCH QUORVELZIP CEPH_PEER MiB ROUNDS
"""
import binascii
import filecmp
import hashlib
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archiver_speed  # noqa: E402  (the backup-like data)

bench, quorvelzip, peer = sys.argv[1], sys.argv[2], sys.argv[3]
mib, rounds = int(sys.argv[4]), int(sys.argv[5])
here = os.path.dirname(os.path.abspath(__file__))
PORT = 17680
NEEDED = {"time": "time", "ceph-mon": "ceph-mon", "ceph-osd": "ceph-osd", "radosgw": "radosgw", "s3cmd": "s3cmd",
          "curl": "curl", "zip": "zip", "7zz": "7zip"}

if os.geteuid() != 0:
    sys.exit("cycle_throughput: the gateway (Ceph) needs root")
missing = sorted({package for tool, package in NEEDED.items() if shutil.which(tool) is None})
if missing:
    sys.exit("cycle_throughput: missing " + " ".join(missing) +
             " (apt-get install --no-install-recommends " + " ".join(missing) + ")")


class Sink(socketserver.ThreadingTCPServer):
    """An SMTP sink: answers every command, counts each message's bytes and,
    when asked, keeps the next message in a file."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SinkSession)
        self.lock = threading.Lock()
        self.keep_next = None  # a path: the next message goes there
        self.received = []     # the message sizes, in order

    def take_spool(self):
        with self.lock:
            path, self.keep_next = self.keep_next, None
            return path


class SinkSession(socketserver.BaseRequestHandler):
    MARK = b"\r\n.\r\n"

    def handle(self):
        sock = self.request
        sock.settimeout(120)
        sock.sendall(b"220 sink\r\n")
        buffer = bytearray(1 << 20)
        pending = b""
        while True:
            while b"\n" not in pending:
                n = sock.recv_into(buffer)
                if n == 0:
                    return
                pending += bytes(buffer[:n])
            line, _, pending = pending.partition(b"\n")
            verb = line.strip().upper()
            if verb.startswith(b"EHLO"):
                sock.sendall(b"250-sink\r\n250 8BITMIME\r\n")
            elif verb.startswith(b"DATA"):
                sock.sendall(b"354 go\r\n")
                pending = self.data(sock, buffer, pending)
                if pending is None:
                    return
                sock.sendall(b"250 queued\r\n")
            elif verb.startswith(b"QUIT"):
                sock.sendall(b"221 bye\r\n")
                return
            else:
                sock.sendall(b"250 ok\r\n")

    def data(self, sock, buffer, pending):
        """Reads one message up to CR LF . CR LF; returns what followed it
        (None when the client went away first)."""
        spool_path = self.server.take_spool()
        spool = open(spool_path, "wb") if spool_path else None
        try:
            tail = b"\r\n"  # the DATA line's end: an empty message ends at once
            size = 0        # message bytes so far
            chunk = pending
            while True:
                # Where the message ends in this chunk (after the mark's CR LF):
                # a mark that starts in the tail gives an end at or before 0.
                at = (tail + chunk[:4]).find(self.MARK)
                if at >= 0:
                    end = at - len(tail) + 2
                else:
                    at = chunk.find(self.MARK)
                    end = at + 2 if at >= 0 else None
                if end is not None:
                    if spool and end > 0:
                        spool.write(chunk[:end])
                    size += end
                    if spool:
                        spool.truncate(size)
                    with self.server.lock:
                        self.server.received.append(size)
                    return chunk[end + 3:]
                if spool:
                    spool.write(chunk)
                size += len(chunk)
                tail = (tail + chunk)[-4:]
                n = sock.recv_into(buffer)
                if n == 0:
                    return None
                chunk = bytes(buffer[:n])
        finally:
            if spool:
                spool.close()


work = tempfile.mkdtemp(prefix="quorvel-cycle-bench-")
os.chmod(work, 0o700)
gateway = os.path.join(work, "gateway")
children = []


def cleanup(*_):
    for child in children:
        child.kill()
        child.wait()
    subprocess.run([peer, "stop", gateway], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)


signal.signal(signal.SIGINT, lambda *a: (cleanup(), sys.exit(130)))
signal.signal(signal.SIGTERM, lambda *a: (cleanup(), sys.exit(143)))


def run(argv, cwd=None):
    """Runs one program; returns (seconds, its peak RSS in MiB, its output). GNU
    time reports the memory: a child forked from this Python would count
    Python's pages as its own."""
    report = os.path.join(work, "time.txt")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, cwd=cwd, stdout=out, stderr=err)
        seconds = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        if done.returncode != 0:
            raise SystemExit("cycle_throughput: %s failed: %s %s" % (
                os.path.basename(argv[0]), out.read().decode(errors="replace").strip()[-600:],
                err.read().decode(errors="replace").strip()[-600:]))
        with open(report) as f:
            kib = int(f.read().split()[-1])
        return seconds, kib / 1024, out.read().decode(errors="replace")


def attachment_of(message_path):
    """The bytes of the largest base64 part of a stored message."""
    with open(message_path, "rb") as f:
        data = f.read()
    best = b""
    for part in re.split(rb"\r\n--[^\r\n]*\r\n", data):
        head, _, body = part.partition(b"\r\n\r\n")
        if b"base64" in head.lower() and len(body) > len(best):
            best = body
    return binascii.a2b_base64(best)  # line ends and the closing boundary are no base64


def base64_size(size):
    """The least a base64 MIME body of `size` bytes takes: 76 characters and CR LF a line."""
    chars = (size + 2) // 3 * 4
    return chars + (chars + 75) // 76 * 2


try:
    started = subprocess.run([peer, "start", gateway, str(PORT)], capture_output=True, text=True)
    if started.returncode != 0:
        sys.exit("cycle_throughput: the gateway did not start: " + started.stderr.strip())
    env = dict(line.split("=", 1) for line in open(os.path.join(gateway, "peer.env")).read().split())
    bucket, endpoint = env["bucket"], env["endpoint"]
    curl_config = os.path.join(work, "curl.cfg")  # the keys never on a command line
    with open(os.open(curl_config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write('user = "%s:%s"\n' % (env["access_key"], env["secret_key"]))
    signed = ["curl", "-fsS", "-K", curl_config, "--aws-sigv4", "aws:amz:us-east-1:s3",
              "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]

    def head(key):
        """The object's size and stored SHA-256 from a HEAD request."""
        out = subprocess.run(signed + ["-I", "%s/%s/%s" % (endpoint, bucket, key)], capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("cycle_throughput: HEAD %s failed: %s" % (key, out.stderr.strip()))
        fields = dict((k.strip().lower(), v.strip()) for k, _, v in
                      (line.partition(":") for line in out.stdout.splitlines()) if v)
        return int(fields.get("content-length", -1)), fields.get("x-amz-meta-sha256", "")

    def remove(key):
        subprocess.run(signed + ["-X", "DELETE", "%s/%s/%s" % (endpoint, bucket, key)], check=True)
        subprocess.run([peer, "gc", gateway], check=True)

    # The backups the server writes: backup-like pages, three databases.
    template = os.path.join(work, "template")
    generated = os.path.join(work, "generated")
    os.makedirs(template)
    t = time.monotonic()
    archiver_speed.generate(generated, mib)
    databases = []
    for root, _, files in os.walk(generated):
        for f in files:
            os.rename(os.path.join(root, f), os.path.join(template, f))
            databases.append(f[:-len(".bak")])
    shutil.rmtree(generated)
    databases.sort()
    total = sum(os.path.getsize(os.path.join(template, d + ".bak")) for d in databases)
    print("backup-like data: %d databases, %.0f MiB, generated in %.0f s" % (len(databases), total / 2 ** 20,
                                                                              time.monotonic() - t))

    record = os.path.join(work, "tds.jsonl")
    tds = subprocess.Popen([sys.executable, os.path.join(here, "cycle_tds_peer.py"), template, "--record", record],
                           stdout=subprocess.PIPE, text=True)
    children.append(tds)
    tds_port = int(tds.stdout.readline())
    sink = Sink()
    threading.Thread(target=sink.serve_forever, daemon=True).start()

    folder = os.path.join(work, "quorvel")  # stands for the program's folder
    backup = os.path.join(folder, "backup")
    os.makedirs(backup)
    shutil.copy(quorvelzip, os.path.join(folder, "quorvelzip"))
    reference = os.path.join(work, "reference")
    ref_backup = os.path.join(reference, "backup")
    os.makedirs(ref_backup)
    ref_archive = os.path.join(reference, "archive.zip")
    spooled = os.path.join(work, "message.eml")

    steps = ["backup", "archive", "upload", "mail"]
    tools = {"backup": "cp", "archive": "zip -r -6", "upload": "curl -T", "mail": "curl smtp"}
    ours_times = {s: [] for s in steps}
    tool_times = {s: [] for s in steps}
    ours_totals, tool_totals = [], []
    peaks = {"quorvel (cycle)": 0.0, "quorvelzip": 0.0, "cp": 0.0, "zip": 0.0, "curl -T": 0.0, "curl smtp": 0.0}
    connect_best = None
    pauses = 0.0
    archive_ratio = None
    for round_number in range(1, rounds + 1):
        check = round_number == 1
        # ---- ours
        for d in databases:
            path = os.path.join(backup, d + ".bak")
            if os.path.exists(path):
                os.remove(path)
        if check:
            sink.keep_next = spooled
        received = len(sink.received)
        _, _, out = run([bench, folder, "127.0.0.1,%d" % tds_port, str(sink.server_address[1]), os.path.join(
            gateway, "peer.env"), ", ".join(databases)])
        result = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        if result.get("outcome") != "sent":
            raise SystemExit("cycle_throughput: our cycle ended %s: %s" % (result.get("outcome"), result.get("error")))
        archive_bytes = int(result["archive_bytes"])
        key = result["upload_uri"].split("/", 3)[3]
        if len(sink.received) != received + 1 or sink.received[-1] < base64_size(archive_bytes):
            raise SystemExit("cycle_throughput: the sink did not receive our whole archive")
        size, sha = head(key)
        if size != archive_bytes or sha != result["sha256"]:
            raise SystemExit("cycle_throughput: the bucket holds %d bytes (SHA-256 %s) of our %d-byte archive" % (
                size, sha, archive_bytes))
        if check:
            attachment = attachment_of(spooled)
            os.remove(spooled)
            if len(attachment) != archive_bytes or hashlib.sha256(attachment).hexdigest() != result["sha256"]:
                raise SystemExit("cycle_throughput: the mailed attachment is not the archive the bucket holds")
            mailed = os.path.join(work, "mailed.zip")
            with open(mailed, "wb") as f:
                f.write(attachment)
            del attachment
            if subprocess.run(["7zz", "t", "-bd", mailed], stdout=subprocess.DEVNULL).returncode != 0:
                raise SystemExit("cycle_throughput: 7zz does not accept the archive we mailed")
            extracted = os.path.join(work, "extracted")
            subprocess.run(["7zz", "x", "-bd", "-o" + extracted, mailed], stdout=subprocess.DEVNULL, check=True)
            found = {f: os.path.join(r, f) for r, _, fs in os.walk(extracted) for f in fs}
            if sorted(found) != sorted(d + ".bak" for d in databases) or not all(
                    filecmp.cmp(found[d + ".bak"], os.path.join(template, d + ".bak"), shallow=False)
                    for d in databases):
                raise SystemExit("cycle_throughput: the mailed archive does not extract to the backups")
            shutil.rmtree(extracted)
            os.remove(mailed)
            archive_ratio = archive_bytes / total
        remove(key)
        for s in steps:
            ours_times[s].append(float(result[s]))
        ours_totals.append(sum(float(result[s]) for s in steps))
        connect = float(result.get("connect", "nan"))
        connect_best = connect if connect_best is None else min(connect_best, connect)
        pauses = float(result["pauses_skipped"])
        peaks["quorvel (cycle)"] = max(peaks["quorvel (cycle)"], int(result["rss_kib"]) / 1024)
        peaks["quorvelzip"] = max(peaks["quorvelzip"], int(result["archiver_rss_kib"]) / 1024)

        # ---- the tools
        for f in os.listdir(ref_backup):
            os.remove(os.path.join(ref_backup, f))
        if os.path.exists(ref_archive):
            os.remove(ref_archive)
        times = {}
        times["backup"], rss, _ = run(["cp"] + [os.path.join(template, d + ".bak") for d in databases] + [ref_backup])
        peaks["cp"] = max(peaks["cp"], rss)
        times["archive"], rss, _ = run(["zip", "-q", "-r", "-6", ref_archive, "."], cwd=ref_backup)
        peaks["zip"] = max(peaks["zip"], rss)
        zip_bytes = os.path.getsize(ref_archive)
        if check and subprocess.run(["7zz", "t", "-bd", ref_archive], stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("cycle_throughput: 7zz does not accept zip's archive")
        key = "bench/tools/%d.zip" % round_number
        times["upload"], rss, _ = run(signed + ["-T", ref_archive,
                                                "%s/%s/%s" % (endpoint, bucket, key)])
        peaks["curl -T"] = max(peaks["curl -T"], rss)
        if head(key)[0] != zip_bytes:
            raise SystemExit("cycle_throughput: the bucket lacks part of zip's archive")
        remove(key)
        received = len(sink.received)
        times["mail"], rss, _ = run(["curl", "-sS", "--max-time", "900", "smtp://127.0.0.1:%d" % sink.server_address[1],
                                     "--mail-from", "backup@example.com", "--mail-rcpt", "ops@example.com",
                                     "-F", "=@%s;type=application/octet-stream;encoder=base64" % ref_archive,
                                     "-H", "Subject: archive.zip"])
        peaks["curl smtp"] = max(peaks["curl smtp"], rss)
        if len(sink.received) != received + 1 or sink.received[-1] < base64_size(zip_bytes):
            raise SystemExit("cycle_throughput: the sink did not receive zip's whole archive from curl")
        for s in steps:
            tool_times[s].append(times[s])
        tool_totals.append(sum(times.values()))

    print("A whole cycle of a %.0f MiB backup (%d databases), %d round%s, fastest time of each step kept; "
          "%d CPUs" % (total / 2 ** 20, len(databases), rounds, "" if rounds == 1 else "s", len(os.sched_getaffinity(0))))
    print("%-10s %10s   %-10s %10s %14s" % ("step", "quorvel s", "tool", "tool s", "quorvel/tool"))
    for s in steps:
        ours, theirs = min(ours_times[s]), min(tool_times[s])
        print("%-10s %10.2f   %-10s %10.2f %14.2f" % (s, ours, tools[s], theirs, ours / theirs))
    ours, theirs = min(ours_totals), min(tool_totals)
    print("%-10s %10.2f   %-10s %10.2f %14.2f" % ("cycle", ours, "the four", theirs, ours / theirs))
    print("quorvel/tool: time against the tool's (below 1: faster). Every round's cycle (s): quorvel %s; tools %s"
          % (" ".join("%.2f" % x for x in ours_totals), " ".join("%.2f" % x for x in tool_totals)))
    print("backup: of it connecting %.3f s; the rest is the server writing the files (cp's work)" % connect_best)
    print("archive: quorvelzip %.4f of the data, zip %.4f" % (archive_ratio, zip_bytes / total))
    print("not counted (waits by design, not work): the delays between the steps and the pauses, %.0f s a cycle "
          "here (2 s after each database, 5 s after starting the archiver)" % pauses)
    print("peak RSS (MiB): " + ", ".join("%s %.1f" % (name, peak) for name, peak in peaks.items()))
finally:
    cleanup()
