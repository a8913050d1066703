#!/usr/bin/env python3
"""Runs the end-to-end scenarios under OVMF IA32 and X64, AAVMF and U-Boot, in parallel.

    tests/e2e/run.py [-k SUBSTRING] [-j JOBS] [--keep]

Each scenario gets its own folder under the system's temporary folder; the
folders of failed scenarios are kept (and named), those that passed are
removed unless --keep is given. JOBS defaults to E2E_JOBS, else to one
machine per core (one more on up to 4 cores)."""
import argparse
import concurrent.futures
import glob
import importlib
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import disk_images  # noqa: E402
import scenario as scenario_module  # noqa: E402
import secure_boot  # noqa: E402
import vm  # noqa: E402

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


def load_scenarios():
    for path in sorted(glob.glob(os.path.join(HERE, "scenarios", "*.py"))):
        importlib.import_module("scenarios." + os.path.basename(path)[:-3])
    return list(scenario_module.REGISTRY)


def run_one(function, keep):
    name = function.__name__
    workdir = tempfile.mkdtemp(prefix="vyr-e2e-%s-" % name)
    log_path = os.path.join(workdir, "scenario.log")
    started = time.monotonic()
    with open(log_path, "w") as log_file:
        def log(text):
            log_file.write(text + "\n")
            log_file.flush()
        try:
            function(scenario_module.Scenario(name, workdir, log, arch=function.arch,
                                              firmware=function.firmware))
            failure = None
        except Exception:
            failure = traceback.format_exc()
            log(failure)
    elapsed = time.monotonic() - started
    if failure is None:
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)
        say("PASS %s (%.0f s)" % (name, elapsed))
        return True
    consoles = sorted(glob.glob(os.path.join(workdir, "*.serial.log")), key=os.path.getmtime)
    report = ["FAIL %s (%.0f s): kept %s" % (name, elapsed, workdir), failure.rstrip()]
    if consoles:
        with open(consoles[-1], "rb") as f:
            tail = vm.console_text(f.read().decode("latin-1"))[-1500:]
        report.append("--- console of %s (end):\n%s" % (os.path.basename(consoles[-1]), tail))
    say("\n".join(report))
    return False


def default_jobs():
    """One machine per core; on up to 4 cores one more, which runs while
    the others wait on their keys and timers."""
    cores = len(os.sched_getaffinity(0))
    return cores + 1 if cores <= 4 else cores


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="pattern", help="only scenarios whose name contains this")
    parser.add_argument("-j", dest="jobs", type=int,
                        default=int(os.environ.get("E2E_JOBS", default_jobs())))
    parser.add_argument("--keep", action="store_true", help="keep every scenario's folder")
    args = parser.parse_args()

    for image in [disk_images.PRODUCT_IMAGE, disk_images.PRODUCT_IMAGE_X64,
                  disk_images.PRODUCT_IMAGE_AA64, disk_images.TEST_COMPONENTS] + [
            disk_images.test_image(n, arch) for n in
            ("vyrdrv.efi", "winboot.efi", "fwtool.efi", "vyrgui.efi") for arch in disk_images.ARCHES]:
        if not os.path.exists(image):
            sys.exit("e2e: %s is missing (tools/build.sh, tools/build_test_images.sh)" % image)

    scenarios = [s for s in load_scenarios() if not args.pattern or args.pattern in s.__name__]
    if not scenarios:
        sys.exit("e2e: no scenario matches")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda s: run_one(s, args.keep), scenarios))
    if not args.keep:
        secure_boot.remove_shared_keys()
    passed = sum(results)
    say("e2e: %d scenarios in %.0f s" % (len(results), time.monotonic() - started))
    say("e2e: %d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
