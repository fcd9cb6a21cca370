# Front door of the project.
#   make        build into build/
#   make test   install what is missing, build from scratch, run every test
#   make test-sanitizers   the tests again under ThreadSanitizer (build-tsan/) and
#               AddressSanitizer with UBSan (build-asan/); CI runs it after make test
#   make demo   measure a page of the project's test site
BUILD ?= build
JOBS ?= $(shell nproc)
comma := ,

.PHONY: all deps configure test test-sanitizers test-tsan test-asan demo clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	bash scripts/install-deps.sh

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

test: deps
	rm -rf $(BUILD)
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Each sanitizer build makes only what it runs (no benches, no Windows cross-build) and
# counts a report in any program, also in a loadprobe an end-to-end test started: the
# reports go to files in sanitizer-reports/ of the build, and any file there fails it.
# The test site's timing tests (label "timing") are the normal build's alone.
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
# The end-to-end tests whose program runs threads: controller, hook, pictures, watch.
TSAN_E2E = controller_e2e_test;hook_e2e_test;pictures_e2e_test;watch_e2e_test;heavy_page_e2e_test
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/sanitizer-reports/report
ASAN_REPORTS = $(abspath $(ASAN_BUILD))/sanitizer-reports/report
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$(TSAN_REPORTS):suppressions=$(CURDIR)/cmake/tsan_suppressions.txt
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1:log_path=$(ASAN_REPORTS) \
	LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan_suppressions.txt:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)

# $(call sanitized_tests,BUILD,SANITIZERS,E2E PROGRAMS,ENVIRONMENT)
define sanitized_tests
	@test -f $(1)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(1) -G Ninja \
	  -DLOADPROBE_SANITIZE=$(2) "-DLOADPROBE_SANITIZED_E2E=$(3)" -DROUTEDRV_BUILD_WINDOWS=OFF
	cmake --build $(1) -j $(JOBS)
	rm -rf $(1)/sanitizer-reports
	cd $(1) && mkdir sanitizer-reports && { $(4) ctest --output-on-failure -j $(JOBS) -LE timing; status=$$?; \
	  for report in sanitizer-reports/*; do [ -e "$$report" ] || continue; \
	    echo "== $(2) report $$report"; cat "$$report"; status=1; done; exit $$status; }
endef

test-sanitizers: test-tsan test-asan

test-tsan: deps
	$(call sanitized_tests,$(TSAN_BUILD),thread,$(TSAN_E2E),$(TSAN_ENV))

test-asan: deps
	$(call sanitized_tests,$(ASAN_BUILD),address$(comma)undefined,,$(ASAN_ENV))

demo:
	bash scripts/demo.sh

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
