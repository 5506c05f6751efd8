#!/usr/bin/python3
"""Packs one folder of generated backup-like data with the built-in archiver, with
Debian's `zip -r` and with `7zz a -tzip`, and prints wall time, CPU time, the
compressed size and peak resident memory of each side by side, with ratios
against zip. Then packs a folder of random bytes (a backup the server compressed
or encrypted) with the built-in archiver and copies it with `cp`, and prints the
rates side by side. Every archive is checked with `7zz t` and extracted and
compared byte for byte with its data before any figure is printed.

Usage: archiver_speed.py QUORVELZIP [MiB] [runs] [random MiB]
The data (default 1024 MiB, and 1024 MiB of random bytes; 0 skips them) is
generated under /tmp and deleted at the end.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import filecmp
import time

PAGE = 8192


def generate(folder, total_mib):
    """Database-backup-like files: 8 KiB pages with a header and rows drawn from a
    pool of records (repeated structure, varying keys), some empty pages and some
    pages of less compressible index and blob bytes."""
    rng = random.Random(20261210)
    words = [("%s-%d" % (w, i)).encode() for i, w in enumerate(
        ["customer", "order", "invoice", "北京", "上海", "payment", "shipped", "pending", "item", "warehouse"] * 20)]
    rows = []
    for _ in range(4000):
        fields = b"|".join(rng.choice(words) for _ in range(rng.randint(4, 12)))
        rows.append(fields + b"|" + str(rng.randint(0, 10 ** 6)).encode() + b"\n")
    blobs = [rng.randbytes(PAGE) for _ in range(64)]
    sizes = [total_mib // 2, total_mib * 3 // 8, total_mib - total_mib // 2 - total_mib * 3 // 8]
    names = ["sales.bak", "archive/history.bak", "master.bak"]
    page_number = 0
    for name, mib in zip(names, sizes):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb", buffering=1 << 20) as f:
            for _ in range(mib * (1 << 20) // PAGE):
                page_number += 1
                kind = page_number % 16
                header = struct.pack("<IIQQ", 0x50414745, kind, page_number, page_number * 2654435761 % 2 ** 64)
                if kind == 0:
                    body = b"\0" * (PAGE - len(header))
                elif kind == 1:
                    body = blobs[page_number % len(blobs)][: PAGE - len(header)]
                else:
                    parts, used = [], 0
                    key = page_number * 100
                    while used < PAGE - len(header):
                        row = b"%010d|" % key + rows[rng.randrange(len(rows))]
                        parts.append(row)
                        used += len(row)
                        key += 1
                    body = b"".join(parts)[: PAGE - len(header)]
                f.write(header + body)


def generate_random(folder, total_mib):
    """One file of random bytes, as a backup made WITH COMPRESSION looks to an archiver."""
    with open(os.path.join(folder, "sales_compressed.bak"), "wb") as f:
        for _ in range(total_mib):
            f.write(os.urandom(1 << 20))


def warm(source):
    """The same warm page cache for everyone."""
    subprocess.run(["cat"] + [os.path.join(r, f) for r, _, fs in os.walk(source) for f in fs],
                   stdout=subprocess.DEVNULL, check=True)


def same_tree(a, b):
    """Whether folders a and b hold the same files with the same bytes."""
    def files(root):
        return sorted(os.path.relpath(os.path.join(r, f), root) for r, _, fs in os.walk(root) for f in fs)
    names = files(a)
    if names != files(b):
        return False
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names)


def check_archive(name, archive, password, source, work):
    """7zz t, then 7zz x and a byte-for-byte comparison with the data."""
    flags = ["-p" + password] if password else []
    if subprocess.run(["7zz", "t", "-bd", archive] + flags, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise SystemExit("%s wrote an archive 7zz does not accept" % name)
    extracted = os.path.join(work, "extracted")
    shutil.rmtree(extracted, ignore_errors=True)
    if subprocess.run(["7zz", "x", "-bd", "-o" + extracted, archive] + flags, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise SystemExit("7zz cannot extract what %s wrote" % name)
    same = same_tree(source, extracted)
    shutil.rmtree(extracted, ignore_errors=True)
    if not same:
        raise SystemExit("%s: the extracted files differ from the data" % name)


def measure(argv, cwd, env, work):
    """Wall time, CPU seconds and peak RSS (MiB) of one run. GNU time reports the
    memory: a child forked from this Python would count Python's pages as its own."""
    report = os.path.join(work, "time.txt")
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + argv, cwd=cwd, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr.decode(errors="replace")))
    with open(report) as f:
        user, system, kib = f.read().split()[-3:]
    return wall, float(user) + float(system), int(kib) / 1024.0


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    quorvelzip = os.path.abspath(sys.argv[1])
    total_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    random_mib = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    for tool in ("zip", "7zz"):
        if not shutil.which(tool):
            raise SystemExit("%s is missing: apt-get install zip 7zip" % tool)
    work = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/tmp")
    try:
        print("%d CPU(s) available; %d round(s), best wall time kept" % (len(os.sched_getaffinity(0)), runs))
        if total_mib > 0:
            backup_like(quorvelzip, total_mib, runs, work)
        if random_mib > 0:
            incompressible(quorvelzip, random_mib, runs, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_rounds(tools, runs, source, work):
    """Runs every tool once per round, in turn; keeps each one's fastest run.
    The first run of each is checked before anything is printed."""
    out = os.path.join(work, "out")
    results = {}
    for run in range(runs):
        for name, argv, env, cwd, password in tools:
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            warm(source)
            wall, cpu, rss = measure(argv(out), cwd, env, work)
            made = [os.path.join(out, f) for f in os.listdir(out)]
            if len(made) != 1:
                raise SystemExit("%s left %r" % (name, made))
            size = os.path.getsize(made[0])
            if run == 0:
                if password is None:  # a copy: compared as it is
                    if not filecmp.cmp(made[0], os.path.join(source, os.listdir(source)[0]), shallow=False):
                        raise SystemExit("%s: the copy differs from the data" % name)
                else:
                    check_archive(name, made[0], password, source, work)
            best = results.get(name)
            if best is None or wall < best[0]:
                results[name] = (wall, cpu, rss, size)
    shutil.rmtree(out, ignore_errors=True)
    return results


def data_size(source):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(source) for f in fs)


def backup_like(quorvelzip, total_mib, runs, work):
    source = os.path.join(work, "source")
    os.makedirs(source)
    t = time.monotonic()
    generate(source, total_mib)
    original = data_size(source)
    print("backup-like data: %.0f MiB in %s, generated in %.0f s" % (original / 2 ** 20, source, time.monotonic() - t))
    plain_env = dict(os.environ, QUORVEL_ARCHIVE_PASSWORD="")
    one_env = dict(plain_env, QUORVEL_ZIP_THREADS="1")
    aes_env = dict(os.environ, QUORVEL_ARCHIVE_PASSWORD="bench-password")
    # Comparable levels: zlib's level 6 is both quorvelzip's and zip's default;
    # 7-Zip's -mx5 is its normal deflate level, -mx1 its fastest.
    ours = lambda out: [quorvelzip, "a", "-r", "-ag", out + "/", source + "/"]
    tools = [
        ("quorvelzip (-6)", ours, plain_env, None, ""),
        ("zip -r -6", lambda out: ["zip", "-q", "-r", "-6", os.path.join(out, "zip.zip"), "."], None, source, ""),
        ("quorvelzip 1 thread", ours, one_env, None, ""),
        ("7zz a -tzip -mx5", lambda out: ["7zz", "a", "-tzip", "-mx5", "-bd", os.path.join(out, "7z.zip"), "./*"],
         None, source, ""),
        ("7zz a -tzip -mx1", lambda out: ["7zz", "a", "-tzip", "-mx1", "-bd", os.path.join(out, "7z.zip"), "./*"],
         None, source, ""),
        ("quorvelzip AES-256", ours, aes_env, None, "bench-password"),
    ]
    results = run_rounds(tools, runs, source, work)
    shutil.rmtree(source, ignore_errors=True)
    zip_wall = results["zip -r -6"][0]
    print("%-20s %9s %9s %8s %9s %9s %10s %10s" % ("archiver", "wall s", "cpu s", "cores", "size MiB",
                                                     "ratio", "RSS MiB", "time/zip"))
    for name, _, _, _, _ in tools:
        wall, cpu, rss, size = results[name]
        print("%-20s %9.2f %9.2f %8.2f %9.1f %9.4f %10.1f %10.2f"
              % (name, wall, cpu, cpu / wall, size / 2 ** 20, size / original, rss, wall / zip_wall))
    print("ratio = archive size / data size; time/zip = wall time / zip's wall time (below 1: faster)")
    print("aims: quorvelzip time/zip <= 0.5 on two cores, RSS <= 64 MiB; its ratio within 0.5 %% of "
          "1 thread's (%.4f vs %.4f: %+.2f %%)" % (results["quorvelzip (-6)"][3] / original,
                                                   results["quorvelzip 1 thread"][3] / original,
                                                   100.0 * (results["quorvelzip (-6)"][3] /
                                                            results["quorvelzip 1 thread"][3] - 1)))
    print()


def incompressible(quorvelzip, total_mib, runs, work):
    source = os.path.join(work, "random")
    os.makedirs(source)
    generate_random(source, total_mib)
    original = data_size(source)
    print("random data (a compressed or encrypted backup): %.0f MiB" % (original / 2 ** 20))
    name = os.listdir(source)[0]
    plain_env = dict(os.environ, QUORVEL_ARCHIVE_PASSWORD="")
    tools = [
        ("quorvelzip", lambda out: [quorvelzip, "a", "-r", "-ag", out + "/", source + "/"], plain_env, None, ""),
        ("cp", lambda out: ["cp", os.path.join(source, name), out + "/"], None, None, None),
        # quorvelzip flushes its archive to the disk before it renames it; so does this copy.
        ("cp + sync", lambda out: ["sh", "-c", 'cp "$1" "$2/" && sync "$2/$3"', "sh", os.path.join(source, name),
                                   out, name], None, None, None),
    ]
    results = run_rounds(tools, runs, source, work)
    shutil.rmtree(source, ignore_errors=True)
    print("%-20s %9s %9s %10s %12s %10s" % ("program", "wall s", "MiB/s", "size MiB", "size/data-1", "RSS MiB"))
    for tool, _, _, _, _ in tools:
        wall, cpu, rss, size = results[tool]
        print("%-20s %9.2f %9.0f %10.1f %11.4f%% %10.1f" % (tool, wall, original / 2 ** 20 / wall, size / 2 ** 20,
                                                            100.0 * (size / original - 1), rss))
    ours = results["quorvelzip"][0]
    print("quorvelzip's rate / cp's: %.2f; / cp + sync's: %.2f (aim: >= 0.8); archive at most 0.1 %% larger"
          % (results["cp"][0] / ours, results["cp + sync"][0] / ours))


if __name__ == "__main__":  # bench/cycle_throughput.py borrows its data
    main()
