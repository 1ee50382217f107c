#!/bin/sh
# Frame rate of the graph view under Xvfb: 10 curves of 100,000 samples in
# a window of about 1400 x 800, scrolled for 10 s; then the same with 8
# simulated instruments polled and recorded, with the longest gap of the
# user-interface event loop. Also the sampler's own benchmark beside the
# bound of reading every record once.
#   BUILD=folder BUILD_TYPE=Release FPS_SECONDS=60 sh bench/gui/run-fps.sh
# (FPS_SECONDS: the length of each window run, 10 s by default).
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
SECONDS_RUN=${FPS_SECONDS:-10}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_BENCH=ON -DTARVIO_GUI=ON >/dev/null
cmake --build "$BUILD" --target tarvio_graph_fps_bench tarvio_graph_sampling_bench >/dev/null
echo "== sampler: 10 x 100,000 samples into 1500 columns"
"$BUILD/bench/measure/tarvio_graph_sampling_bench"
status=0
echo "== graph view, no sessions"
xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD/bench/gui/tarvio_graph_fps_bench" --seconds "$SECONDS_RUN" || status=1
echo "== graph view, 8 simulated sessions polled"
xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD/bench/gui/tarvio_graph_fps_bench" --seconds "$SECONDS_RUN" --sessions 8 || status=1
exit $status
