# Front door. `make test` installs what is missing, builds, and runs every test.
.PHONY: all deps build test load-test run bench soak fuzz serde-diff dist format clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake --preset windows >/dev/null && cmake --build --preset windows
	cmake --preset host >/dev/null && cmake --build --preset host

test: deps
	@scripts/test.sh

# The Windows suite three times at -j4 on two cores; names each test that
# needed a second run.
load-test: deps
	@scripts/load_test.sh

run: deps
	@scripts/run.sh

bench: deps
	@scripts/bench.sh

soak: deps
	@scripts/soak.sh

fuzz: deps
	cmake --preset fuzz >/dev/null && cmake --build --preset fuzz
	scripts/fuzz.sh --runs 10000000

# Not part of `test`: needs cargo and Debian's librust-serde-json-dev.
serde-diff: deps
	scripts/serde_diff.sh

# The operator's zip under build/dist: both programs, an example sidecar, the
# guide; beside it the Windows Installer package of the same programs; the
# programs and the package signed with SIGN_CERT=… SIGN_KEY=… [SIGN_TIMESTAMP=…].
dist: deps
	@scripts/dist.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Stops the wineserver of every prefix under build/ (wine-test, wine-run, the
# older wine-prefix, and the service tests' build/windows/wine-service), each
# on its own, before removing them.
clean:
	-for p in build/wine-*/ build/*/wine-*/; do [ -d "$$p" ] && ZEL_WINEPREFIX="$$p" scripts/wine-session stop; done
	rm -rf build
