#!/usr/bin/env bash
# The image rules of the Microsoft UEFI CA (tools/check_images.py) on the
# three built images, and on the same signed with a throw-away key as
# make sign signs them (sbverify checks each). The check must also refuse
# GenFw's own output, which lacks what the post-link step adds.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CHECK=$ROOT/tools/check_images.py
images=("$ROOT/build/vyr_rescue.efi" "$ROOT/build/vyr_rescue_x64.efi" "$ROOT/build/vyr_rescue_aa64.efi")
for image in "${images[@]}"; do
  [ -f "$image" ] || { echo "check_images: ${image#"$ROOT"/} is not built (make)" >&2; exit 1; }
done
/usr/bin/python3 "$CHECK" "${images[@]}"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/vyr-check-images-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
openssl req -new -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=vyr_rescue image check/" \
  -keyout "$TMP/db.key" -out "$TMP/db.crt" >/dev/null 2>&1
signed=()
for image in "${images[@]}"; do
  out=$TMP/$(basename "${image%.efi}").signed.efi
  "$ROOT/tools/sign.sh" "$TMP/db.key" "$TMP/db.crt" "$image" "$out" >/dev/null
  signed+=("$out")
done
/usr/bin/python3 "$CHECK" --cert "$TMP/db.crt" "${signed[@]}"

nopath=$ROOT/build/vyr_rescue.nopath.efi
if said=$(/usr/bin/python3 "$CHECK" "$nopath" 2>&1); then
  echo "check_images: GenFw's own output passed the check" >&2
  exit 1
fi
for rule in nx-compat sbat sbom version-resource; do
  grep -q ": $rule: " <<< "$said" \
    || { echo "$said" >&2; echo "check_images: GenFw's own output was not refused for $rule" >&2; exit 1; }
done
echo "check_images: GenFw's own output is refused for nx-compat, sbat, sbom and version-resource, as it should be"
