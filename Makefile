# The commands of the README, and their parts.
.PHONY: all build test host-tests e2e run demo-reset rescue-image test-images sanitizers faults \
	fuzz bench clean

all: build

build:
	tools/build.sh

test-images:
	tools/build_test_images.sh

test:
	tools/test.sh

host-tests: build
	tools/host_tests.sh

# Boots under OVMF IA32 and X64 in QEMU; E2E_ARGS="-k name" picks scenarios.
e2e:
	tools/e2e.sh $(E2E_ARGS)

# The host tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitizers: build
	tools/sanitizers.sh

# Every firmware call of every entry point failing in turn; FAULTS_ARGS="-k name".
faults: build
	tools/faults.sh $(FAULTS_ARGS)

# Each fuzz target for FUZZ_SECONDS (default 180).
fuzz: build
	tools/fuzz.sh

# The demo machine in this terminal: MODE=rescue (the stick first) or preboot;
# ARCH=x64 makes it an X64 PC (a machine of its own).
MODE ?= rescue
ARCH ?= ia32
run: build test-images
	python3 tools/demo.py --mode $(MODE) --arch $(ARCH)

demo-reset:
	rm -rf build/demo build/demo-x64

# A rescue stick image for dd: COMPONENTS=folder with the *_x86.* and/or *_x64.* files.
RESCUE_IMAGE ?= build/rescue.img
rescue-image: build
	@test -n "$(COMPONENTS)" || { echo "rescue-image: name the components folder: make rescue-image COMPONENTS=dir" >&2; exit 1; }
	python3 tools/rescue_image.py "$(COMPONENTS)" "$(RESCUE_IMAGE)" $(if $(TEST_COMPONENTS),--allow-test-components)

# Size and cost figures beside their references; not part of test.
bench:
	tools/bench.sh

clean:
	rm -rf build
