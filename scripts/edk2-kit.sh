# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# What scripts/edk2-build, scripts/edk2-platform and the kit tests share about
# an EDK II tree (sourced, not run).
#
# The tree is written only while it is prepared (kit_prepare): BaseTools' own
# build, as the kit's documentation asks of every tree, and an empty folder
# for each include folder that a package's .dec names inside a submodule the
# tree lacks. Everything a build writes goes to the project's own workspace:
# Conf/ (BuildEnv.sh, the copies of the kit's templates, the build's cache
# and ID file), Build/, and the byte code of the kit's Python tools.

# kit_prepare NAME TREE LOG PACKAGE...: BaseTools built (its output in LOG)
# and the stand-in folders of the packages' .dec files; NAME prefixes the
# messages.
kit_prepare() {
  local name=$1 kit=$2 log=$3 package folder
  shift 3
  if [ ! -d "$kit/BaseTools/Source/C/BrotliCompress/brotli/c" ]; then
    echo "$name: $kit has no brotli checkout at BaseTools/Source/C/BrotliCompress/brotli" >&2
    echo "  (git -C $kit submodule update --init BaseTools/Source/C/BrotliCompress/brotli)" >&2
    return 2
  fi
  if [ ! -x "$kit/BaseTools/Source/C/bin/GenFw" ]; then
    echo "== BaseTools"
    mkdir -p "$(dirname "$log")"
    make -C "$kit/BaseTools" -j "$(nproc)" >"$log" 2>&1 || {
      tail -20 "$log" >&2
      return 1
    }
  fi
  # Include folders that the packages name inside submodules this build does
  # not use: an empty folder stands in for each missing one.
  for package in "$@"; do
    [ -f "$kit/$package/$package.dec" ] || continue
    while read -r folder; do
      if [ ! -d "$kit/$package/$folder" ]; then
        echo "$name: empty stand-in for $package/$folder"
        mkdir -p "$kit/$package/$folder"
      fi
    done < <(tr -d '\r' < "$kit/$package/$package.dec" |
      awk '/^\[Includes/ { on = 1; next } /^\[/ { on = 0 } on && NF && $1 !~ /^#/ { print $1 }')
  done
}

# kit_environment TREE WORKSPACE PACKAGES_PATH: the kit's build environment,
# in WORKSPACE (the current folder after it) with its Conf/ there. Without a
# Conf/ of its own, the kit's BuildEnv takes the first PACKAGES_PATH entry
# that has one, the kit's tree, and rewrites its BuildEnv.sh there.
kit_environment() {
  export WORKSPACE=$2 PACKAGES_PATH=$3 EDK_TOOLS_PATH="$1/BaseTools"
  unset CONF_PATH
  mkdir -p "$WORKSPACE/Conf"
  cd "$WORKSPACE" || return 1
  # The kit's Python tools would leave their byte code beside their sources.
  export PYTHONPYCACHEPREFIX="$WORKSPACE/python-cache"
  set +u
  # shellcheck disable=SC1091
  . "$1/edksetup.sh" BaseTools >/dev/null
  set -u
}

# kit_jobs VALUE: VALUE when it is a positive number, else a message and 2.
kit_jobs() {
  if [[ ! "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "the job count must be a positive number, not '$1'" >&2
    return 2
  fi
  echo "$1"
}
