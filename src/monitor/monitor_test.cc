#include "monitor/monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace ifpulse {
namespace {

using testing::TempDir;

// What a refresh returns: 0 once its frame is written whole, and otherwise
// the error that the frame's write failed with: ENOSPC on a full device,
// EPIPE once the reader has gone (SIGPIPE ignored here).
TEST(RefreshOnce, ReturnsZeroOrTheWritesError) {
  TempDir tree;
  testing::make_interface(tree.path(), "eth0", {1, 2, 3, 4});
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  unique_fd reader(ends[0]);
  const unique_fd writer(ends[1]);
  EXPECT_EQ(refresh_once(tree.root(), writer.get()), 0);
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 1) << "no frame was written";
  const unique_fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(refresh_once(tree.root(), full.get()), ENOSPC);
  reader.reset();
  EXPECT_EQ(refresh_once(tree.root(), writer.get()), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace ifpulse
