#!/usr/bin/env python3
"""Turns filter_bench's JSON output into the ratios of docs/performance.md.

Reads the median of each benchmark's repetitions (or its single run)."""
import json
import os
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        runs[name] = b
    return data["context"], runs


def main():
    context, runs = load(sys.argv[1])
    cpus = context.get("num_cpus")
    print(f"processors: {cpus}, load average at start: {context.get('load_avg')}")

    def ns(name):
        return runs[name]["real_time"] if name in runs else None

    print("\nrules  verdict/floor  verdict/libpcap  (ns per packet: verdict floor libpcap)")
    for n in (1, 10, 100, 1000):
        v, f, p = ns(f"BM_verdict/{n}"), ns(f"BM_floor/{n}"), ns(f"BM_libpcap/{n}")
        if v is None:
            continue
        per = lambda t: f"{t / 256:.1f}" if t else "-"
        rf = f"{v / f:.2f}" if f else "-"
        rp = f"{v / p:.2f}" if p else "-"
        print(f"{n:5}  {rf:>13}  {rp:>15}  ({per(v)} {per(f)} {per(p)})")

    # For a threaded run, real_time is the wall time per batch of 256
    # packets of the whole run and cpu_time the CPU that all walkers spent
    # on one batch: cpu_time / (threads * real_time) is the share of the
    # time the walkers were running, and cpu_time against one thread's
    # shows what the walk itself costs as threads are added.
    guard = ns("BM_walk_guard")
    if guard:
        print(f"\nthe rule-list guard alone: {guard / 256:.1f} ns per packet")

    for kind, rules, label in ((0, 100, "miss table, 100 rules"), (1, 10, "hot counter")):
        base = None
        print(f"\n{label}: packets/s, wall-clock scaling (x one thread without churn, "
              f"x one thread with churn), CPU per packet, walkers running")
        for churn in (0, 1):
            one = None
            threads = sorted(
                int(k.rsplit(":", 1)[1])
                for k in runs
                if k.startswith(f"BM_verdict_threads/{kind}/{rules}/{churn}/"))
            for t in threads:
                r = runs[f"BM_verdict_threads/{kind}/{rules}/{churn}/real_time/threads:{t}"]
                rate = r["items_per_second"]
                if t == 1:
                    one = rate
                    if churn == 0:
                        base = rate
                s0 = rate / base if base else float("nan")
                s1 = rate / one if one else float("nan")
                running = r["cpu_time"] / (t * r["real_time"])
                print(f"  churn {churn} threads {t:2}: {rate / 1e6:7.2f} M/s  "
                      f"{s0:5.2f}x  {s1:5.2f}x ({s1 / t:.2f} of {t})  "
                      f"{r['cpu_time'] / 256:6.1f} ns  {running:4.0%}")

if __name__ == "__main__":
    main()
