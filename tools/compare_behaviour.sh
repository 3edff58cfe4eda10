#!/usr/bin/env bash
# Compares what two builds of norvante do on the same inputs: every repair case of the behaviour
# corpus (tools/make_behaviour_corpus.sh) on the command line, once without and once with --deep;
# a few repairs whose output path is unusual (missing folder, a folder, an existing file, an input),
# also both ways; and a few command lines that the option parser answers by itself.
#
#   tools/compare_behaviour.sh [--keep] [--only REGEX] OLD_BINARY NEW_BINARY [CORPUS_DIR]
#
#   CORPUS_DIR    where the corpus is; made there first when missing or out of date
#                 (default /tmp/norvante-behaviour-corpus)
#   --only REGEX  only the cases whose name matches the (Python) regular expression REGEX,
#                 searched anywhere in the name: '^deep/', 'odd/missing', 'Cut(30|70)'
#   --keep        keep the scratch folder and print where it is: for each run and binary its
#                 standard output (raw and masked), standard error, exit status and working folder
#                 with the output file
#
# For every case and mode the two binaries run one after the other in the same scratch folder
# (the same absolute path, emptied in between), with the same minimal environment (C.UTF-8
# locale, no display, so a build that opened its window by mistake fails at once), as
#   BINARY --cli [--deep] -c CORPUS/DAMAGED -r CORPUS/REFERENCE -o out/repaired.mp4
# so every path they print is the same. Compared: the exit status; standard output and standard
# error line by line, where only the elapsed time of a success line ("en 0.01 s!") is masked; whether
# out/repaired.mp4 exists, and its SHA-256. Any other file left in the folder (a temporary next to
# the output, or in TMPDIR, which points into the folder) or any change to an input is a
# difference too, whichever binary caused it.
#
# Prints one line per case and mode: "same" or "DIFF" with what differs (and the first differing
# line of each stream), with the method the old binary reached in brackets; then the counts and the
# methods reached. Exit status: 0 when everything is the same, 1 when anything differs, 2 when the
# comparison could not run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec python3 - "$root" "$@" <<'PY'
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(sys.argv[1])
DEFAULT_CORPUS = '/tmp/norvante-behaviour-corpus'
# A run that takes longer is cut off and reported as timed out. The slowest case of the corpus
# takes about a second.
RUN_TIME_LIMIT = 120
OPTION_RUN_TIME_LIMIT = 30
OUTPUT = 'out/repaired.mp4'
# The one figure that changes from run to run: the elapsed time in a success line.
ELAPSED = re.compile(rb'^(\[100\.0%\] \xc2\xa1[^!\n]* en )[0-9]+\.[0-9]{2}( s!)', re.M)
SUCCESS_KINDS = [
    (b"[100.0%] \xc2\xa1Cabecera 'moov' restaurada", 'header restoration'),
    (b'[100.0%] \xc2\xa1Reparaci\xc3\xb3n estructural guiada completada', 'reference-guided'),
    (b'[100.0%] \xc2\xa1Reparaci\xc3\xb3n completada con \xc3\xa9xito', 'frame scan'),
    (b'[100.0%] \xc2\xa1Reparaci\xc3\xb3n profunda completada', 'deep repair'),
]
KINDS = [kind for _, kind in SUCCESS_KINDS] + ['failure']
# Command lines the option parser answers: help, usage errors, missing paths. None of them
# reaches the window.
OPTION_CASES = [
    ('options/help', ['--help']),
    ('options/help_short', ['-h']),
    ('options/cli_without_paths', ['--cli']),
    ('options/cli_without_output', ['--cli', '-c', 'damaged.mp4', '-r', 'reference.mp4']),
    ('options/deep_without_paths', ['--cli', '--deep']),
    ('options/unknown_option', ['--bogus']),
    ('options/path_without_value', ['-c']),
    ('options/path_followed_by_option', ['-c', '--cli']),
    ('options/switch_with_value', ['--cli=1']),
    ('options/deep_with_value',
     ['--deep=1', '-c', 'damaged.mp4', '-r', 'reference.mp4', '-o', OUTPUT]),
    ('options/stray_argument', ['stray']),
]
# Where the output goes: a missing folder, a folder, an existing file (replaced on success, kept on
# failure), one of the inputs. Each: damaged, reference, output, and the files put into the
# working folder before the run (working-folder path: corpus file). A path beginning with
# "cases/" is a corpus file; any other is relative to the working folder.
CUT, CUT_REFERENCE = 'cases/deep/H264Aac/Cut70.mp4', 'cases/deep/H264Aac/reference.mp4'
HEADER, HEADER_REFERENCE = 'cases/sample/overwritten_moov.mp4', 'cases/sample/reference.mp4'
EMPTY = 'cases/odd/empty.mp4'
OUTPUT_CASES = [
    ('output/missing_folder', CUT, CUT_REFERENCE, 'missing/repaired.mp4', {}),
    ('output/missing_folder_header', HEADER, HEADER_REFERENCE, 'missing/repaired.mp4', {}),
    ('output/is_folder', CUT, CUT_REFERENCE, 'out', {}),
    ('output/is_folder_header', HEADER, HEADER_REFERENCE, 'out', {}),
    ('output/replaces_existing', CUT, CUT_REFERENCE, OUTPUT, {OUTPUT: HEADER_REFERENCE}),
    ('output/kept_on_failure', EMPTY, CUT_REFERENCE, OUTPUT, {OUTPUT: HEADER_REFERENCE}),
    ('output/names_damaged', OUTPUT, CUT_REFERENCE, OUTPUT, {OUTPUT: CUT}),
    ('output/names_damaged_header', OUTPUT, HEADER_REFERENCE, OUTPUT, {OUTPUT: HEADER}),
    ('output/names_reference', CUT, OUTPUT, OUTPUT, {OUTPUT: CUT_REFERENCE}),
]


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog='compare_behaviour.sh',
        description='Compare the behaviour of two norvante binaries on the behaviour corpus.')
    parser.add_argument('--keep', action='store_true', help='keep the scratch folder')
    parser.add_argument('--only', metavar='REGEX', help='only cases whose name matches REGEX')
    parser.add_argument('old', metavar='OLD_BINARY')
    parser.add_argument('new', metavar='NEW_BINARY')
    parser.add_argument('corpus', metavar='CORPUS_DIR', nargs='?', default=DEFAULT_CORPUS)
    args = parser.parse_args(sys.argv[2:])
    for name in ('old', 'new'):
        path = Path(getattr(args, name)).resolve()
        if not path.is_file() or not os.access(path, os.X_OK):
            parser.error(f'not an executable file: {getattr(args, name)}')
        setattr(args, name, path)
    try:
        args.only = re.compile(args.only) if args.only is not None else None
    except re.error as error:
        parser.error(f'--only: {error}')
    return args


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


class InputStates:
    """What each input path is: a file's SHA-256, a folder's listing, or missing. A file is hashed
    again only when its status (size, times, inode) changed, which any write to it does."""

    def __init__(self):
        self.hashes = {}

    def state(self, path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return 'missing'
        if os.path.islink(path):
            return 'link ' + os.readlink(path)
        if os.path.isdir(path):
            return 'folder ' + '/'.join(sorted(os.listdir(path)))
        if not os.path.isfile(path):
            return 'other'
        key = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_mode)
        cached = self.hashes.get(path)
        if cached is None or cached[0] != key:
            cached = (key, sha256_of(path))
            self.hashes[path] = cached
        return cached[1]

    def states(self, paths):
        return [self.state(p) for p in paths]


class Run:
    """One binary's run of one command line."""

    def __init__(self, status, stdout_raw, stderr, left, output):
        self.status = status  # exit status, 'signal N' or 'timeout'
        self.stdout_raw = stdout_raw
        self.stdout = ELAPSED.sub(rb'\1T\2', stdout_raw)
        self.stderr = stderr
        self.left = left  # paths in the working folder other than out/, tmp/ and the output
        self.output = output  # SHA-256 of the output file, or None

    def method(self):
        if self.status == 0:
            for prefix, kind in SUCCESS_KINDS:
                if any(line.startswith(prefix) for line in self.stdout.split(b'\n')):
                    return kind
            return 'status 0, no repair'
        if self.status == 1 and self.stderr.startswith(b'Error during video repair: '):
            return 'failure'
        return f'status {self.status}'


def run_side(binary, argv, cwd, limit, keep_in, setup):
    shutil.rmtree(cwd, ignore_errors=True)
    (cwd / 'out').mkdir(parents=True)
    (cwd / 'tmp').mkdir()
    for target, source in setup.items():
        shutil.copyfile(source, cwd / target)
    env = {
        'PATH': '/usr/local/bin:/usr/bin:/bin',
        'HOME': str(cwd),
        'TMPDIR': str(cwd / 'tmp'),
        'LANG': 'C.UTF-8',
        'LC_ALL': 'C.UTF-8',
    }
    try:
        done = subprocess.run([str(binary)] + argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit)
        status = done.returncode if done.returncode >= 0 else f'signal {-done.returncode}'
        stdout, stderr = done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        status, stdout, stderr = 'timeout', expired.stdout or b'', expired.stderr or b''
    left = []
    for folder, dirs, files in os.walk(cwd):
        for name in sorted(dirs) + sorted(files):
            relative = os.path.relpath(os.path.join(folder, name), cwd)
            if relative not in ('out', 'tmp', OUTPUT):
                left.append(relative)
    output_path = cwd / OUTPUT
    output = None
    if output_path.is_file() and not output_path.is_symlink():
        output = sha256_of(output_path)
    run = Run(status, stdout, stderr, sorted(left), output)
    if keep_in is not None:
        keep_in.mkdir(parents=True)
        (keep_in / 'stdout.raw').write_bytes(run.stdout_raw)
        (keep_in / 'stdout').write_bytes(run.stdout)
        (keep_in / 'stderr').write_bytes(run.stderr)
        (keep_in / 'status').write_text(f'{run.status}\n')
        cwd.rename(keep_in / 'cwd')
    else:
        shutil.rmtree(cwd, ignore_errors=True)
    return run


def shorten(line):
    text = line.decode('utf-8', errors='backslashreplace')
    return text if len(text) <= 90 else text[:90] + '...'


def first_difference(name, old, new):
    old_lines, new_lines = old.split(b'\n'), new.split(b'\n')
    at = 0
    while at < min(len(old_lines), len(new_lines)) and old_lines[at] == new_lines[at]:
        at += 1
    show = lambda lines: f'«{shorten(lines[at])}»' if at < len(lines) else '(no line)'
    return f'{name} line {at + 1}: OLD {show(old_lines)} NEW {show(new_lines)}'


def differences(old, new):
    """What differs between two runs: short labels and detail lines."""
    what, details = [], []
    if old.status != new.status:
        what.append(f'exit {old.status}/{new.status}')
    for stream in ('stdout', 'stderr'):
        a, b = getattr(old, stream), getattr(new, stream)
        if a != b:
            what.append(stream)
            details.append(first_difference(stream, a, b))
    if old.output != new.output:
        if old.output is None or new.output is None:
            what.append(f'output file {"yes" if old.output else "none"}/'
                        f'{"yes" if new.output else "none"}')
        else:
            what.append('output bytes')
    for side, run in (('OLD', old), ('NEW', new)):
        if run.left:
            what.append(f'files left by {side}')
            details.append(f'left by {side}: {" ".join(run.left)}')
    return what, details


def main():
    args = parse_arguments()
    made = subprocess.run([str(ROOT / 'tools/make_behaviour_corpus.sh'), args.corpus])
    if made.returncode != 0:
        print('could not make the corpus', file=sys.stderr)
        return 2
    corpus = Path(args.corpus).resolve()

    cases = []  # (name, mode, argv, corpus input paths, time limit, working-folder files)

    def repair_cases(name, damaged, reference, output, setup):
        inputs = [p for p in (damaged, reference) if p.startswith(str(corpus))]
        for mode, switch in (('plain', []), ('deep', ['--deep'])):
            argv = ['--cli'] + switch + ['-c', damaged, '-r', reference, '-o', output]
            cases.append((name, mode, argv, inputs, RUN_TIME_LIMIT, setup))

    for line in (corpus / 'manifest.tsv').read_text().splitlines():
        if not line or line.startswith('#'):
            continue
        name, damaged, reference = line.split('\t')
        repair_cases(name, str(corpus / damaged), str(corpus / reference), OUTPUT, {})
    in_corpus = lambda path: str(corpus / path) if path.startswith('cases/') else path
    for name, damaged, reference, output, setup in OUTPUT_CASES:
        repair_cases(name, in_corpus(damaged), in_corpus(reference), output,
                     {target: corpus / source for target, source in setup.items()})
    for name, argv in OPTION_CASES:
        cases.append((name, 'args', argv, [], OPTION_RUN_TIME_LIMIT, {}))
    if args.only:
        cases = [c for c in cases if args.only.search(c[0])]
        if not cases:
            print(f'no case matches {args.only.pattern}', file=sys.stderr)
            return 2

    scratch = Path(tempfile.mkdtemp(prefix='norvante-compare.'))
    # The one working folder of every run: the same absolute path for both binaries.
    cwd = scratch / 'cwd'
    inputs = InputStates()
    started = time.monotonic()
    counts = {'runs': 0, 'differ': 0}
    per_mode = {}
    reached = {'OLD': {}, 'NEW': {}}
    names = set()
    try:
        for name, mode, argv, paths, limit, setup in cases:
            names.add(name)
            keep_in = scratch / 'runs' / f'{name.replace("/", "__")}.{mode}' if args.keep else None
            before = inputs.states(paths)
            old = run_side(args.old, argv, cwd, limit, keep_in / 'old' if keep_in else None, setup)
            after_old = inputs.states(paths)
            new = run_side(args.new, argv, cwd, limit, keep_in / 'new' if keep_in else None, setup)
            after_new = inputs.states(paths)

            what, details = differences(old, new)
            if after_old != before:
                what.append('input changed by OLD')
            elif after_new != after_old:
                what.append('input changed by NEW')
            if after_new != before:
                # The corpus no longer holds what it was made of: the next comparison remakes it.
                (corpus / 'stamp').unlink(missing_ok=True)

            methods = (old.method(), new.method())
            for side, method in zip(('OLD', 'NEW'), methods):
                reached[side][(mode, method)] = reached[side].get((mode, method), 0) + 1
            label = f'[{methods[0]}]' if methods[0] == methods[1] else f'[{methods[0]} -> {methods[1]}]'
            counts['runs'] += 1
            mode_counts = per_mode.setdefault(mode, {'runs': 0, 'differ': 0})
            mode_counts['runs'] += 1
            if what:
                counts['differ'] += 1
                mode_counts['differ'] += 1
                print(f'DIFF  {mode:<6} {name} {label}: {", ".join(what)}')
                for detail in details:
                    print(f'        {detail}')
            else:
                print(f'same  {mode:<6} {name} {label}')
            sys.stdout.flush()
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    runs, differ = counts['runs'], counts['differ']
    print()
    print(f'cases: {len(names)}, runs compared: {runs}, same: {runs - differ}, DIFF: {differ} '
          f'({time.monotonic() - started:.0f} s)')
    for mode, c in per_mode.items():
        print(f'  {mode}: {c["runs"]} runs, {c["differ"]} differ')
    modes = list(per_mode)
    for side in ('OLD', 'NEW'):
        if side == 'NEW' and reached['NEW'] == reached['OLD']:
            break
        kinds = KINDS + sorted({k for _, k in reached[side]} - set(KINDS))
        print(f'reached by {side}:'.ljust(24) + ''.join(f'{m:>7}' for m in modes))
        for kind in kinds:
            print(f'  {kind:<22}' + ''.join(f'{reached[side].get((m, kind), 0):>7}' for m in modes))
    if args.keep:
        print(f'scratch kept in {scratch}')
    if differ:
        print(f'RESULT: the builds behave differently ({differ} of {runs} runs)')
        return 1
    print('RESULT: the builds behave the same')
    return 0


sys.exit(main())
PY
