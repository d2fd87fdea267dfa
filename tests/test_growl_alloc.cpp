// The daemon sends one notification per display request for months, so
// building one must not touch the heap at all: the digest's context lives on
// the stack.
#include <gtest/gtest.h>

#include "alloc_interposer.h"
#include "growl_packet.h"

namespace {

TEST(GrowlPacketHeap, NotificationsMakeNoHeapCall) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
  tarnwick::growl::PacketBuffer data{};
  ASSERT_NE(tarnwick::growl::buildNotification(data, "tarnwick", "osd.basic", "secret", "warm-up").length,
            0u);

  constexpr long kPackets = 1000;
  xpltest::AllocCounter counter;
  for (long i = 0; i < kPackets; ++i) {
    const auto result =
        tarnwick::growl::buildNotification(data, "tarnwick", "osd.basic", "secret", "Door open");
    ASSERT_NE(result.length, 0u);
  }
  const auto counts = counter.counts();
  EXPECT_EQ(counts.allocations, 0) << "heap allocations while building " << kPackets << " notifications";
  EXPECT_EQ(counts.frees, 0);
}

}  // namespace
