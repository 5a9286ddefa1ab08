// Kept only for the includers that have not moved yet: every helper that
// this header once held now has a header of its own, which this one
// includes. A new includer names the header of the helper it uses.

#ifndef IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_
#define IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_

#include "support/counter_gate.h"
#include "support/delivered.h"
#include "support/end_bound.h"
#include "support/exec_child.h"
#include "support/fake_tree.h"
#include "support/fifo.h"
#include "support/files.h"
#include "support/poll_until.h"
#include "support/proc_view.h"
#include "support/retry.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/wait_status.h"

#endif  // IFPULSE_TESTS_SUPPORT_TEST_UTIL_H_
