#!/usr/bin/env python3
"""Turns filter_bench's or shape_bench's JSON output into the tables of
docs/performance.md.

Reads the median of each benchmark's repetitions (or its single run)."""
import json
import re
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


def shape_tables(context, runs):
    """The tables of shape_bench: per shape and size, ns per packet for each
    side and the ratios; index memory and load time; walkers under churn."""
    print(f"processors: {context.get('num_cpus')}, load average at start: {context.get('load_avg')}")
    cases = {}
    for name, r in runs.items():
        parts = name.split("/")
        if parts[0] in ("BM_indexed", "BM_linear", "BM_libpcap"):
            cases.setdefault((parts[1], int(parts[2])), {})[parts[0]] = r
    shapes = []
    for shape, _ in sorted(cases):
        if shape not in shapes:
            shapes.append(shape)

    def per_packet(r):
        return r["real_time"] / r["packets"] if r else None

    print("\nshape          rules  indexed   linear  libpcap  idx/lin  idx/pcap  idx/idx@10"
          "  index B/rule (reported)  add ms")
    for shape in shapes:
        sizes = sorted(n for s, n in cases if s == shape)
        base = per_packet(cases[(shape, min(sizes))].get("BM_indexed"))
        for n in sizes:
            c = cases[(shape, n)]
            i = per_packet(c.get("BM_indexed"))
            l = per_packet(c.get("BM_linear"))
            p = per_packet(c.get("BM_libpcap"))
            fmt = lambda v: f"{v:8.1f}" if v is not None else "       -"
            ratio = lambda a, b: f"{a / b:7.2f}" if a is not None and b else "      -"
            memory = c["BM_indexed"].get("index_bytes_per_rule") if "BM_indexed" in c else None
            add = c["BM_indexed"].get("load_ms") if "BM_indexed" in c else None
            said = c["BM_indexed"].get("index_reported_per_rule", 0) if "BM_indexed" in c else 0
            print(f"{shape:14} {n:5} {fmt(i)} {fmt(l)} {fmt(p)}  {ratio(i, l)}  {ratio(i, p)}  "
                  f"{ratio(i, base) if n != min(sizes) else '      -'}     "
                  f"{memory if memory is not None else 0:9.1f} ({said:6.1f})  {add if add is not None else 0:6.1f}")

    walkers = {}
    for name, r in runs.items():
        if name.startswith(("BM_walkers/", "BM_machine/")):
            head, threads = name.rsplit("/threads:", 1)
            key = re.sub(r"/(real_time|min_warmup_time:[0-9.]+)", "", head)
            walkers.setdefault(key, {})[int(threads)] = r
    # The machine's own share at each N, to read each walker share against.
    machine = walkers.get("BM_machine", {})
    machine_one = machine.get(1, {}).get("items_per_second")
    machine_share = {t: r["items_per_second"] / machine_one / t
                     for t, r in machine.items() if machine_one}
    for key in sorted(walkers):
        if key == "BM_machine":
            print("\nthe machine alone (no driver code; 1,024 steps of arithmetic an item): items/s, "
                  "x one thread (share of linear), CPU per item, running")
        else:
            _, shape, rules, rate = key.split("/")
            label = {"0": "no writer", "flat": "writer flat out"}.get(
                rate, f"writer at {rate} changes/s")
            print(f"\n{shape}, {rules} rules, {label}: packets/s, x one walker (share of linear), "
                  f"CPU per packet, running, writer")
        one = walkers[key].get(1, {}).get("items_per_second")
        for t in sorted(walkers[key]):
            r = walkers[key][t]
            rate_t = r["items_per_second"]
            x = rate_t / one if one else float("nan")
            running = r["cpu_time"] / (t * r["real_time"])
            cpu_ns = r["cpu_time"] / r["packets"]
            w = ""
            if "changes_per_s" in r:
                w = (f"  {r['changes_per_s']:9.0f} changes/s, add {r.get('add_us', 0):.1f} us, "
                     f"delete {r.get('delete_us', 0):.1f} us (worst {r.get('delete_worst_us', 0):.0f}), "
                     f"zero {r.get('zero_us', 0):.1f} us; per change {r.get('busy_per_change', 0):.2f} "
                     f"busy slots, {r.get('spins_per_change', 0):.0f} spins, "
                     f"{r.get('sleeps_per_change', 0):.3f} sleeps")
            against = ""
            if key != "BM_machine" and t in machine_share and t > 1:
                against = f"  {x / t / machine_share[t]:.2f} of the machine's"
            print(f"  {t:2} walkers: {rate_t / 1e6:8.2f} M/s  {x:5.2f}x ({x / t:.2f})  "
                  f"{cpu_ns:7.1f} ns  {running:4.0%}{against}{w}")


def main():
    context, runs = load(sys.argv[1])
    if any(name.startswith(("BM_indexed/", "BM_walkers/")) for name in runs):
        shape_tables(context, runs)
        return
    cpus = context.get("num_cpus")
    print(f"processors: {cpus}, load average at start: {context.get('load_avg')}")

    def ns(name):
        return runs[name]["real_time"] if name in runs else None

    print("\nrules  verdict/floor  linear/floor  verdict/libpcap  "
          "(ns per packet: verdict linear floor libpcap)")
    for n in (1, 10, 100, 1000):
        v, f, p = ns(f"BM_verdict/{n}"), ns(f"BM_floor/{n}"), ns(f"BM_libpcap/{n}")
        l = ns(f"BM_linear/{n}")
        if v is None:
            continue
        per = lambda t: f"{t / 256:.1f}" if t else "-"
        rf = f"{v / f:.2f}" if f else "-"
        rl = f"{l / f:.2f}" if f and l else "-"
        rp = f"{v / p:.2f}" if p else "-"
        print(f"{n:5}  {rf:>13}  {rl:>12}  {rp:>15}  ({per(v)} {per(l)} {per(f)} {per(p)})")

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
