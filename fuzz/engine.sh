# What every fuzzing run of a target gives libFuzzer besides its own options
# (run.sh, bench.sh, campaign.sh): sourced from the tree's root, then
# engine_options TARGET fills the array engine.
#
# Entropic's rare features are those seen fewer than 16 times, not 255: it
# looks each feature an input reaches up in a plain list of them, and with
# the default that list holds thousands of a corpus's features, which cost
# half of a run's time after each start from the corpus (fork mode starts
# its jobs so all the time). The tokens of the target's parser go in where
# it has a dictionary.
engine_options() {
  engine=(-entropic_feature_frequency_threshold=16)
  if [ -f "$PWD/fuzz/$1.dict" ]; then engine+=(-dict="$PWD/fuzz/$1.dict"); fi
}
