#!/usr/bin/python3
"""Checks built images against the rules the Microsoft third-party UEFI CA
signs by, and names each rule an image breaks:

  section-alignment  SectionAlignment a power of two of at least 4 KiB, and
                     every section starting on it
  w^x                no section both writable and executable
  nx-compat          IMAGE_DLLCHARACTERISTICS_NX_COMPAT set
  sbat               a .sbat section: the shim project's header line, then
                     the product's (generation from SBAT_GENERATION, the
                     maker's name, version from VERSION, an address)
  sbom               a .sbom section holding an SPDX 2.3 JSON document: the
                     product, its version and its maker, and the EDK II
                     libraries linked into it, each with version and licence
  version-resource   the version resource names the maker and the version
  checksum           the PE checksum holds

usage: check_images.py [--cert CERT] IMAGE...

With --cert, each image must also be signed and sbverify must take its
signature with CERT.
"""
import argparse
import csv
import io
import json
import os
import re
import subprocess
import sys

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = 4096
MEM_EXECUTE, MEM_WRITE = 0x20000000, 0x80000000
NX_COMPAT = 0x0100
SBAT_HEADER = ["sbat", "1", "SBAT Version", "sbat", "1", "https://github.com/rhboot/shim/blob/main/SBAT.md"]


def text_of(name):
    with open(os.path.join(ROOT, name)) as f:
        return f.read()


def expected():
    return {
        "version": text_of("VERSION").strip(),
        "generation": text_of("SBAT_GENERATION").strip(),
        "maker": re.search(r'^#define VENDOR_COMPANY_NAME "(.*)"$', text_of("esp/vendor_name.h"),
                           re.MULTILINE).group(1),
    }


def section_data(pe, name):
    found = [s for s in pe.sections if s.Name.rstrip(b"\0") == name]
    if len(found) != 1:
        return None
    section = found[0]
    # The section's own bytes, without the file's padding after them.
    return section.get_data()[:section.Misc_VirtualSize or section.SizeOfRawData]


def sbat_faults(pe, want):
    data = section_data(pe, b".sbat")
    if data is None:
        return ["no single .sbat section"]
    try:
        rows = list(csv.reader(io.StringIO(data.rstrip(b"\0").decode("ascii"))))
    except (UnicodeDecodeError, csv.Error) as error:
        return [f".sbat is no ASCII CSV ({error})"]
    if not rows or rows[0] != SBAT_HEADER:
        return [f".sbat does not begin with {','.join(SBAT_HEADER)}"]
    own = [row for row in rows[1:] if row and row[0] == "vyr_rescue"]
    if len(own) != 1:
        return [".sbat has no one line for vyr_rescue"]
    row = own[0]
    if len(row) != 6 or not all(row):
        return [f".sbat's vyr_rescue line has {len(row)} fields, not 6 filled ones"]
    faults = []
    if row[1] != want["generation"]:
        faults.append(f".sbat generation {row[1]}, SBAT_GENERATION says {want['generation']}")
    if row[2] != want["maker"]:
        faults.append(f".sbat vendor {row[2]!r}, not {want['maker']!r}")
    if row[4] != want["version"]:
        faults.append(f".sbat version {row[4]}, VERSION says {want['version']}")
    if not re.match(r"^(https://|mailto:)\S+$", row[5]):
        faults.append(f".sbat address {row[5]!r} is no https: or mailto: URL")
    return faults


def sbom_faults(pe, want):
    data = section_data(pe, b".sbom")
    if data is None:
        return ["no single .sbom section"]
    try:
        doc = json.loads(data.rstrip(b"\0").decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return [f".sbom is no JSON ({error})"]
    faults = []
    for key, value in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT")):
        if doc.get(key) != value:
            faults.append(f".sbom {key} is {doc.get(key)!r}, not {value!r}")
    for key in ("name", "documentNamespace"):
        if not doc.get(key):
            faults.append(f".sbom has no {key}")
    creation = doc.get("creationInfo") or {}
    if not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", str(creation.get("created"))) \
            or not creation.get("creators"):
        faults.append(".sbom's creationInfo lacks its date or creators")
    packages = {p.get("SPDXID"): p for p in doc.get("packages") or []}
    for spdx_id, package in packages.items():
        if not spdx_id or not package.get("name") or not package.get("downloadLocation"):
            faults.append(f".sbom package {spdx_id!r} lacks SPDXID, name or downloadLocation")
    relations = doc.get("relationships") or []
    described = [r["relatedSpdxElement"] for r in relations
                 if r.get("spdxElementId") == "SPDXRef-DOCUMENT" and r.get("relationshipType") == "DESCRIBES"]
    products = [packages[d] for d in described if d in packages]
    if len(products) != 1:
        return faults + [".sbom describes no one product package"]
    product = products[0]
    if product.get("name") != "vyr_rescue" or product.get("versionInfo") != want["version"]:
        faults.append(f".sbom product {product.get('name')} {product.get('versionInfo')}, "
                      f"not vyr_rescue {want['version']}")
    if product.get("supplier") != "Organization: " + want["maker"]:
        faults.append(f".sbom supplier {product.get('supplier')!r}, not the maker {want['maker']!r}")
    linked = [packages.get(r.get("relatedSpdxElement")) for r in relations
              if r.get("spdxElementId") == product["SPDXID"] and r.get("relationshipType") == "STATIC_LINK"]
    if not linked or None in linked:
        return faults + [".sbom names no linked EDK II library, or one that is not among its packages"]
    for library in linked:
        if library.get("versionInfo") in (None, "", "NOASSERTION") \
                or library.get("licenseDeclared") in (None, "", "NOASSERTION"):
            faults.append(f".sbom library {library.get('name')} lacks its version or licence")
    if not any(library.get("name") == "BaseLib" for library in linked):
        faults.append(".sbom does not name BaseLib, which every image links")
    return faults


def version_faults(pe, want):
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    faults = []
    if strings.get("CompanyName") != want["maker"]:
        faults.append(f"CompanyName {strings.get('CompanyName')!r}, not {want['maker']!r}")
    if strings.get("ProductVersion") != want["version"]:
        faults.append(f"ProductVersion {strings.get('ProductVersion')!r}, not {want['version']}")
    return faults


def image_faults(path, want, cert=None):
    """[(rule, what is wrong)] of one image."""
    pe = pefile.PE(path)
    faults = []
    alignment = pe.OPTIONAL_HEADER.SectionAlignment
    if alignment < PAGE or alignment & (alignment - 1):
        faults.append(("section-alignment", f"SectionAlignment {alignment:#x}"))
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("ascii", "replace")
        if section.VirtualAddress % max(alignment, PAGE):
            faults.append(("section-alignment", f"{name} at {section.VirtualAddress:#x}"))
        if section.Characteristics & MEM_EXECUTE and section.Characteristics & MEM_WRITE:
            faults.append(("w^x", f"{name} is writable and executable ({section.Characteristics:#x})"))
    if not pe.OPTIONAL_HEADER.DllCharacteristics & NX_COMPAT:
        faults.append(("nx-compat", f"DllCharacteristics {pe.OPTIONAL_HEADER.DllCharacteristics:#x}"))
    faults += [("sbat", f) for f in sbat_faults(pe, want)]
    faults += [("sbom", f) for f in sbom_faults(pe, want)]
    faults += [("version-resource", f) for f in version_faults(pe, want)]
    if not pe.verify_checksum():
        faults.append(("checksum", "the PE checksum does not hold"))
    if cert:
        security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        said = subprocess.run(["sbverify", "--cert", cert, path], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if not security.Size or said.returncode:
            faults.append(("signature", "sbverify does not take the signature: " + said.stdout.strip()))
    return faults


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.rsplit("usage: ", 1)[1])
    parser.add_argument("--cert")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args(argv[1:])
    want = expected()
    failed = False
    for path in args.images:
        try:
            faults = image_faults(path, want, args.cert)
        except (OSError, pefile.PEFormatError) as error:
            faults = [("pe", str(error))]
        for rule, what in faults:
            print(f"check_images: {path}: {rule}: {what}", file=sys.stderr)
        failed |= bool(faults)
        if not faults:
            print(f"check_images: {path} meets every rule")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
