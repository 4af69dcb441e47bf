#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that bench/kernel_loops.py reads every SIMD kernel's hot loop from a build and gets a prediction
for it from every processor model that has its instructions: a row per kernel, each with a loop of some
size, and a cycle count wherever the model is not refused; and that the compact kernels' loops stay
small enough for the op caches they are for. Run by ctest (bench/CMakeLists.txt).

    bench/check_kernel_loops.py BUILD_DIR
"""
import re
import subprocess
import sys
from pathlib import Path

KERNELS = {"avx512", "avx2", "avx2-compact", "sse41", "sse41-2op", "sse41-compact", "sse41-compact-2op"}
# The models without AVX-512: the only refusal a row may hold.
WITHOUT_AVX512 = {"znver3", "skylake"}
# Loops up to about this size ran at full speed from Zen 3's 4K-op cache; the compact shapes exist to stay
# under it.
COMPACT_MOST_BYTES = 15_000


def main():
    script = Path(__file__).with_name("kernel_loops.py")
    out = subprocess.run([sys.executable, str(script), "--build", sys.argv[1]], capture_output=True,
                         text=True, timeout=240)
    if out.returncode != 0:
        sys.exit(f"kernel_loops.py failed: {out.stderr}")
    lines = out.stdout.splitlines()
    header = next(line for line in lines if line.startswith("kernel "))
    models = re.findall(r"\|\s+(\S+) c/iter", header)
    if set(models) != {"znver3", "skylake", "znver4"}:
        sys.exit(f"models {models} in: {header}")
    rows = {}
    for line in lines[lines.index(header) + 1:]:
        cells = [cell.split() for cell in line.split("|")]
        rows[cells[0][0]] = cells
    failures = []
    if set(rows) != KERNELS:
        failures.append(f"kernels {sorted(rows)}, expected {sorted(KERNELS)}")
    for kernel, cells in rows.items():
        _, group, instructions, size = cells[0]
        # A chained compression of a group is hundreds of instructions at the least, several bytes each.
        if int(instructions) < 500 or int(size) < 3 * int(instructions):
            failures.append(f"{kernel}: a loop of {instructions} instructions and {size} bytes")
        if "compact" in kernel and int(size) > COMPACT_MOST_BYTES:
            failures.append(f"{kernel}: its loop is {size} bytes, over {COMPACT_MOST_BYTES}")
        for model, prediction in zip(models, cells[1:]):
            refused = " ".join(prediction[:-2]) == "no such ISA"
            if refused and not (kernel == "avx512" and model in WITHOUT_AVX512):
                failures.append(f"{kernel} on {model}: refused")
            if not refused and (not prediction[0].isdigit() or int(prediction[0]) < int(instructions) // 8):
                failures.append(f"{kernel} on {model}: {' '.join(prediction)}")
    if failures:
        sys.exit("\n".join(failures) + "\n" + out.stdout)
    print(out.stdout, end="")


if __name__ == "__main__":
    main()
