#!/usr/bin/env bash
# Signs an image for Secure Boot with sbsigntool and checks the result:
# sbverify takes the signature with the certificate, and the PE checksum
# holds before (where the image has one) and after. The unsigned image is
# left as it is.
#
#   tools/sign.sh KEY CERT [IMAGE OUTPUT]
#
# KEY and CERT are PEM files (the key of a db entry and its certificate);
# IMAGE defaults to build/vyr_rescue.efi, OUTPUT to build/vyr_rescue.signed.efi.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || [ $# -eq 4 ] || { sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2; }
KEY=$1
CERT=$2
IMAGE=${3:-$ROOT/build/vyr_rescue.efi}
OUTPUT=${4:-$ROOT/build/vyr_rescue.signed.efi}
for f in "$KEY" "$CERT" "$IMAGE"; do
  [ -f "$f" ] || { echo "sign: no file $f" >&2; exit 1; }
done

checksum_holds() {  # image [0: a checksum of 0 counts as none]
  /usr/bin/python3 -c '
import pefile, sys
pe = pefile.PE(sys.argv[1])
unset = len(sys.argv) > 2 and pe.OPTIONAL_HEADER.CheckSum == 0
sys.exit(0 if unset or pe.verify_checksum() else 1)' "$@"
}
# Images straight from GenFw carry none; the product's post-link step sets it.
checksum_holds "$IMAGE" 0 || { echo "sign: $IMAGE: the PE checksum does not hold" >&2; exit 1; }

tmp=$OUTPUT.tmp
rm -f "$tmp"
trap 'rm -f "$tmp"' EXIT
if ! said=$(sbsign --key "$KEY" --cert "$CERT" --output "$tmp" "$IMAGE" 2>&1); then
  echo "$said" >&2
  echo "sign: sbsign failed on $IMAGE" >&2
  exit 1
fi
if ! sbverify --cert "$CERT" "$tmp" >/dev/null 2>&1; then
  sbverify --cert "$CERT" "$tmp" >&2 || true
  echo "sign: sbverify refuses the signed $IMAGE" >&2
  exit 1
fi
checksum_holds "$tmp" || { echo "sign: the signed image's PE checksum does not hold" >&2; exit 1; }
mv "$tmp" "$OUTPUT"
echo "signed $OUTPUT"
