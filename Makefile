# The two commands of the README, and their parts.
.PHONY: all build test host-tests e2e bench clean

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

# Size and cost figures beside their references; not part of test.
bench:
	tools/bench.sh

clean:
	rm -rf build
