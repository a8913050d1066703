#!/usr/bin/env bash
# Writes deb-src entries for the Debian mirrors this machine already uses, in
# files of our own under APT_DIR/sources.list.d/ (default /etc/apt):
# vyr-deb-src.list from the one-line "deb" entries of sources.list and
# sources.list.d/*.list, vyr-deb-src.sources from the deb822 stanzas of
# sources.list.d/*.sources. Either format, both, or none (then it fails,
# saying so). Entries that are deb-src already, disabled stanzas and
# comments are left out; our own files are read by no later run.
#
#   tools/apt_deb_src.sh [APT_DIR]
#
# Writes as the user running it (tools/setup.sh runs it with sudo).
set -euo pipefail
shopt -s nullglob

APT_DIR=${1:-/etc/apt}
LIST=$APT_DIR/sources.list.d/vyr-deb-src.list
SOURCES=$APT_DIR/sources.list.d/vyr-deb-src.sources

one_line=() deb822=()
[ -f "$APT_DIR/sources.list" ] && one_line+=("$APT_DIR/sources.list")
for f in "$APT_DIR"/sources.list.d/*.list; do
  [ "$f" = "$LIST" ] || one_line+=("$f")
done
for f in "$APT_DIR"/sources.list.d/*.sources; do
  [ "$f" = "$SOURCES" ] || deb822+=("$f")
done

# "deb [options] URI suite components" -> the same with deb-src.
list_entries() {
  [ ${#one_line[@]} -gt 0 ] || return 0
  sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}/deb-src /p' "${one_line[@]}"
}

# Stanzas are separated by blank lines; a stanza whose Types has deb (and
# not deb-src) comes out with Types: deb-src, its other fields kept.
sources_entries() {
  [ ${#deb822[@]} -gt 0 ] || return 0
  awk '
    function flush() {
      if (n && has_deb && !has_src && !disabled) {
        if (printed++) print ""
        for (i = 1; i <= n; i++) print lines[i]
      }
      n = 0; has_deb = 0; has_src = 0; disabled = 0
    }
    FNR == 1 { flush() }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    {
      line = $0
      if (tolower($1) == "types:") {
        for (i = 2; i <= NF; i++) { if ($i == "deb") has_deb = 1; if ($i == "deb-src") has_src = 1 }
        line = "Types: deb-src"
      }
      if (tolower($1) == "enabled:" && tolower($2) == "no") disabled = 1
      lines[++n] = line
    }
    END { flush() }
  ' "${deb822[@]}"
}

list=$(list_entries)
sources=$(sources_entries)
if [ -z "$list" ] && [ -z "$sources" ]; then
  echo "apt_deb_src: no deb entry in $APT_DIR/sources.list, $APT_DIR/sources.list.d/*.list or *.sources" \
    "to take a deb-src entry from; add one for Debian 12 (bookworm) main" >&2
  exit 1
fi
mkdir -p "$APT_DIR/sources.list.d"
rm -f "$LIST" "$SOURCES"
[ -z "$list" ] || printf '%s\n' "$list" > "$LIST"
[ -z "$sources" ] || printf '%s\n' "$sources" > "$SOURCES"
for f in "$LIST" "$SOURCES"; do
  [ -f "$f" ] && echo "apt_deb_src: wrote $f"
done
exit 0
