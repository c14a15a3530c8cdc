#!/usr/bin/env python3
"""Benchmark runner: converts each benchmark profile several times and prints
one table row per profile.

Columns: input and output size, output lines, median wall time, output MB/s,
peak resident memory (/usr/bin/time -v) and what of it lies beyond the
mapped input file, heap peak (valgrind massif), instructions per output line
(valgrind callgrind on a scaled-down copy of the profile), and the output
check: the sha256 of standard output against bench/digests.txt (and against
the --vs converter), so that speed never hides a wrong answer.

With --vs 'COMMAND' the other converter runs in the same loop, alternating
with dovrin, and the table gets the median of the pairwise time ratios
(other / dovrin). With --linear each profile is also timed at twice its size.
With --pipe the same loop also times `cat FILE | dovrin /dev/stdin`, whose
input is read whole from the pipe before the conversion, and `cat FILE | cat`
into the sink, the cost of moving the bytes through a pipe at all; the table
gets the median pipe/file ratio and the pipe run's peak resident memory.

With --pack the runner measures the way back instead: on each profile,
`dovrin-pack PROFILE.reg TEXT` with the profile as template, for each mode
of --pack-modes, alternating in one loop with `dovrin PROFILE.reg`, all
writing to the same sink. TEXT is the profile's own text (identity), that
text with a few lines changed, inserted and deleted throughout (edit: 64 of
each, evenly spread), or with every value line changed (every), each
written once into the data directory. One row per profile and mode: the
median of the pairwise ratios (pack / dovrin; targets 3x for identity and
edit, 4x for every), the peak resident memory of dovrin-pack against its
budget of twice the INI text plus the REG file written, and the output
check: the packed file converts to the text packed (for identity the
profile's stored text digest), and is the very template when the text is
unchanged and the profile is in the canonical layout.

Pin it to a few cores of a quiet machine, e.g.
    taskset -c 12-14 python3 bench/run_bench.py --build build/bench --vs baseline
"""

import argparse
import hashlib
import os
import re
import shlex
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PROFILES = ["ints", "floats", "strings", "config", "scattered", "small"]
PACK_MODES = ["identity", "edit", "every"]
PACK_TARGETS = {"identity": 3.0, "edit": 3.0, "every": 4.0}
EDITS_OF_EACH_KIND = 64
LINEAR_SCALES = {"config": (0.5, 1), "scattered": (0.5, 1)}
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIGESTS = os.path.join(SOURCE_DIR, "bench", "digests.txt")
SEED = 4


def parse_arguments():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build", "bench"),
                   help="build directory of the bench preset (default: build/bench)")
    p.add_argument("--program", help="converter under test (default: BUILD/dovrin)")
    p.add_argument("--heap-program",
                   help="what massif runs for the heap column (default: BUILD/dovrin_dynamic "
                        "with the default program: massif cannot see malloc in a static one)")
    p.add_argument("--vs", metavar="COMMAND",
                   help="another converter to time in the same run; the file path is appended, "
                        "or replaces {}; 'baseline' means BUILD/bench/reg2ini_baseline")
    p.add_argument("--data", help="where the benchmark files go (default: BUILD/bench-data)")
    p.add_argument("--profiles", default=",".join(PROFILES), help="comma-separated list")
    p.add_argument("--runs", type=int, default=7, help="timed runs per converter and profile")
    p.add_argument("--small-runs", type=int, default=101, help="timed runs for `small`")
    p.add_argument("--callgrind-scale", type=float, default=0.1,
                   help="size of the copy that callgrind runs on (default 0.1)")
    p.add_argument("--linear", action="store_true", help="also time each profile at twice its size")
    p.add_argument("--pipe", action="store_true",
                   help="also time `cat FILE | dovrin /dev/stdin` and `cat FILE | cat`")
    p.add_argument("--to-file", action="store_true",
                   help="write timed output to a file in the data directory, not /dev/null")
    p.add_argument("--no-valgrind", action="store_true", help="skip massif and callgrind")
    p.add_argument("--pack", action="store_true",
                   help="time dovrin-pack with each profile as template of its own text, "
                        "against dovrin on the same file")
    p.add_argument("--pack-program", help="dovrin-pack under test (default: BUILD/dovrin-pack)")
    p.add_argument("--pack-modes", default=",".join(PACK_MODES),
                   help="texts to pack: identity, edit (a few lines changed, inserted and "
                        "deleted throughout), every (every value line changed)")
    p.add_argument("--update-digests", action="store_true",
                   help="store the output digests of this run as the reference")
    return p.parse_args()


def generate(build, data, profile, scale):
    suffix = "" if scale == 1 else f"@{scale:g}"
    path = os.path.join(data, f"{profile}{suffix}.reg")
    if not os.path.exists(path):
        gen = os.path.join(build, "bench", "dovrin_bench_gen")
        subprocess.run([gen, profile, path, "--seed", str(SEED), "--scale", f"{scale:g}"],
                       check=True)
    return path


def command_for(template, path):
    if "{}" in template:
        return [a.replace("{}", path) for a in template]
    return template + [path]


def sha256_of_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def pipeline_for(program, path):
    """`cat path | program /dev/stdin`, as a (producer, consumer) pair."""
    return (["cat", path], command_for(program, "/dev/stdin"))


def transport_for(path):
    """`cat path | cat`: only the bytes' way through a pipe."""
    return (["cat", path], ["cat"])


def output_digest(command):
    """sha256, byte count and line count of standard output; checks exit 0.
    `command` is an argument list or a (producer, consumer) pipeline."""
    h = hashlib.sha256()
    size = lines = 0
    producer = None
    stdin = None
    if isinstance(command, tuple):
        producer = subprocess.Popen(command[0], stdout=subprocess.PIPE)
        stdin, command = producer.stdout, command[1]
    with subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as p:
        if producer:
            producer.stdout.close()  # the consumer holds the read end now
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(block)
            size += len(block)
            lines += block.count(b"\n")
    if producer and producer.wait() != 0:
        sys.exit(f"{shlex.join(producer.args)} exited with status {producer.returncode}")
    if p.returncode != 0:
        sys.exit(f"{shlex.join(command)} exited with status {p.returncode}")
    return h.hexdigest(), size, lines


def timed_pipeline(producer, consumer, sink):
    """Wall seconds of `producer | consumer`, from the first start to the
    last exit, with the consumer's output going to `sink`."""
    read_end, write_end = os.pipe()  # not inherited; the dup2 copies are
    with open(sink, "wb") as out:
        start = time.perf_counter()
        pids = [os.posix_spawnp(producer[0], producer, os.environ,
                                file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1)]),
                os.posix_spawnp(consumer[0], consumer, os.environ,
                                file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0),
                                              (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                              (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY,
                                               0)])]
        os.close(read_end)
        os.close(write_end)
        statuses = [os.wait4(pid, 0)[1] for pid in pids]
        elapsed = time.perf_counter() - start
    if any(os.waitstatus_to_exitcode(status) != 0 for status in statuses):
        sys.exit(f"{shlex.join(producer)} | {shlex.join(consumer)} failed")
    return elapsed


def timed_run(command, sink):
    """Wall seconds of one run, with the output going to `sink`. `command` is
    an argument list or a (producer, consumer) pipeline."""
    if isinstance(command, tuple):
        return timed_pipeline(*command, sink)
    with open(sink, "wb") as out:
        start = time.perf_counter()
        pid = os.posix_spawnp(command[0], command, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        _, status, _ = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{shlex.join(command)} failed")
    return elapsed


def time_alternating(commands, runs, sink):
    """Runs the commands in turn, one warm-up each, then `runs` rounds."""
    for c in commands:
        timed_run(c, sink)
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, c in enumerate(commands):
            times[i].append(timed_run(c, sink))
    return times


def peak_rss_kib(command):
    """Of the command, or of a pipeline's consumer."""
    producer = None
    stdin = None
    if isinstance(command, tuple):
        producer = subprocess.Popen(command[0], stdout=subprocess.PIPE)
        stdin, command = producer.stdout, command[1]
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdin=stdin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            check=True)
    if producer:
        producer.stdout.close()
        producer.wait()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))


def heap_peak_bytes(command, scratch):
    out = os.path.join(scratch, "massif.out")
    subprocess.run(["valgrind", "--tool=massif", f"--massif-out-file={out}"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    peak = 0
    heap = 0
    with open(out) as f:
        for line in f:
            if line.startswith("mem_heap_B="):
                heap = int(line.split("=")[1])
            elif line.startswith("mem_heap_extra_B="):
                peak = max(peak, heap + int(line.split("=")[1]))
    return peak


def instructions(command, scratch):
    """Instructions executed by the whole run, start-up included."""
    out = os.path.join(scratch, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit("no instruction total in callgrind output")


def load_digests():
    digests = {}
    if os.path.exists(DIGESTS):
        with open(DIGESTS) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 4 and not line.startswith("#"):
                    digests[(fields[0], fields[1])] = fields[2:]
    return digests


def save_digests(digests):
    with open(DIGESTS, "w") as f:
        f.write("# profile scale input-sha256 output-sha256 (seed %d), "
                "written by run_bench.py --update-digests\n" % SEED)
        for (profile, scale), (inp, outp) in sorted(digests.items()):
            f.write(f"{profile} {scale} {inp} {outp}\n")


def check_output(digests, profile, scale, path, program, other, update, pipe):
    """Compares the output digest with the stored one and the other program's."""
    key = (profile, f"{scale:g}")
    input_digest = sha256_of_file(path)
    digest, size, lines = output_digest(command_for(program, path))
    verdict = []
    stored = digests.get(key)
    if stored is None or update:
        digests[key] = [input_digest, digest]
        verdict.append("stored")
    elif stored[0] != input_digest:
        verdict.append("INPUT-CHANGED")
    elif stored[1] == digest:
        verdict.append("ok")
    else:
        verdict.append("WRONG")
    if other is not None:
        verdict.append("=vs" if output_digest(command_for(other, path))[0] == digest else "VS-DIFFERS")
    if pipe:
        same = output_digest(pipeline_for(program, path))[0] == digest
        verdict.append("=pipe" if same else "PIPE-DIFFERS")
    return " ".join(verdict), size, lines


def measure(args, profile, program, other, digests, scratch, sink):
    build, data = args.build, args.data
    path = generate(build, data, profile, 1)
    row = {"profile": profile, "in_mb": os.path.getsize(path) / 1e6}
    row["check"], row["out_bytes"], row["lines"] = check_output(
        digests, profile, 1, path, program, other, args.update_digests, args.pipe)
    runs = args.small_runs if profile == "small" else args.runs
    commands = [command_for(program, path)] + ([command_for(other, path)] if other else [])
    if args.pipe:
        commands += [pipeline_for(program, path), transport_for(path)]
    times = time_alternating(commands, runs, sink)
    row["ms"] = statistics.median(times[0]) * 1e3
    row["mb_s"] = row["out_bytes"] / 1e6 / (row["ms"] / 1e3)
    if other:
        row["vs_ms"] = statistics.median(times[1]) * 1e3
        row["ratio"] = statistics.median(o / p for p, o in zip(times[0], times[1]))
    if args.pipe:
        piped, transport = times[-2], times[-1]
        row["pipe_ms"] = statistics.median(piped) * 1e3
        row["pipe_ratio"] = statistics.median(q / p for p, q in zip(times[0], piped))
        row["cat_ms"] = statistics.median(transport) * 1e3
        row["pipe_rss_mib"] = peak_rss_kib(pipeline_for(program, path)) / 1024
    rss = peak_rss_kib(commands[0])
    row["rss_mib"] = rss / 1024
    row["rss_extra_mib"] = (rss * 1024 - os.path.getsize(path)) / 2**20
    if not args.no_valgrind:
        row["heap_kib"] = heap_peak_bytes(command_for(args.heap_program, path), scratch) / 1024
        scale = 1 if profile == "small" else args.callgrind_scale
        small_path = generate(build, data, profile, scale)
        small_lines = output_digest(command_for(program, small_path))[2]
        row["ipl"] = instructions(command_for(program, small_path), scratch) / small_lines
        if other:
            row["vs_ipl"] = instructions(command_for(other, small_path), scratch) / small_lines
    if args.linear and profile != "small":
        # Where twice the profile would pass the format's 65,535 sections, the
        # profile is compared with its half instead.
        low, high = LINEAR_SCALES.get(profile, (1, 2))
        pair = [command_for(program, generate(build, data, profile, s)) for s in (low, high)]
        t1, t2 = time_alternating(pair, args.runs, sink)
        row["linear"] = statistics.median(b / a for a, b in zip(t1, t2))
        if not args.no_valgrind:
            larger = command_for(args.heap_program, generate(build, data, profile, high))
            row["heap2_kib"] = heap_peak_bytes(larger, scratch) / 1024
    return row


def profile_text(data, path, program, stored):
    """The profile's INI text beside it, written once by the converter under
    test and checked against the stored digest."""
    ini = os.path.splitext(path)[0] + ".ini"
    if not os.path.exists(ini):
        with open(ini + ".part", "wb") as out:
            subprocess.run(program + [path], stdout=out, stderr=subprocess.DEVNULL, check=True)
        os.replace(ini + ".part", ini)
    if stored is not None and sha256_of_file(ini) != stored:
        sys.exit(f"{ini} is not the profile's text; delete it and run again")
    return ini


INT_TEXT = re.compile(rb"-?(0|[1-9][0-9]{0,9})")
FLOAT_TEXT = re.compile(rb"-?[0-9]+\.[0-9]{6}|-?inf|nan")


def float32_text(value):
    """The converter's text of the float32 nearest `value`."""
    return b"%f" % struct.unpack("<f", struct.pack("<f", value))[0]


def changed_value(value):
    """Another value that a key holding `value` takes: an int32 for an
    int32's text, a float32's text for a float's, else a string."""
    if INT_TEXT.fullmatch(value) and -2**31 <= int(value) < 2**31:
        number = int(value)
        return str(number + 1 if number < 2**31 - 1 else number - 1).encode()
    if FLOAT_TEXT.fullmatch(value):
        number = float(value) if value not in (b"inf", b"-inf", b"nan") else 1.0
        return float32_text(number / 2 + 0.25)
    return value[:60000] + b"x"


def is_value_line(line):
    return b"=" in line and not line.startswith(b"[")


def edited_text(ini, mode):
    """The profile's text edited as `mode` says, written once beside it: its
    path. Every changed or inserted value is in the converter's form, so
    the packed file converts back to exactly this text."""
    path = os.path.splitext(ini)[0] + f".{mode}.ini"
    if os.path.exists(path):
        return path
    with open(ini, "rb") as f:
        value_lines = sum(1 for line in f if is_value_line(line))
    step = max(1, value_lines // (3 * EDITS_OF_EACH_KIND))
    with open(ini, "rb") as f, open(path + ".part", "wb") as out:
        n = 0
        for line in f:
            if not is_value_line(line):
                out.write(line)
                continue
            name, _, value = line.rstrip(b"\n").partition(b"=")
            kind = n // step % 3 if n % step == step // 2 else None
            n += 1
            if mode == "every" or kind == 0:
                out.write(name + b"=" + changed_value(value) + b"\n")
            elif kind == 1:
                out.write(line)
                out.write(name + b"=" + changed_value(value) + b"\n")
            elif kind != 2:
                out.write(line)
    os.replace(path + ".part", path)
    return path


def check_packed(pack, program, path, ini, text_digest, data):
    """ok when the packed file converts to the text packed, plus =reg when
    it is the template byte for byte."""
    packed = os.path.join(data, "packed-output.reg")
    subprocess.run(pack + [path, ini, "-o", packed], stderr=subprocess.DEVNULL, check=True)
    try:
        digest = output_digest(program + [packed])[0]
        same = sha256_of_file(packed) == sha256_of_file(path)
        size = os.path.getsize(packed)
    finally:
        os.remove(packed)
    verdict = "ok" if text_digest is None or digest == text_digest else "WRONG"
    return verdict + (" =reg" if same else ""), size


def mode_text(data, path, program, stored, mode):
    """The text packed in `mode` and the digest its packed file converts to."""
    ini = profile_text(data, path, program, stored)
    if mode == "identity":
        return ini, stored
    text = edited_text(ini, mode)
    return text, sha256_of_file(text)


def measure_pack(args, profile, program, pack, digests, scratch, sink):
    build, data = args.build, args.data
    path = generate(build, data, profile, 1)
    stored = digests.get((profile, "1"))
    if stored is not None and stored[0] != sha256_of_file(path):
        sys.exit(f"{path} is not the profile's input; delete it and run again")
    modes = args.pack_modes.split(",")
    texts = [mode_text(data, path, program, stored[1] if stored else None, m) for m in modes]
    runs = args.small_runs if profile == "small" else args.runs
    commands = [pack + [path, text] for text, _ in texts] + [command_for(program, path)]
    times = time_alternating(commands, runs, sink)
    rows = []
    for i, (mode, (text, digest)) in enumerate(zip(modes, texts)):
        row = {"profile": profile, "mode": mode, "in_mb": os.path.getsize(path) / 1e6,
               "ini_mb": os.path.getsize(text) / 1e6}
        row["check"], out_size = check_packed(pack, program, path, text, digest, data)
        row["pack_ms"] = statistics.median(times[i]) * 1e3
        row["ms"] = statistics.median(times[-1]) * 1e3
        row["pack_ratio"] = statistics.median(p / c for p, c in zip(times[i], times[-1]))
        row["target"] = PACK_TARGETS.get(mode, 3.0)
        rss = peak_rss_kib(commands[i]) * 1024
        budget = 2 * os.path.getsize(text) + out_size
        row["rss_mib"] = rss / 2**20
        row["budget_mib"] = budget / 2**20
        row["rss_budget"] = rss / budget
        if not args.no_valgrind:
            scale = 1 if profile == "small" else args.callgrind_scale
            small_path = generate(build, data, profile, scale)
            small_stored = digests.get((profile, f"{scale:g}"))
            small_text, _ = mode_text(data, small_path, program,
                                      small_stored[1] if small_stored else None, mode)
            small_lines = output_digest(command_for(program, small_path))[2]
            row["pack_ipl"] = instructions(pack + [small_path, small_text, "-o",
                                                   os.path.join(scratch, "packed.reg")],
                                           scratch) / small_lines
            row["ipl"] = instructions(command_for(program, small_path), scratch) / small_lines
        rows.append(row)
    return rows


PACK_COLUMNS = [
    ("profile", "profile", "{}"),
    ("mode", "text", "{}"),
    ("in_mb", "REG MB", "{:.3g}"),
    ("ini_mb", "INI MB", "{:.3g}"),
    ("pack_ms", "pack ms", "{:.2f}"),
    ("ms", "dovrin ms", "{:.2f}"),
    ("pack_ratio", "pack/dovrin", "{:.2f}x"),
    ("target", "target", "{:.0f}x"),
    ("rss_mib", "pack RSS MiB", "{:.1f}"),
    ("budget_mib", "budget MiB", "{:.1f}"),
    ("rss_budget", "RSS/budget", "{:.2f}"),
    ("pack_ipl", "pack instr/line", "{:.0f}"),
    ("ipl", "dovrin instr/line", "{:.0f}"),
    ("check", "output", "{}"),
]


COLUMNS = [
    ("profile", "profile", "{}"),
    ("in_mb", "in MB", "{:.3g}"),
    ("out_bytes", "out MB", lambda v: f"{v / 1e6:.1f}"),
    ("lines", "lines", "{}"),
    ("ms", "median ms", "{:.2f}"),
    ("mb_s", "out MB/s", "{:.0f}"),
    ("rss_mib", "RSS MiB", "{:.1f}"),
    ("rss_extra_mib", "RSS-file MiB", "{:.1f}"),
    ("heap_kib", "heap KiB", "{:.0f}"),
    ("heap2_kib", "heap@2x KiB", "{:.0f}"),  # at the larger scale of the --linear pair
    ("ipl", "instr/line", "{:.0f}"),
    ("vs_ms", "vs ms", "{:.2f}"),
    ("vs_ipl", "vs instr/line", "{:.0f}"),
    ("ratio", "vs/this", "{:.2f}x"),
    ("linear", "2x/1x time", "{:.3f}"),  # config, scattered: 1x / 0.5x
    ("pipe_ms", "pipe ms", "{:.2f}"),  # cat FILE | dovrin /dev/stdin
    ("pipe_ratio", "pipe/file", "{:.2f}x"),
    ("cat_ms", "cat|cat ms", "{:.2f}"),  # cat FILE | cat: the pipe alone
    ("pipe_rss_mib", "pipe RSS MiB", "{:.1f}"),
    ("check", "output", "{}"),
]


def print_table(rows, columns):
    shown = [c for c in columns if any(c[0] in r for r in rows)]
    cells = [[c[1] for c in shown]]
    for r in rows:
        line = []
        for key, _, fmt in shown:
            if key not in r:
                line.append("-")
            elif callable(fmt):
                line.append(fmt(r[key]))
            else:
                line.append(fmt.format(r[key]))
        cells.append(line)
    widths = [max(len(row[i]) for row in cells) for i in range(len(shown))]
    for n, row in enumerate(cells):
        print("| " + " | ".join(v.rjust(w) for v, w in zip(row, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def main():
    args = parse_arguments()
    args.build = os.path.abspath(args.build)
    args.data = os.path.abspath(args.data or os.path.join(args.build, "bench-data"))
    os.makedirs(args.data, exist_ok=True)
    program = shlex.split(args.program) if args.program else [os.path.join(args.build, "dovrin")]
    twin = os.path.join(args.build, "dovrin_dynamic")
    if args.heap_program:
        args.heap_program = shlex.split(args.heap_program)
    else:
        args.heap_program = [twin] if not args.program and os.path.exists(twin) else program
    other = None
    if args.vs == "baseline":
        other = [os.path.join(args.build, "bench", "reg2ini_baseline")]
    elif args.vs:
        other = shlex.split(args.vs)
    digests = load_digests()
    sink = os.path.join(args.data, "timed-output.ini") if args.to_file else os.devnull
    pack = None
    if args.pack:
        pack = (shlex.split(args.pack_program) if args.pack_program
                else [os.path.join(args.build, "dovrin-pack")])
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for profile in args.profiles.split(","):
            if pack:
                rows.extend(measure_pack(args, profile, program, pack, digests, scratch, sink))
            else:
                rows.append(measure(args, profile, program, other, digests, scratch, sink))
            print(f"{profile}: done", file=sys.stderr)
    if args.update_digests and not pack:
        save_digests(digests)
    if pack:
        print(f"# {shlex.join(pack)} PROFILE.reg TEXT ({args.pack_modes}) vs {shlex.join(program)} "
              f"PROFILE.reg; {args.runs} runs ({args.small_runs} for small), output to {sink}")
    else:
        print(f"# {shlex.join(program)}" + (f" vs {shlex.join(other)}" if other else "") +
              f"; {args.runs} runs ({args.small_runs} for small), output to {sink}")
    print_table(rows, PACK_COLUMNS if pack else COLUMNS)
    if any(r["check"].split()[0] in ("WRONG", "INPUT-CHANGED") or "VS-DIFFERS" in r["check"]
           or "PIPE-DIFFERS" in r["check"] for r in rows):
        sys.exit("output check failed")


if __name__ == "__main__":
    main()
