#!/usr/bin/env python3
"""Checks a sanitizer build's objects for instrumentation in the spawned child's code.

The backend's spawn runs a child that shares the launcher's memory until its exec
(src/lib/process.cpp, run_child). It may make system calls and nothing else: the
sanitizers' instrumentation and their interceptors keep state in that shared memory, and
a child that touched it could corrupt the launcher or deadlock on a lock another thread
holds. This walks the child's code from run_child through every function it calls in the
given objects and fails on any reference to the sanitizers' runtime and any call outside
that code other than the system-call wrapper and errno's location.

    child_code_check.py <objdump> <object>...
"""
import re
import subprocess
import sys

ROOT = "_ZN8tarnwick12_GLOBAL__N_19run_childEPv"
# What the child may call outside its own code: neither keeps state of its own, and no
# sanitizer runtime intercepts them.
ALLOWED_CALLS = {"syscall", "__errno_location"}
SANITIZER = re.compile(r"__(asan|tsan|ubsan|sanitizer)_")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
# A call or jump: its target and, when it is not resolved yet, the relocation on the next
# line names it instead.
BRANCH = re.compile(r"^\s*[0-9a-f]+:\s+(call|jmp)\w*\s+[0-9a-f]+ <([^>+]+)(\+0x[0-9a-f]+)?>")
RELOCATION = re.compile(r"^\s*[0-9a-f]+: (R_X86_64_\w+)\s+([^+\-\s]+)")


def disassemble(objdump, objects):
    """Each function's lines: (instruction lines with their relocations) by symbol."""
    functions = {}
    for path in objects:
        text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", path], check=True, capture_output=True,
                              text=True).stdout
        current = None
        for line in text.splitlines():
            match = FUNCTION.match(line)
            if match:
                current = match.group(1)
                functions[current] = []
            elif current is not None and line.strip():
                functions[current].append(line)
    return functions


def check(functions, checked):
    problems = {}  # in the order found, each once
    if ROOT not in functions:
        return [f"{ROOT} is not in the objects"]
    seen, pending = set(), [ROOT]
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        checked.append(name)
        lines = functions[name]
        for index, line in enumerate(lines):
            relocation = RELOCATION.match(line)
            if relocation and SANITIZER.search(relocation.group(2)):
                problems[f"{name} refers to {relocation.group(2)}"] = None
            branch = BRANCH.match(line)
            if not branch:
                continue
            target, offset = branch.group(2), branch.group(3)
            following = RELOCATION.match(lines[index + 1]) if index + 1 < len(lines) else None
            if following:
                target, offset = following.group(2), None
            elif target == name or offset:
                continue  # a jump within the function
            if target in functions:
                pending.append(target)
            elif target not in ALLOWED_CALLS and not SANITIZER.search(target):
                problems[f"{name} calls {target}, which is not a system call"] = None
    return list(problems)


def main():
    objdump, objects = sys.argv[1], sys.argv[2:]
    checked = []
    problems = check(disassemble(objdump, objects), checked)
    for problem in problems:
        print(problem)
    print("checked: " + ", ".join(checked))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
