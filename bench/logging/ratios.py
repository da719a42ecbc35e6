#!/usr/bin/python3
"""Runs the logging benchmarks and prints the two ratios they are judged by.

Usage: ratios.py <path to logging_bench> [extra benchmark flags]

  throughput (build + enqueue + writer thread, best producer count) / raw write loop   goal >= 0.5
  worst adversarial / plain 16 KiB     goal <= 20

The writer throughput is that of the writer thread (BM_WriterDrain: built records taken from the
queue and written to a real file). The end-to-end rates, with the producers' building inside the
clock (BM_WriterThroughput, 1 to 8 producer threads), are printed beside it. Each benchmark runs
three times unless the flags say otherwise, and its median counts.
"""
import json
import statistics
import subprocess
import sys

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    flags = sys.argv[2:]
    if not any(f.startswith("--benchmark_repetitions") for f in flags):
        flags.append("--benchmark_repetitions=3")
    output = subprocess.run([sys.argv[1], "--benchmark_format=json", *flags],
                            check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(output)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("run_name", b["name"]), []).append(b)

    def per_second(name):
        return statistics.median(b["items_per_second"] for b in runs[name])

    def seconds(name):
        return statistics.median(b["real_time"] * TIME_UNITS[b["time_unit"]] for b in runs[name])

    raw = per_second("BM_RawWriteLoop/real_time")
    writer = per_second("BM_WriterDrain/real_time")
    print(f"raw write loop:             {raw:12,.0f} lines/s")
    print(f"writer thread:              {writer:12,.0f} records/s")
    best = 0.0
    for name in sorted(n for n in runs if n.startswith("BM_WriterThroughput")):
        producers = name.rsplit(":", 1)[-1]
        rate = per_second(name)
        best = max(best, rate)
        print(f"end to end, {producers} producer(s): {rate:12,.0f} records/s "
              f"({rate / raw:.2f} of the raw loop)")
    print(f"writer thread alone / raw loop = {writer / raw:.2f}")
    print(f"throughput / raw loop = {best / raw:.2f} (goal >= 0.5)")

    plain = seconds("BM_BuildLogRecord_Plain16K")
    adversarial = {n: seconds(n) for n in runs if n.startswith("BM_BuildLogRecord_Adversarial")}
    worst = max(adversarial, key=adversarial.get)
    print(f"plain 16 KiB: {plain * 1e6:.1f} us; worst adversarial: {worst} "
          f"{adversarial[worst] * 1e6:.1f} us")
    print(f"worst adversarial / plain 16 KiB = {adversarial[worst] / plain:.2f} (goal <= 20)")


if __name__ == "__main__":
    main()
