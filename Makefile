# Every target runs inside tools/env: natively where Python 3.14 and
# pybind11 3 are installed, otherwise in a cached Debian unstable root.
.PHONY: test demo bench
test:
	tools/env tools/check

# Builds the package as pip installs it (into build/site, as the tests do) and
# draws aperture.png into the current folder.
demo:
	tools/env python3.14 -m pip install --no-build-isolation --no-deps --no-index --upgrade --quiet \
	    --root-user-action=ignore --target build/site -C build-dir=build/skb .
	tools/env env PYTHONPATH=$(CURDIR)/build/site python3.14 -m fenwok demo

# One-thread benchmarks against the bounds and the peers: prints the table,
# writes benchmarks/results.json and docs/bench.png (about two minutes).
bench:
	tools/env benchmarks/run
