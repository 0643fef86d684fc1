#!/usr/bin/python3
"""Layer check: every #include "dir/file" must land in a library that the including file's
target links, and the library graph must have no cycle.

usage: check_layers.py SOURCE_DIR BUILD_DIR/layers.txt

layers.txt is written by the CMake configure step, one target a line:
    KIND NAME FOLDER LIB...
KIND is lib, program, test, support, bench, fuzz or tool; FOLDER is the folder (or, for a
benchmark or fuzz target, the file) whose sources the target builds; LIB... are the
libraries it links directly.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = ('.cpp', '.hpp', '.h', '.c', '.cc')


def read_record(path):
    targets = []
    for line in open(path, encoding='utf-8'):
        words = line.split()
        if len(words) >= 3:
            targets.append({'kind': words[0], 'name': words[1], 'dir': words[2].rstrip('/'),
                            'links': words[3:]})
    return targets


def closure(libs, deps):
    seen, todo = set(), list(libs)
    while todo:
        lib = todo.pop()
        if lib in seen:
            continue
        seen.add(lib)
        todo.extend(deps.get(lib, ()))
    return seen


def find_cycle(deps):
    state = {}

    def visit(lib, stack):
        state[lib] = 1
        for d in deps.get(lib, ()):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d] if d in stack else [lib, d]
            if d not in state:
                found = visit(d, stack + [d])
                if found:
                    return found
        state[lib] = 2
        return None

    for lib in deps:
        if lib not in state:
            found = visit(lib, [lib])
            if found:
                return found
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src, record = sys.argv[1], sys.argv[2]
    targets = read_record(record)
    libs = {t['name']: t for t in targets if t['kind'] in ('lib', 'support')}
    deps = {name: [l for l in t['links'] if l in libs] for name, t in libs.items()}
    folder_lib = {t['dir']: t['name'] for t in libs.values()}

    problems = []
    cycle = find_cycle({n: d for n, d in deps.items() if libs[n]['kind'] == 'lib'})
    if cycle:
        problems.append('library cycle: ' + ' -> '.join(cycle))

    def owner_of_include(inc):
        # The library whose folder holds the header: the longest folder that is a prefix.
        best = None
        for folder, lib in folder_lib.items():
            if inc.startswith(folder + '/') and '/' not in inc[len(folder) + 1:]:
                if best is None or len(folder) > len(best[0]):
                    best = (folder, lib)
        return best[1] if best else None

    checked = set()
    for t in targets:
        path = os.path.join(src, t['dir'])
        if os.path.isfile(path):
            files = [t['dir']]
        elif os.path.isdir(path):
            files = sorted(os.path.join(t['dir'], f) for f in os.listdir(path) if f.endswith(SOURCES))
        else:
            continue
        own = t['name'] if t['kind'] in ('lib', 'support') else None
        allowed = closure(([own] if own else []) + [l for l in t['links'] if l in libs], deps)
        owner_text = t['name'] + (' (%s)' % t['dir'] if t['kind'] != 'lib' else '')
        for rel in files:
            checked.add(rel)
            with open(os.path.join(src, rel), encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    lib = owner_of_include(inc)
                    if lib is None:
                        if '/' in inc and os.path.exists(os.path.join(src, inc)):
                            problems.append('%s:%d: includes "%s", which no library builds' % (rel, number, inc))
                        continue  # a header of the same folder, or a system header
                    if lib not in allowed:
                        problems.append('%s:%d: includes "%s" of %s, but its target %s does not link %s'
                                        % (rel, number, inc, lib, owner_text, lib))

    problems = sorted(set(problems), key=problems.index)
    for p in problems:
        print('layers: ' + p)
    print('layers: %d files of %d targets checked, %d problems' % (len(checked), len(targets), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
