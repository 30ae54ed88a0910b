# The two commands of the README: `make run` and `make test`.
# Each installs what it needs (Debian packages, npm packages, among them the Node.js
# that the tests and scripts run), builds, then runs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
PREFIX ?= $(HOME)/.local
# The lock file as it stood at the last `npm ci`; npm ci empties node_modules, and the
# stamp with it.
NPM_STAMP := node_modules/.praxalo-package-lock.json

.PHONY: deps build run run-headless test clean install uninstall

deps:
	bash scripts/install-deps.sh
	@if cmp -s package-lock.json $(NPM_STAMP); then \
	  echo "npm: node_modules matches package-lock.json"; \
	else \
	  npm ci --no-audit --no-fund && cp package-lock.json $(NPM_STAMP); \
	fi

build: deps
	cmake -S backend -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD_DIR)

run-headless: build
	bash scripts/run-headless.sh $(BUILD_DIR)

test: build
	bash scripts/test.sh $(BUILD_DIR)

# The desktop program, its desktop entry and icons under PREFIX (no root needed for a
# prefix of the user's own). A configured build is brought up to date; otherwise the
# whole build runs first.
install:
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake --build $(BUILD_DIR) -j $(JOBS) --target praxalo; \
	else \
	  $(MAKE) build; \
	fi
	bash scripts/install.sh install $(BUILD_DIR) "$(PREFIX)"

uninstall:
	bash scripts/install.sh uninstall $(BUILD_DIR) "$(PREFIX)"

clean:
	rm -rf $(BUILD_DIR)
