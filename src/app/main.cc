#include "monitor/monitor.h"

// The command line is ignored: the monitor has no options.
int main() { ifpulse::run_monitor(); }
