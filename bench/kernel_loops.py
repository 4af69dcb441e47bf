#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Each SIMD kernel's hot loop as the compiler built it, and what llvm-mca predicts for it.

The hot loop is the chained compression of a kernel's whole group (a hundred of them per call): the
longest backward jump in the kernel's scan_group_fn, found in the built objects with objdump. For each
kernel it prints the loop's instructions and bytes (what an op cache has to hold), and for each processor
model llvm-mca's cycles per iteration, cycles per nonce (101 compressions over the group's nonces) and
instructions per cycle. The figures come from the code alone, so that a change that bloats a loop or its
port pressure shows on any machine, whatever processor runs the script.

    bench/kernel_loops.py [--build build/release] [--mcpu znver3,skylake,znver4] [--no-mca]
"""
import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

# A kernel object's file stem and the kernel name the dispatcher lists it under.
KERNEL_OBJECTS = {
    "kernel_avx512": "avx512",
    "kernel_avx2": "avx2",
    "kernel_avx2_compact": "avx2-compact",
    "kernel_sse41_avx": "sse41",
    "kernel_sse41": "sse41-2op",
    "kernel_sse41_compact_avx": "sse41-compact",
    "kernel_sse41_compact": "sse41-compact-2op",
}
LANES = {"Avx512Ops": 16, "Avx2Ops": 8, "Sse41Ops": 4}
COMPRESSIONS_PER_NONCE = 101
SYMBOL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*?)\s*$")
JUMP = re.compile(r"^(j\w+)\s+([0-9a-f]+)(\s+<.*>)?$")


def find_tool(names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def scan_functions(objdump, obj):
    """(demangled name, [(address, text)]) of every function of a kernel's scan in `obj`, its first copy
    only: scan_group_fn, and chained_compressions where the chained compressions are a function of their
    own."""
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", str(obj)], check=True,
                         capture_output=True, text=True).stdout
    functions = []
    current = None
    for line in out.splitlines():
        symbol = SYMBOL.match(line)
        if symbol:
            name = symbol.group(2)
            current = None
            if ("scan_group_fn<" in name or "chained_compressions<" in name) and not re.search(r", 1>\(", name):
                current = (name, [])
                functions.append(current)
            continue
        instruction = INSTRUCTION.match(line)
        if current is not None and instruction:
            current[1].append((int(instruction.group(1), 16), instruction.group(2)))
    return functions


def hot_loop(instructions):
    """The instructions from the target of the longest backward jump to that jump, and the loop's bytes."""
    best = None
    for i, (address, text) in enumerate(instructions):
        jump = JUMP.match(text)
        if not jump:
            continue
        target = int(jump.group(2), 16)
        if target < address and (best is None or address - target > best[1] - best[0]):
            end = instructions[i + 1][0] if i + 1 < len(instructions) else address + 6
            best = (target, address, end)
    if best is None:
        return [], 0
    target, _, end = best
    loop = [(a, t) for a, t in instructions if target <= a < end]
    return loop, end - target


def mca_source(loop):
    """The loop as llvm-mca reads it: one label, every jump to it, no padding."""
    lines = ["hot:"]
    for _, text in loop:
        text = re.sub(r"\s+#.*$", "", text)
        jump = JUMP.match(text)
        if jump:
            text = f"{jump.group(1)} hot"
        if text.startswith(("nop", "cs nop", "data16", "xchg   %ax,%ax")):
            continue
        lines.append(text)
    return "\n".join(lines) + "\n"


def run_mca(mca, mcpu, source, iterations=100):
    """(cycles per iteration, instructions per cycle), or why not: a model llvm-mca does not know, or
    instructions the modelled processor lacks (AVX-512 on Zen 3 and Skylake)."""
    out = subprocess.run([mca, f"-mcpu={mcpu}", f"-iterations={iterations}", "-all-views=false",
                          "-summary-view"], input=source, capture_output=True, text=True)
    if "not a recognized processor" in out.stderr:
        return "no model"
    if out.returncode != 0:
        return "no such ISA"
    cycles = re.search(r"Total Cycles:\s+(\d+)", out.stdout)
    ipc = re.search(r"IPC:\s+([\d.]+)", out.stdout)
    if not cycles or not ipc:
        return "unreadable"
    return int(cycles.group(1)) / iterations, float(ipc.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release", help="the build directory (build/release)")
    parser.add_argument("--mcpu", default="znver3,skylake,znver4", help="llvm-mca processor models")
    parser.add_argument("--no-mca", action="store_true", help="only the loops' instructions and bytes")
    args = parser.parse_args()

    objects = Path(args.build) / "src/pow/CMakeFiles/orvo_pow.dir"
    objdump = find_tool(["objdump"])
    if objdump is None:
        sys.exit("objdump not found (binutils)")
    # The newest first: llvm-mca 14 (Debian's default llvm) has no Zen 4 model.
    mca = None if args.no_mca else find_tool(["llvm-mca-19", "llvm-mca-16", "llvm-mca-15", "llvm-mca"])
    if not args.no_mca and mca is None:
        sys.exit("llvm-mca not found: install llvm-19 (scripts/install-deps test), or pass --no-mca")
    models = [m for m in args.mcpu.split(",") if m] if mca else []

    if mca:
        version = subprocess.run([mca, "--version"], capture_output=True, text=True).stdout
        found_version = re.search(r"version ([\d.]+)", version)
        print(f"llvm-mca {found_version.group(1) if found_version else '?'}: cycles of one iteration (one "
              f"chained compression of the group), per nonce, and instructions per cycle; the front end "
              f"is not modelled")
    header = f"{'kernel':<18} {'group':>5} {'instr':>6} {'bytes':>7}"
    for model in models:
        header += f" | {model + ' c/iter':>15} {'c/nonce':>8} {'IPC':>5}"
    print(header)
    found = 0
    for stem, kernel in KERNEL_OBJECTS.items():
        obj = objects / f"{stem}.cpp.o"
        if not obj.exists():
            continue
        # Each object holds one kernel (and its other copy): its hot loop is the longest of its functions'.
        group, loop, size = 0, [], 0
        for name, instructions in scan_functions(objdump, obj):
            ops = re.search(r"::(\w+Ops),", name)
            groups = re.search(r"Shape\{(\d+)", name)
            if not ops or not groups or ops.group(1) not in LANES:
                continue
            function_loop, function_size = hot_loop(instructions)
            if function_size > size:
                group, loop, size = LANES[ops.group(1)] * int(groups.group(1)), function_loop, function_size
        if size > 0:
            row = f"{kernel:<18} {group:>5} {len(loop):>6} {size:>7}"
            source = mca_source(loop)
            for model in models:
                predicted = run_mca(mca, model, source)
                if isinstance(predicted, str):
                    row += f" | {predicted:>15} {'-':>8} {'-':>5}"
                    continue
                cycles, ipc = predicted
                row += f" | {cycles:>15.0f} {cycles * COMPRESSIONS_PER_NONCE / group:>8.0f} {ipc:>5.2f}"
            print(row)
            found += 1
    if found == 0:
        sys.exit(f"no kernel objects in {objects}: build first (scripts/build release)")


if __name__ == "__main__":
    main()
