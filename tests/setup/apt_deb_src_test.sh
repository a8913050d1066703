#!/usr/bin/env bash
# tools/apt_deb_src.sh over fake /etc/apt folders: the one-line sources.list
# of debootstrap and the Debian installer, the deb822 .sources of container
# images, both, and neither. apt itself (apt-get --print-uris update, which
# reads the lists and fetches nothing) judges what was written: each
# mirror's suites must come out with their Sources index, and nothing else.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
STEP=$ROOT/tools/apt_deb_src.sh
TMP=$(mktemp -d "${TMPDIR:-/tmp}/vyr-apt-deb-src-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
failures=0

KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
ONE_LINE="deb http://deb.debian.org/debian bookworm main
# deb http://commented.example/debian bookworm main
deb [arch=amd64,i386] http://security.debian.org/debian-security bookworm-security main
deb-src http://present.example/debian bookworm main"
DEB822="Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: $KEYRING

# a stanza that has its sources already
Types: deb deb-src
URIs: http://both.example/debian
Suites: bookworm
Components: main

Types: deb
Enabled: no
URIs: http://disabled.example/debian
Suites: bookworm
Components: main"

# The Sources indexes apt would fetch, as "site suite", sorted.
sources_indexes() {  # APT_DIR
  local state=$TMP/state cache=$TMP/cache
  rm -rf "$state" "$cache"
  mkdir -p "$state/lists/partial" "$cache/archives/partial"
  apt-get -o Dir::Etc="$1" -o Dir::State="$state" -o Dir::Cache="$cache" -o Debug::NoLocking=1 \
    -o APT::Architecture=amd64 --print-uris update \
    | sed -n "s|^'http://\([^/]*\)/[^']*/dists/\([^/]*\)/main/source/Sources[^']*'.*|\1 \2|p" | sort -u
}

fail() {
  echo "apt_deb_src_test: $1" >&2
  failures=$((failures + 1))
}

# name | sources.list | sources.list.d/debian.sources | the Sources indexes after the step
check() {
  local name=$1 list=$2 sources=$3 want=$4 apt=$TMP/$1
  mkdir -p "$apt/sources.list.d"
  [ -z "$list" ] || printf '%s\n' "$list" > "$apt/sources.list"
  [ -z "$sources" ] || printf '%s\n' "$sources" > "$apt/sources.list.d/debian.sources"
  if ! said=$("$STEP" "$apt" 2>&1); then
    fail "$name: the step failed: $said"
    return
  fi
  local got
  got=$(sources_indexes "$apt" 2>&1) || { fail "$name: apt refuses the lists: $got"; return; }
  [ "$got" = "$want" ] || fail "$name: Sources indexes
$got
wanted
$want"
  # Run again: the step reads its own files no more, and writes the same.
  local before after
  before=$(cat "$apt"/sources.list.d/vyr-deb-src.*)
  "$STEP" "$apt" >/dev/null
  after=$(cat "$apt"/sources.list.d/vyr-deb-src.*)
  [ "$before" = "$after" ] || fail "$name: a second run wrote other entries"
}

ONE_LINE_WANT="deb.debian.org bookworm
present.example bookworm
security.debian.org bookworm-security"
DEB822_WANT="both.example bookworm
mirror.example bookworm
mirror.example bookworm-updates"
check one-line "$ONE_LINE" "" "$ONE_LINE_WANT"
check deb822 "" "$DEB822" "$DEB822_WANT"
check both "$ONE_LINE" "$DEB822" "$(printf '%s\n%s\n' "$ONE_LINE_WANT" "$DEB822_WANT" | sort)"
grep -qx "Signed-By: $KEYRING" "$TMP/deb822/sources.list.d/vyr-deb-src.sources" \
  || fail "deb822: the stanza's Signed-By was not kept"
[ ! -e "$TMP/one-line/sources.list.d/vyr-deb-src.sources" ] \
  && [ ! -e "$TMP/deb822/sources.list.d/vyr-deb-src.list" ] \
  || fail "a format the machine does not use got a file"

# Neither format: the step says what to add, and writes nothing.
mkdir -p "$TMP/neither/sources.list.d"
if said=$("$STEP" "$TMP/neither" 2>&1); then
  fail "neither: the step succeeded with no entry to start from"
elif ! grep -q "add one for Debian 12 (bookworm) main" <<< "$said" \
    || [ -n "$(ls -A "$TMP/neither/sources.list.d")" ]; then
  fail "neither: $said"
fi

[ $failures -eq 0 ] || exit 1
echo "apt_deb_src_test: one-line, deb822, both and neither as apt reads them"
