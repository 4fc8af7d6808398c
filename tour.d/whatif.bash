# The what-if tour (./tour --what-if), sourced by the tour.
whatif_groups=()
