# Every target runs inside tools/env: natively where Python 3.14 and
# pybind11 3 are installed, otherwise in a cached Debian unstable root.
.PHONY: test check demo bench
# A quick run: the shipped build and the test suite (a few minutes).
test:
	tools/env tools/check quick

# Everything CI runs: every build (native, SIMD targets, no Highway, ASan,
# TSan, debug interpreter) and its tests, and the fuzzing.
check:
	tools/env tools/check

# Builds the package as pip installs it (into build/site, as the tests do) and
# draws aperture.png into the current folder.
demo:
	tools/env python3.14 -m pip install --no-build-isolation --no-deps --no-index --upgrade --quiet \
	    --root-user-action=ignore --target build/site -C build-dir=build/skb .
	tools/env env PYTHONPATH=$(CURDIR)/build/site python3.14 -m fenwok demo

# Benchmarks against the bounds and the peers, on one thread but for the
# scaling table and dask: prints the tables,
# writes benchmarks/results.json and docs/bench.png (a few minutes).
bench:
	tools/env benchmarks/run

# The hardening checks alone (they also run at the end of make check):
# check-sanitize is the suite against the ASan + UBSan build and the leak
# check; check-hardening adds the reference counts under python3.14d and
# FUZZ_SECONDS of fuzzing.
.PHONY: check-sanitize check-hardening
FUZZ_SECONDS ?= 60
check-sanitize:
	tools/env tools/sanitize
check-hardening: check-sanitize
	tools/env tools/tsan
	tools/env tools/refcount
	tools/env tools/fuzz $(FUZZ_SECONDS)
