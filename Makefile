# Front door: `make run` (the tour), `make test` (the whole suite),
# `make bench` (ARGS=--quick for a short run).
.PHONY: run test bench
run:
	bash scripts/mokadu.sh run
test:
	bash scripts/mokadu.sh test
bench:
	bash scripts/mokadu.sh bench $(ARGS)
