# shellcheck shell=bash
# Sourced by the gates that read the normal build's compile database
# (.ci/tidy, .ci/cppcheck), from the top of the tree.
#
# fresh_database NAME BUILD_DIR: configures BUILD_DIR when it has no
# compile database, or when its database lacks a tracked C or C++ source
# (one whose library was installed after the build directory was
# configured, as bench/refresh_benchmark.cc's libbenchmark-dev, joins it
# when CMake runs again), saying so; fails when a source is still missing,
# since the gate would leave it unchecked. Sets `build`, `database` and
# `files` (every tracked source).
fresh_database() {
  local name=$1
  build=$2
  database="$build/compile_commands.json"
  if [[ ! -f $database ]]; then
    cmake -S . -B "$build" >/dev/null
  fi
  mapfile -t files < <(git ls-files '*.c' '*.cc')
  local missing
  mapfile -t missing < <(unlisted_sources)
  if ((${#missing[@]})); then
    echo "$name: $database lacks ${missing[*]}; configuring $build again"
    cmake -S . -B "$build" >/dev/null
    mapfile -t missing < <(unlisted_sources)
  fi
  if ((${#missing[@]})); then
    echo "error: ${missing[*]} not in $database, so not checked: the build" \
      "leaves out what lacks its library ('.ci/install-deps ci' installs them)" >&2
    exit 1
  fi
}

# The tracked sources that the compile database lacks.
unlisted_sources() {
  local file
  for file in "${files[@]}"; do
    grep -qF "\"file\": \"$PWD/$file\"" "$database" || echo "$file"
  done
}
