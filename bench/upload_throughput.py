"""Uploads one generated archive to a local Ceph RADOS Gateway with our client
and with s3cmd, rclone and curl, in rounds, and prints time, rate and peak
memory side by side with the ratios. Started by bench/upload_throughput."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

bench, peer, mib, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PORT = 17580
NEEDED = {"ceph-mon": "ceph-mon", "ceph-osd": "ceph-osd", "radosgw": "radosgw", "s3cmd": "s3cmd",
          "rclone": "rclone", "curl": "curl"}

if os.geteuid() != 0:
    sys.exit("upload_throughput: the gateway (Ceph) needs root")
missing = sorted({package for tool, package in NEEDED.items() if shutil.which(tool) is None})
if missing:
    sys.exit("upload_throughput: missing " + " ".join(missing) +
             " (apt-get install --no-install-recommends " + " ".join(missing) + ")")

work = tempfile.mkdtemp(prefix="quorvel-upload-bench-")
os.chmod(work, 0o700)
gateway = os.path.join(work, "gateway")


def cleanup(*_):
    subprocess.run([peer, "stop", gateway], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)


signal.signal(signal.SIGINT, lambda *a: (cleanup(), sys.exit(130)))
signal.signal(signal.SIGTERM, lambda *a: (cleanup(), sys.exit(143)))


def run(argv, env=None):
    """Runs one contender; returns (seconds, its peak RSS in MiB, its output)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        # wait4 gives the resource usage of exactly this process.
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            raise RuntimeError(argv[0] + " failed: " + err.read().decode(errors="replace").strip()[-400:])
        return seconds, usage.ru_maxrss / 1024, out.read().decode(errors="replace")


try:
    started = subprocess.run([peer, "start", gateway, str(PORT)], capture_output=True, text=True)
    if started.returncode != 0:
        sys.exit("upload_throughput: the gateway did not start: " + started.stderr.strip())
    env = dict(line.split("=", 1) for line in open(os.path.join(gateway, "peer.env")).read().split())
    bucket, endpoint = env["bucket"], env["endpoint"]

    archive = os.path.join(work, "archive.rar")
    size = mib * 1024 * 1024
    with open(archive, "wb") as out:
        for _ in range(mib):
            out.write(os.urandom(1024 * 1024))

    # The keys reach the other clients through 0600 files and the environment,
    # never their command lines.
    curl_config = os.path.join(work, "curl.cfg")
    with open(os.open(curl_config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
        out.write('user = "%s:%s"\n' % (env["access_key"], env["secret_key"]))
    rclone_env = dict(os.environ, RCLONE_CONFIG_GW_TYPE="s3", RCLONE_CONFIG_GW_PROVIDER="Ceph",
                      RCLONE_CONFIG_GW_ENDPOINT=endpoint, RCLONE_CONFIG_GW_ACCESS_KEY_ID=env["access_key"],
                      RCLONE_CONFIG_GW_SECRET_ACCESS_KEY=env["secret_key"], RCLONE_CONFIG_GW_REGION="us-east-1",
                      RCLONE_CONFIG=os.path.join(work, "rclone.conf"))
    # A CA bundle named for AWS's SDK makes rclone's plain-http transport fail.
    rclone_env.pop("AWS_CA_BUNDLE", None)
    contenders = [
        ("quorvel", lambda key: ([bench, "upload", gateway, archive, key], None)),
        ("s3cmd put", lambda key: (["s3cmd", "-c", os.path.join(gateway, "s3cfg"), "--no-progress", "put", archive,
                                    "s3://%s/%s" % (bucket, key)], None)),
        ("rclone copyto", lambda key: (["rclone", "copyto", archive, "gw:%s/%s" % (bucket, key)], rclone_env)),
        ("curl -T (unsigned)", lambda key: (["curl", "-fsS", "-K", curl_config, "--aws-sigv4", "aws:amz:us-east-1:s3",
                                             "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", archive,
                                             "%s/%s/%s" % (endpoint, bucket, key)], None)),
    ]
    best = {name: None for name, _ in contenders}
    peak = {name: 0.0 for name, _ in contenders}
    times = {name: [] for name, _ in contenders}
    parts = ""
    for round_number in range(1, rounds + 1):
        for name, command in contenders:
            key = "bench/%d/%s.rar" % (round_number, name.split()[0])
            argv, child_env = command(key)
            seconds, rss, out = run(argv, child_env)
            if name == "quorvel":
                parts = out.split()[1]
            checked = subprocess.run([bench, "check", gateway, key, str(size)], capture_output=True, text=True)
            if checked.returncode != 0:
                sys.exit("upload_throughput: %s did not store the whole archive: %s" % (name, checked.stderr.strip()))
            subprocess.run([peer, "gc", gateway], check=True)
            times[name].append(seconds)
            best[name] = seconds if best[name] is None else min(best[name], seconds)
            peak[name] = max(peak[name], rss)

    print("Upload of a %d MiB archive to Ceph's RADOS Gateway on 127.0.0.1, %d rounds (quorvel: %s parts, two in flight)"
          % (mib, rounds, parts))
    print("%-20s %9s %9s %12s   %s" % ("client", "best s", "MiB/s", "peak RSS MiB", "every round (s)"))
    for name, _ in contenders:
        print("%-20s %9.2f %9.1f %12.1f   %s" % (name, best[name], mib / best[name], peak[name],
                                               " ".join("%.2f" % t for t in times[name])))
    ours = best["quorvel"]
    print("quorvel's speed against s3cmd put: %.2f (aim: at least 2)" % (best["s3cmd put"] / ours))
    print("quorvel's speed against rclone copyto: %.2f (aim: above 1)" % (best["rclone copyto"] / ours))
    print("quorvel's speed against curl's unhashed PUT: %.2f (aim: at least 0.7, hashing every part)"
          % (best["curl -T (unsigned)"] / ours))
    print("quorvel's peak RSS: %.1f MiB (aim: under 64)" % peak["quorvel"])
finally:
    cleanup()
