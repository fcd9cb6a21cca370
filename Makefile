# Front door of the project.
#   make        build into build/
#   make test   install what is missing, build from scratch, run every test
#   make demo   measure a page of the project's test site
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure test demo clean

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

demo:
	bash scripts/demo.sh

clean:
	rm -rf $(BUILD)
