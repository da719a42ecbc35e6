#!/usr/bin/python3
"""Runs the logging benchmarks and prints the ratios they are judged by.

Usage: ratios.py <path to logging_bench> [extra benchmark flags]

  single producer (build + serialise + enqueue, writer thread running) / raw write loop  goal >= 0.3
  worst adversarial / plain 16 KiB                                                        goal <= 20

The single-producer rate is BM_SingleProducer: what a typical record costs the thread that logs
it, built and enqueued while the writer thread writes to a real file. Beside it stand the writer
thread alone (BM_WriterDrain: built records taken from the queue and written) and the sustained
end-to-end rates with 1 to 8 producers (BM_WriterThroughput), which the writer bounds. Each
benchmark runs three times unless the flags say otherwise, and its median counts.
"""
import json
import statistics
import subprocess
import sys

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
SINGLE_PRODUCER = "BM_SingleProducer/real_time"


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
    single = per_second(SINGLE_PRODUCER)
    writer = per_second("BM_WriterDrain/real_time")
    print(f"raw write loop:              {raw:12,.0f} lines/s ({1e6 / raw:.2f} us a line)")
    print(f"single producer:             {single:12,.0f} records/s ({1e6 / single:.2f} us a record)")
    print(f"writer thread alone:         {writer:12,.0f} records/s")
    for name in sorted(n for n in runs if n.startswith("BM_WriterThroughput")):
        producers = name.rsplit(":", 1)[-1]
        rate = per_second(name)
        print(f"sustained, {producers} producer(s):   {rate:12,.0f} records/s "
              f"({rate / raw:.2f} of the raw loop)")
    print(f"single producer / raw loop = {single / raw:.2f} (goal >= 0.3); "
          f"writer thread alone / raw loop = {writer / raw:.2f}")

    typical = seconds("BM_BuildLogRecord_Typical")
    plain = seconds("BM_BuildLogRecord_Plain16K")
    print(f"typical record built: {typical * 1e6:.2f} us; plain 16 KiB: {plain * 1e6:.1f} us")
    adversarial = {n: seconds(n) for n in runs if n.startswith("BM_BuildLogRecord_Adversarial")}
    for name in sorted(adversarial, key=adversarial.get, reverse=True):
        short = name.removeprefix("BM_BuildLogRecord_Adversarial")
        print(f"  {short:22} {adversarial[name] * 1e6:9.1f} us  {adversarial[name] / plain:6.2f} x plain")
    worst = max(adversarial, key=adversarial.get)
    print(f"worst adversarial / plain 16 KiB = {adversarial[worst] / plain:.2f} (goal <= 20)")


if __name__ == "__main__":
    main()
