#!/usr/bin/env python3
"""Measures the time from process start to the start page's "page_load_finished" record.

Run under an X server, for example:
  bash tests/with_display.sh 1920x1200 \\
    env NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 \\
    python3 tests/e2e/measure_start.py build-prog/src/main/vandrel-desktop
"""

import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from conftest import (  # noqa: E402
    LOG_FILE,
    START_DEADLINE,
    environment_for_home,
    log_time,
    wait_until,
)


def start_page_finished(log_path):
    try:
        lines = log_path.read_text(encoding="utf-8").split("\n")[:-1]
    except FileNotFoundError:
        return None
    for line in lines:
        record = json.loads(line)
        if record["msg"] == "page_load_finished" and record["context"] == {
            "surface": "start",
            "window": "main",
        }:
            return record
    return None


def measure_once(binary):
    with tempfile.TemporaryDirectory(prefix="vandrel-measure-") as folder:
        home = pathlib.Path(folder)
        env = environment_for_home(home)
        launched_at = time.time()
        process = subprocess.Popen(
            [binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            record = wait_until(
                lambda: start_page_finished(home / LOG_FILE), START_DEADLINE,
                "the start page's page_load_finished",
            )
            return log_time(record) - launched_at
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default=os.environ.get("VANDREL_DESKTOP_BINARY"))
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    if not arguments.binary:
        parser.error("name the vandrel-desktop binary")
    times = [measure_once(arguments.binary) for _ in range(arguments.runs)]
    for number, seconds in enumerate(times, 1):
        print(f"run {number}: {seconds * 1000:.0f} ms")
    print(f"median of {len(times)}: {statistics.median(times) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
