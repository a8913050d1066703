# The two commands of the README, and their parts.
.PHONY: all build test host-tests e2e sanitizers faults fuzz bench clean

all: build

build:
	tools/build.sh

test:
	tools/test.sh

host-tests: build
	tools/host_tests.sh

# Boots under OVMF IA32 in QEMU; E2E_ARGS="-k name" picks scenarios.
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

# Size and cost figures beside their references; not part of test.
bench:
	tools/bench.sh

clean:
	rm -rf build
