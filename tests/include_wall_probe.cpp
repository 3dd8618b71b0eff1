// Compiled by the include-wall tests with one library's include directories and nothing else.
#include QUORVANE_PROBE_HEADER
