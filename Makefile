# The two commands of the README: `make run` and `make test`.
# Each installs what it needs (Debian packages, npm packages), builds, then runs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

.PHONY: deps build run run-headless test clean

deps:
	bash scripts/install-deps.sh
	npm ci --no-audit --no-fund

build: deps
	cmake -S backend -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

run-headless: build
	bash scripts/run-headless.sh $(BUILD_DIR)

test: build
	bash scripts/test.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
