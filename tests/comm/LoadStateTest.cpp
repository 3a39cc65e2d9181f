// The record as the library is loaded, before any call: its own process, so nothing ran first.
#include "comm/comm.h"

#include <gtest/gtest.h>

TEST(LoadState, RecordBeforeAnyCall) {
    EXPECT_EQ(GetErrorCode(), 0u);
    EXPECT_EQ(GetDevItem(), &hid);
    EXPECT_EQ(GetDevPath(), hid.DevPath);
    EXPECT_EQ(hid.VendorId, 0u);
    EXPECT_EQ(hid.ProductId, 0u);
    EXPECT_EQ(hid.VersionNumber, 0);
    EXPECT_EQ(hid.RcvTimeOut, 0u);
    EXPECT_EQ(hid.SndTimeOut, 0u);
    EXPECT_EQ(hid.BytesWritten, 0u);
    EXPECT_EQ(hid.BytesRead, 0u);
    EXPECT_EQ(hid.Index, 0u);
    EXPECT_EQ(hid.ProductString, nullptr);
    EXPECT_EQ(hid.DevPath[0], 0);
    EXPECT_EQ(hid.IsOpen, 0u);
#ifndef _WIN32
    // No handle open: -1, never descriptor 0 (a Close now must not close stdin).
    EXPECT_EQ(hid.QueryHandle, -1);
    EXPECT_EQ(hid.ReadHandle, -1);
    EXPECT_EQ(hid.WriteHandle, -1);
    EXPECT_EQ(hid.ReadOverlapped.WakeFd, -1);
    EXPECT_EQ(hid.WriteOverlapped.WakeFd, -1);
#endif
}
