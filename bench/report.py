"""Turns the samples of bench/run.sh into its Markdown table.

Usage: report.py SAMPLES --meta key=value... --memory key=value...

SAMPLES holds one "setup<TAB>figure<TAB>value" line per measurement; every
figure is shown as the median of its samples, with the samples themselves
listed under the table so the noise of a run is visible.
"""

from __future__ import annotations

import argparse
import statistics
from collections import defaultdict

PEERS = ["gateway", "slirp4netns", "pasta"]

# figure, label
SIDE_BY_SIDE = [
    ("tcp_up_mbit", "TCP device → computer (Mbit/s)"),
    ("tcp_down_mbit", "TCP computer → device (Mbit/s)"),
    ("conn_per_s", "TCP connections per second (connect, 64 B request and echo, close)"),
    ("conn_median_us", "median time of one such connection (µs)"),
    ("rtt_median_us", "median round trip of a 64 B request on an open connection (µs)"),
    ("cpu_up_s_per_gb", "relay process CPU s per GB, device → computer"),
    ("cpu_down_s_per_gb", "relay process CPU s per GB, computer → device"),
]


def parse_pairs(items: list[str]) -> dict[str, str]:
    return dict(item.split("=", 1) for item in items)


def fmt(value: float | None) -> str:
    if value is None:
        return "–"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("samples")
    parser.add_argument("--meta", nargs="*", default=[])
    parser.add_argument("--memory", nargs="*", default=[])
    args = parser.parse_args()
    meta = parse_pairs(args.meta)
    memory = {k: v for k, v in parse_pairs(args.memory).items()}

    samples: dict[tuple[str, str], list[float]] = defaultdict(list)
    with open(args.samples, encoding="utf-8") as f:
        for line in f:
            setup, figure, value = line.rstrip("\n").split("\t")
            try:
                samples[(setup, figure)].append(float(value))
            except ValueError:
                pass

    def med(setup: str, figure: str) -> float | None:
        values = samples.get((setup, figure))
        return statistics.median(values) if values else None

    def ratio(a: float | None, b: float | None) -> str:
        return f"{a / b:.2f}" if a is not None and b else "–"

    out = []
    out.append(f"# Benchmark {meta.get('date', '')} on {meta.get('host', '')}")
    out.append("")
    out.append(
        f"{meta.get('cpu', '')}; kernel {meta.get('kernel', '')}; load average at the end "
        f"{meta.get('load', '')}; MTU 1500; medians of {meta.get('reps', '')} runs of "
        f"{meta.get('seconds', '')} s; {meta.get('slirp4netns', '')}, pasta "
        f"{meta.get('pasta', '')}, iperf3 {meta.get('iperf3', '')}."
    )
    out.append("")
    out.append("| Figure | gateway | slirp4netns | pasta | gateway / slirp4netns | gateway / pasta |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for figure, label in SIDE_BY_SIDE:
        g, s, p = (med(peer, figure) for peer in PEERS)
        out.append(f"| {label} | {fmt(g)} | {fmt(s)} | {fmt(p)} | {ratio(g, s)} | {ratio(g, p)} |")
    out.append("")
    out.append("| Gateway only | value |")
    out.append("|---|---:|")
    out.append(f"| ping 10.13.37.1, median (µs) | {fmt(med('gateway', 'ping_gw_us'))} |")
    out.append(f"| ping 10.13.37.254, median (µs) | {fmt(med('gateway', 'ping_loopback_us'))} |")
    for figure, label in (("cpu_up_s_per_gb", "device → computer"),
                          ("cpu_down_s_per_gb", "computer → device")):
        out.append(f"| tap tool CPU s per GB, {label} (the stand-in device's side) | "
                   f"{fmt(med('tap-tool', figure))} |")

    def mib(key: str) -> str:
        value = memory.get(key)
        return f"{int(value) / 1024:.1f}" if value and value.isdigit() else "–"

    out.append(f"| gateway resident memory, idle after start (MiB) | {mib('idle')} |")
    out.append(f"| gateway resident memory after the runs above, 1 device (MiB) | {mib('after')} |")
    out.append(
        f"| gateway resident memory, {memory.get('devices', '?')} more devices × 10 open TCP "
        f"connections ({memory.get('held', '?')} devices holding) (MiB) | {mib('with_devices')} |"
    )
    out.append(f"| their tap tools' resident memory, total (MiB) | {mib('tools')} |")
    out.append("")
    out.append("Samples:")
    out.append("")
    for (setup, figure), values in sorted(samples.items()):
        out.append(f"- {setup} {figure}: {', '.join(fmt(v) for v in values)}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
