#!/usr/bin/env python3
"""Compares two builds of a converter on one REG file by user-mode cycles.

    python3 bench/paired_cycles.py FILE PROGRAM_A PROGRAM_B [--rounds N] [--core C]

Runs A and B in turn, N rounds each, pinned to one core, under
`perf stat -e cycles:u,instructions:u`, with the output going to /dev/null.
Prints the median cycles and the instructions of each, and the median over
the rounds of (A cycles / B cycles): above 1 means B is faster. User cycles
are steadier than wall time on a shared machine, since they leave out the
time the process waits or spends in the kernel; compare wall time with
run_bench.py --vs.
"""

import argparse
import statistics
import subprocess
import sys

EVENTS = ("cycles:u", "instructions:u")


def counts(program, path, core):
    command = ["taskset", "-c", str(core), "perf", "stat", "-x,", "-e", ",".join(EVENTS),
               program, path]
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, check=False)
    found = {}
    for line in result.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in EVENTS and fields[0].isdigit():
            found[fields[2]] = int(fields[0])
    if len(found) != len(EVENTS):
        sys.exit(f"perf stat gave no counts for {program}:\n{result.stderr}")
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file")
    p.add_argument("program_a")
    p.add_argument("program_b")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--core", type=int, default=13)
    args = p.parse_args()

    runs = {args.program_a: [], args.program_b: []}
    for _ in range(args.rounds):
        for program in runs:
            runs[program].append(counts(program, args.file, args.core))
    cycles = {program: [r["cycles:u"] for r in results] for program, results in runs.items()}
    for label, program in (("A", args.program_a), ("B", args.program_b)):
        print(f"{label}: {statistics.median(cycles[program]) / 1e6:.0f} M cycles, "
              f"{runs[program][0]['instructions:u'] / 1e6:.0f} M instructions  ({program})")
    ratios = [a / b for a, b in zip(cycles[args.program_a], cycles[args.program_b])]
    print(f"A/B cycles, median of {args.rounds} rounds: {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
