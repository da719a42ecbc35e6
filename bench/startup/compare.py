#!/usr/bin/env python3
"""Side-by-side start-up: the time from exec to the hosted page's load beacon (two frames after its
load event), and the process tree's PSS (total and anonymous) one second later, for each
candidate, alternating, over several rounds on one private X screen. Prints one line per run, the
medians, and each candidate's ratios to the first.

Usage: compare.py [--rounds N] NAME=COMMAND [NAME=COMMAND ...]
Each command gets the hosted page's URL (http://127.0.0.1:47899/) as its last argument.
"""
import argparse
import os
import pathlib
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 47899
URL = f"http://127.0.0.1:{PORT}/"
HERE = pathlib.Path(__file__).resolve().parent


def start_display(workdir):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
         "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    return xvfb, f":{number}"


def tree(pid):
    """pid and every descendant, from /proc."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, frontier = [pid], [pid]
    while frontier:
        frontier = [c for p in frontier for c in children.get(p, [])]
        found += frontier
    return found


def tree_pss_kib(pid):
    total = anonymous = 0
    for p in tree(pid):
        try:
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
                elif line.startswith("Pss_Anon:"):
                    anonymous += int(line.split()[1])
        except OSError:
            pass
    return total, anonymous


def run_once(command, beacons, environment):
    beacons.write_text("")
    with tempfile.TemporaryDirectory(prefix="startup-home.") as home:
        env = dict(environment, HOME=home)
        started = time.time()
        process = subprocess.Popen(["dbus-run-session", "--", *command, URL], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        deadline = started + 15
        loaded = None
        while time.time() < deadline:
            text = beacons.read_text()
            if text:
                loaded = float(text.split()[0])
                break
            time.sleep(0.02)
        time.sleep(1)
        pss = tree_pss_kib(process.pid)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return (None if loaded is None else round((loaded - started) * 1000)), pss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("candidates", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    candidates = []
    for spec in args.candidates:
        name, _, command = spec.partition("=")
        candidates.append((name, shlex.split(command)))

    with tempfile.TemporaryDirectory(prefix="startup.") as workdir:
        beacons = pathlib.Path(workdir) / "beacons"
        beacons.write_text("")
        server = subprocess.Popen([sys.executable, str(HERE / "hosted_page.py"), str(PORT),
                                   str(beacons)])
        xvfb, display = start_display(workdir)
        environment = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1",
                           WEBKIT_DISABLE_DMABUF_RENDERER="1")
        times = {name: [] for name, _ in candidates}
        memory = {name: [] for name, _ in candidates}
        try:
            time.sleep(0.5)
            print("load before:", " ".join(open("/proc/loadavg").read().split()[:3]))
            for _ in range(args.rounds):
                for name, command in candidates:
                    ms, (pss, anonymous) = run_once(command, beacons, environment)
                    print(f"{name} {'timeout' if ms is None else f'{ms} ms'} {pss} kB "
                          f"{anonymous} kB anonymous", flush=True)
                    if ms is not None:
                        times[name].append(ms)
                    memory[name].append((pss, anonymous))
            print("load after:", " ".join(open("/proc/loadavg").read().split()[:3]))
        finally:
            server.terminate()
            xvfb.terminate()

    def medians(name):
        ms = statistics.median(times[name]) if times[name] else float("nan")
        return (ms, statistics.median(m[0] for m in memory[name]) / 1024,
                statistics.median(m[1] for m in memory[name]) / 1024)

    print("medians:")
    for name, _ in candidates:
        ms, pss, anonymous = medians(name)
        print(f"{name}: {ms:.0f} ms to hosted onload, {pss:.0f} MiB PSS, "
              f"{anonymous:.0f} MiB anonymous (n={len(times[name])})")
    reference = candidates[0][0]
    for name, _ in candidates[1:]:
        mine, theirs = medians(name), medians(reference)
        print(f"{name} / {reference}: time {mine[0] / theirs[0]:.2f}, PSS {mine[1] / theirs[1]:.2f}, "
              f"anonymous {mine[2] / theirs[2]:.2f}")


if __name__ == "__main__":
    main()
