#!/usr/bin/env bash
# Fails when a source file includes a header from a folder its layer may not
# use. The map is the one src/CMakeLists.txt draws; a folder may always use
# itself. Run from anywhere: tests/layering.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

declare -A allowed=(
  [sdk/core]="sdk/os"
  [models]="sdk/core"
  [service]="models sdk/core sdk/os"
  [sdk/os]=""
  [sdk/net]="sdk/core sdk/os"
  [sdk/config]="sdk/core sdk/os"
  [sdk/http]="sdk/net sdk/core sdk/os"
  [sdk/mqtt]="sdk/net sdk/core sdk/os"
  [sdk/amqp]="sdk/core sdk/os"
  [sdk/consul]="sdk/http sdk/config sdk/net sdk/core sdk/os"
  [sdk/command]="sdk/net sdk/core sdk/os"
  [sdk/health]="sdk/core sdk/os"
  [sdk/buffer]="sdk/core sdk/os"
  [sdk/publish]="sdk/mqtt sdk/amqp sdk/core sdk/os"
  [sdk/host]="sdk/net sdk/config sdk/http sdk/mqtt sdk/amqp sdk/consul sdk/command sdk/health sdk/publish sdk/buffer sdk/core sdk/os"
  [.]="sdk/host sdk/config sdk/core sdk/os service"
)

status=0
cd "$root/src"
while IFS= read -r file; do
  dir=$(dirname "$file")
  dir=${dir#./}
  if [[ -z ${allowed[$dir]+set} ]]; then
    echo "layering: $file is in folder '$dir', which has no place in the layer map"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    target=$(dirname "$inc")
    [[ $target == "$dir" ]] && continue
    if [[ " ${allowed[$dir]} " != *" $target "* ]]; then
      echo "layering: $file includes $inc, but $dir may not use $target"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort)
exit $status
