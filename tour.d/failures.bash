# The failure tour (./tour --failures), sourced by the tour.
failure_groups=()
