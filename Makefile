# Every target runs inside tools/env: natively where Python 3.14 and
# pybind11 3 are installed, otherwise in a cached Debian unstable root.
.PHONY: test demo bench
test:
	tools/env tools/check

# One-thread benchmarks against the bounds and the peers: prints the table,
# writes benchmarks/results.json and docs/bench.png (about two minutes).
bench:
	tools/env benchmarks/run
