# The two commands of the README, and their parts.
.PHONY: all build test host-tests clean

all: build

build:
	tools/build.sh

test:
	tools/test.sh

host-tests: build
	tools/host_tests.sh

clean:
	rm -rf build
