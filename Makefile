# Front door of the project.
#   make        build into build/
#   make test   install what is missing, build from scratch, run every test: the normal
#               build's, then again under ThreadSanitizer (build-tsan/) and AddressSanitizer
#               with UBSan (build-asan/); CI runs it
#   make test-tsan, make test-asan   one sanitizer build and its tests alone
#   make demo   measure a page of the project's test site
BUILD ?= build
JOBS ?= $(shell nproc)
comma := ,

.PHONY: all deps configure test sanitizer-builds tsan-build asan-build test-tsan test-asan demo clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	bash scripts/install-deps.sh

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

# The sanitizer builds compile while the normal build's tests run, at the lowest CPU and
# disk priority, so they take only what those tests leave idle (the end-to-end tests run
# one at a time); their own tests follow. A failing normal test stops them at once.
test: deps
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	@setsid nice -n 19 ionice -c 3 $(MAKE) --no-print-directory sanitizer-builds >$(BUILD)/sanitizer-builds.log 2>&1 & \
	  builds=$$!; \
	  if ! (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)); then kill -- -$$builds 2>/dev/null; exit 1; fi; \
	  if ! wait $$builds; then cat $(BUILD)/sanitizer-builds.log; exit 1; fi
	$(call sanitized_tests,$(TSAN_BUILD),thread,$(TSAN_ENV))
	$(call sanitized_tests,$(ASAN_BUILD),address$(comma)undefined,$(ASAN_ENV))

# Each sanitizer build makes only what it runs (no benches, no Windows cross-build) and
# counts a report in any program, also in a loadprobe an end-to-end test started: the
# reports go to files in sanitizer-reports/ of the build, and any file there fails it.
# The test site's timing tests (label "timing") are the normal build's alone.
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
# The end-to-end tests whose program runs many threads.
TSAN_E2E = controller_e2e_test;hook_e2e_test;pictures_e2e_test;watch_e2e_test;heavy_page_e2e_test
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/sanitizer-reports/report
ASAN_REPORTS = $(abspath $(ASAN_BUILD))/sanitizer-reports/report
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$(TSAN_REPORTS):suppressions=$(CURDIR)/cmake/tsan_suppressions.txt
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1:log_path=$(ASAN_REPORTS) \
	LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan_suppressions.txt:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)

# $(call sanitizer_build,BUILD,SANITIZERS,E2E PROGRAMS)
define sanitizer_build
	@test -f $(1)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(1) -G Ninja \
	  -DLOADPROBE_SANITIZE=$(2) "-DLOADPROBE_SANITIZED_E2E=$(3)" -DROUTEDRV_BUILD_WINDOWS=OFF
	cmake --build $(1) -j $(JOBS)
endef

# $(call sanitized_tests,BUILD,SANITIZERS,ENVIRONMENT)
define sanitized_tests
	rm -rf $(1)/sanitizer-reports
	cd $(1) && mkdir sanitizer-reports && { $(3) ctest --output-on-failure -j $(JOBS) -LE timing; status=$$?; \
	  for report in sanitizer-reports/*; do [ -e "$$report" ] || continue; \
	    echo "== $(2) report $$report"; cat "$$report"; status=1; done; exit $$status; }
endef

sanitizer-builds: tsan-build asan-build

tsan-build:
	$(call sanitizer_build,$(TSAN_BUILD),thread,$(TSAN_E2E))

asan-build:
	$(call sanitizer_build,$(ASAN_BUILD),address$(comma)undefined,)

test-tsan: deps tsan-build
	$(call sanitized_tests,$(TSAN_BUILD),thread,$(TSAN_ENV))

test-asan: deps asan-build
	$(call sanitized_tests,$(ASAN_BUILD),address$(comma)undefined,$(ASAN_ENV))

demo:
	bash scripts/demo.sh

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
