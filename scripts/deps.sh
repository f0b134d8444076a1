#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
#   scripts/deps.sh build|test|bench ...
# As root it runs apt-get itself; otherwise it prints the apt-get install line
# to run and fails.
set -euo pipefail

declare -A GROUP
GROUP[build]="cmake g++ make pkg-config binutils libgtest-dev libgmock-dev libeigen3-dev libcli11-dev nlohmann-json3-dev"
GROUP[test]="${GROUP[build]} clang-format-14 libgtest-dev libgmock-dev clang libclang-rt-14-dev python3 python3-numpy python3-pytest python3-matplotlib python3-pip python3-setuptools python3-wheel python3-venv python3-pandas python3-sklearn python3-tqdm python3-dask python3-distributed python3-zarr r-base-core r-cran-testthat r-cran-jsonlite"
GROUP[format]="clang-format-14"
GROUP[tidy]="clang-format-14 clang-tidy-14 python3"
GROUP[bench]="${GROUP[build]} libbenchmark-dev libopenblas0-pthread linux-perf python3 python3-numpy python3-pandas python3-sklearn r-base-core"

wanted=()
for g in "${@:-build}"; do
  [[ -n "${GROUP[$g]:-}" ]] || { echo "deps.sh: unknown group '$g'" >&2; exit 2; }
  # shellcheck disable=SC2206
  wanted+=(${GROUP[$g]})
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# Unique, in order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
if [[ $(id -u) -ne 0 ]]; then
  echo "korvex needs these Debian packages; install them as root with:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
