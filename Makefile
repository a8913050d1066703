# The commands of the README, and their parts.
.PHONY: all build test host-tests e2e run demo-reset rescue-image test-images sanitizers faults \
	fuzz bench clean reproducible sign check-images

all: build

build:
	tools/build.sh

test-images:
	tools/build_test_images.sh

test:
	tools/test.sh

# A second copy of the sources, built in another folder, gives the same image.
reproducible:
	tools/reproducible.sh

# The rules the Microsoft UEFI CA signs by, on the images and on them signed
# with a throw-away key.
check-images: build
	tools/check_images.sh

host-tests: build
	tools/host_tests.sh

# Boots under OVMF IA32 and X64, AAVMF and U-Boot in QEMU; E2E_ARGS="-k name" picks scenarios.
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
# SECURE_BOOT=1: its twin with test keys enrolled and every image signed;
# ARCH=x64 makes it an X64 PC, ARCH=aa64 an AArch64 PC (machines of their own,
# with or without Secure Boot).
MODE ?= rescue
ARCH ?= ia32
run: build test-images
	python3 tools/demo.py --mode $(MODE) --arch $(ARCH) $(if $(SECURE_BOOT),--secure-boot)

demo-reset:
	rm -rf build/demo build/demo-secure-boot build/demo-x64 build/demo-x64-secure-boot \
	  build/demo-aa64 build/demo-aa64-secure-boot

# The images signed for Secure Boot: build/vyr_rescue.signed.efi, and the X64 and
# AArch64 ones as build/vyr_rescue_x64.signed.efi and build/vyr_rescue_aa64.signed.efi,
# each checked by sbverify.
sign: build
	@test -n "$(KEY)" -a -n "$(CERT)" || { echo "sign: name the key and its certificate: make sign KEY=db.key CERT=db.crt" >&2; exit 1; }
	tools/sign.sh "$(KEY)" "$(CERT)"
	tools/sign.sh "$(KEY)" "$(CERT)" build/vyr_rescue_x64.efi build/vyr_rescue_x64.signed.efi
	tools/sign.sh "$(KEY)" "$(CERT)" build/vyr_rescue_aa64.efi build/vyr_rescue_aa64.signed.efi

# A rescue stick image for dd: COMPONENTS=folder with the *_x86.*, *_x64.* and/or
# *_aa64.* files; SIGN_KEY and SIGN_CERT put the signed loaders on it (all three).
RESCUE_IMAGE ?= build/rescue.img
rescue-image: build
	@test -n "$(COMPONENTS)" || { echo "rescue-image: name the components folder: make rescue-image COMPONENTS=dir" >&2; exit 1; }
	@test -z "$(SIGN_KEY)$(SIGN_CERT)" -o -n "$(SIGN_KEY)" -a -n "$(SIGN_CERT)" || { echo "rescue-image: SIGN_KEY and SIGN_CERT go together" >&2; exit 1; }
	$(if $(SIGN_KEY),tools/sign.sh "$(SIGN_KEY)" "$(SIGN_CERT)")
	$(if $(SIGN_KEY),tools/sign.sh "$(SIGN_KEY)" "$(SIGN_CERT)" build/vyr_rescue_x64.efi build/vyr_rescue_x64.signed.efi)
	$(if $(SIGN_KEY),tools/sign.sh "$(SIGN_KEY)" "$(SIGN_CERT)" build/vyr_rescue_aa64.efi build/vyr_rescue_aa64.signed.efi)
	python3 tools/rescue_image.py "$(COMPONENTS)" "$(RESCUE_IMAGE)" $(if $(TEST_COMPONENTS),--allow-test-components) \
	  $(if $(SIGN_KEY),--loader build/vyr_rescue.signed.efi --loader-x64 build/vyr_rescue_x64.signed.efi \
	  --loader-aa64 build/vyr_rescue_aa64.signed.efi)

# Size and cost figures beside their references, at both widths; test runs
# its quick form (tools/bench.sh --quick).
bench:
	tools/bench.sh

clean:
	rm -rf build
