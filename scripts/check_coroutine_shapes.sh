#!/usr/bin/env bash
# Finds the coroutine shape that GCC 12 miscompiles: aggregate initialisation of a type with a member that
# has a non-trivial destructor anywhere in a full-expression that awaits (GCC destroys that member twice),
# and an await inside such an aggregate's own initialiser. The matcher (scripts/coroutine_shapes.query) runs
# in clang-query-19 over every source of the compile database that awaits (headers are checked in the
# sources that include them), after it has shown on tests/coroutine_shapes/fixture.cc that it reports
# exactly the lines marked "// flagged" there. Prints each place found and fails when there is one.
#   scripts/check_coroutine_shapes.sh [BUILD_DIR [SOURCE...]]
# BUILD_DIR (default build/release) must be configured already; SOURCEs narrow the check to those files.
# JOBS=N sets how many sources are parsed at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
# A check changes nothing on the machine: what it runs is installed by the set-up of the tests.
for tool in clang-query-19 clang++-19; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: install Debian's clang-tools-19 (\`bash scripts/setup.sh --tests\` does)" >&2
    exit 2
  fi
done
build=${1:-build/release}
shift || true
query=scripts/coroutine_shapes.query
fixture=tests/coroutine_shapes/fixture.cc
jobs=${JOBS:-$(nproc)}
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "no compile database in $build: configure it first" >&2
  exit 2
fi

# The places clang-query reports, as "file:line" relative to the project, once each; a source it could not
# parse fails the check, as it would otherwise pass unchecked.
places() {
  local output
  output=$(cat)
  if grep -q '^[^ ]*:[0-9]*:[0-9]*: error: ' <<<"$output"; then
    grep '^[^ ]*:[0-9]*:[0-9]*: error: ' <<<"$output" >&2
    echo "clang-query could not parse a source" >&2
    return 1
  fi
  { grep -o '^[^ ]*:[0-9]*:[0-9]*: note: "aggregate" binds here' <<<"$output" || true; } | cut -d: -f1,2 |
    sed "s|^$PWD/||" | sort -u
}

wanted=$(grep -n '// flagged$' "$fixture" | cut -d: -f1 | sed "s|^|$fixture:|" | sort -u)
found=$(clang-query-19 -f "$query" "$fixture" -- -std=c++23 2>&1 | places)
if [[ "$found" != "$wanted" ]]; then
  echo "the check does not find exactly the marked shapes of $fixture:" >&2
  diff <(echo "$wanted") <(echo "$found") >&2 || true
  exit 1
fi

if (($#)); then
  mapfile -t sources < <(realpath "$@")
else
  mapfile -t sources < <(python3 -c '
import json, sys
entries = json.load(open(sys.argv[1] + "/compile_commands.json"))
for source in sorted({entry["file"] for entry in entries}):
    with open(source, errors="ignore") as text:
        if "co_await" in text.read():
            print(source)
' "$build")
fi
# The build's sources include a precompiled header, which Clang cannot read in GCC's form: it reads its own
# from "<header>.pch" beside the header instead, made here afresh from the command of a source that
# includes it, which spares each source the parse of those headers.
python3 - "$build" <<'PYTHON' | xargs -0 -P "$jobs" -n 1 bash -c
import json, shlex, sys
made = set()
for entry in json.load(open(sys.argv[1] + "/compile_commands.json")):
    words = shlex.split(entry["command"])
    if "-include" not in words:
        continue
    header = words[words.index("-include") + 1]
    if header in made:
        continue
    made.add(header)
    kept, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-include"):
            skip = True
        else:
            kept.append(word)
    command = ["clang++-19", *kept, "-w", "-x", "c++-header", header, "-Xclang", "-emit-pch", "-o", header + ".pch"]
    print(f"cd {shlex.quote(entry['directory'])} && {shlex.join(command)}", end="\0")
PYTHON
found=$(printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 1 clang-query-19 -p "$build" -f "$query" --extra-arg=-w 2>&1 |
  places)
echo "checked ${#sources[@]} sources"
if [[ -n "$found" ]]; then
  echo "an aggregate with a member that has a non-trivial destructor is initialised in a full-expression" \
    "that awaits (or holds the await): build it in a named local first" >&2
  echo "$found" >&2
  exit 1
fi
