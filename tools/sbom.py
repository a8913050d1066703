#!/usr/bin/env python3
"""Writes the SPDX 2.3 JSON document of one built image, for its .sbom
section: the product, and each EDK II library that its link took, found in
the build's own lists (the module's static_library_files.lst, and the other
archives its link map loaded), with the edk2 package's version and each
library's licence as its INF or source declares it.

usage: sbom.py --arch ARCH --module-dir DIR --edk2 DIR --root DIR --created EPOCH OUTPUT

DIR of --module-dir is the module's build folder (OUTPUT/, DEBUG/ inside).
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys

# The archives a link map may load that are not libraries of the DSC: the
# AArch64 LTO link's helper (tools/edk2_env.sh assembles it from this source).
MAP_ARCHIVES = {"liblto-aarch64.a": ("GccLto", "ArmPkg/Library/GccLto/liblto-aarch64.s")}


class Fault(Exception):
    pass


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def first(pattern, text, what):
    found = re.search(pattern, text, re.MULTILINE)
    if not found:
        raise Fault(f"no {what}")
    return found.group(1).strip()


def edk2_version(edk2):
    """(version, whether it is Debian's source package's): its changelog's
    first line, else the tag of a git checkout (EDK2_DIR), else None."""
    changelog = os.path.join(edk2, "debian", "changelog")
    if os.path.exists(changelog):
        return first(r"^edk2 \(([^)]+)\)", read(changelog), "version in " + changelog), True
    try:
        tag = subprocess.run(["git", "-C", edk2, "describe", "--tags", "--always"], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        tag = ""
    return tag or None, False


def libraries(module_dir, edk2, arch):
    """[(name, path in the EDK II tree, licence)] of the archives the link took."""
    build_arch = os.path.dirname(os.path.normpath(module_dir))
    found = {}
    for line in read(os.path.join(module_dir, "OUTPUT", "static_library_files.lst")).split():
        # BUILD/ARCH/<the INF's folder>/<the INF's name>/OUTPUT/<BASE_NAME>.lib
        folder = os.path.relpath(os.path.dirname(os.path.dirname(line)), build_arch)
        inf = folder + ".inf"
        if folder.startswith("..") or not os.path.exists(os.path.join(edk2, inf)):
            continue  # the module's own archive, from the workspace
        text = read(os.path.join(edk2, inf))
        found[inf] = (first(r"^\s*BASE_NAME\s*=\s*(\S+)", text, "BASE_NAME in " + inf),
                      first(r"SPDX-License-Identifier:\s*(.+)$", text, "licence in " + inf))
    link_map = read(os.path.join(module_dir, "DEBUG", os.path.basename(os.path.normpath(module_dir)) + ".map"))
    for archive in sorted(set(re.findall(r"^LOAD (\S+\.a)$", link_map, re.MULTILINE))):
        name = os.path.basename(archive)
        if name not in MAP_ARCHIVES:
            raise Fault(f"the {arch} link loaded {name}, of no known source")
        base, source = MAP_ARCHIVES[name]
        found[source] = (base, first(r"SPDX-License-Identifier:\s*(.+)$",
                                     read(os.path.join(edk2, source)), "licence in " + source))
    if not found:
        raise Fault("no EDK II library in the build's lists")
    return [(base, path, licence) for path, (base, licence) in sorted(found.items())]


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def document(arch, root, edk2, module_dir, created):
    version = read(os.path.join(root, "VERSION")).strip()
    supplier = first(r'^#define VENDOR_COMPANY_NAME "(.*)"$', read(os.path.join(root, "esp", "vendor_name.h")),
                     "VENDOR_COMPANY_NAME")
    rc = read(os.path.join(root, "vyr_rescue.rc"))
    product_name = first(r'VALUE "ProductName", "(.*)"', rc, "ProductName in vyr_rescue.rc")
    description = first(r'VALUE "FileDescription", "(.*)"', rc, "FileDescription in vyr_rescue.rc")
    edk2_release, debian = edk2_version(edk2)
    product = {
        "SPDXID": "SPDXRef-vyr-rescue",
        "name": "vyr_rescue",
        "versionInfo": version,
        "packageFileName": "vyr_rescue.efi",
        "supplier": "Organization: " + supplier,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "summary": f"{description} ({product_name}), {arch}",
        "primaryPackagePurpose": "APPLICATION",
    }
    packages, relationships = [product], [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": product["SPDXID"]}]
    for base, path, licence in libraries(module_dir, edk2, arch):
        package = {
            "SPDXID": spdx_id("edk2-" + base),
            "name": base,
            "versionInfo": edk2_release or "NOASSERTION",
            "supplier": "Organization: TianoCore",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": "NOASSERTION",
            "sourceInfo": f"{path} of edk2 {edk2_release or ''}" + (" (Debian's source package)" if debian else ""),
            "primaryPackagePurpose": "LIBRARY",
        }
        if debian:
            package["externalRefs"] = [{
                "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                "referenceLocator": "pkg:deb/debian/edk2@%s?arch=source" % edk2_release.replace("+", "%2B")}]
        packages.append(package)
        relationships.append({"spdxElementId": product["SPDXID"], "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": package["SPDXID"]})
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"vyr_rescue-{version}-{arch}",
        "documentNamespace": None,
        "creationInfo": {
            # The sources' time (SOURCE_DATE_EPOCH), not the build's: the same sources, the same bytes.
            "created": datetime.datetime.fromtimestamp(created, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Organization: " + supplier, "Tool: vyr_rescue-tools-sbom.py"],
        },
        "packages": packages,
        "relationships": relationships,
    }
    # Unique per document, and still a function of its content.
    digest = hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()[:32]
    doc["documentNamespace"] = f"https://spdx.org/spdxdocs/vyr_rescue-{version}-{arch}-{digest}"
    return doc


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__.rsplit("usage: ", 1)[1])
    for option in ("--arch", "--module-dir", "--edk2", "--root"):
        parser.add_argument(option, required=True)
    parser.add_argument("--created", required=True, type=int)
    parser.add_argument("output")
    args = parser.parse_args(argv[1:])
    try:
        doc = document(args.arch, args.root, args.edk2, args.module_dir, args.created)
    except (Fault, OSError) as error:
        sys.exit(f"sbom: {args.arch}: {error}")
    with open(args.output, "w", encoding="ascii") as f:
        json.dump(doc, f, separators=(",", ":"))


if __name__ == "__main__":
    main(sys.argv)
