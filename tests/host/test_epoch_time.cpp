// The clock read as seconds since 1970.
#include "fake/firmware_test.h"

#include "ui/epoch_time.h"

class EpochTime : public FirmwareTest {};

// The zone is in minutes and is added to the clock's time to get UTC: -60 gives 3600 seconds less
// than zone 0. An unspecified zone counts as -180, which is 10800 seconds less.
struct EpochCase {
  UINT16 year;
  UINT8 month, day, hour, minute, second;
  INT16 zone;
  UINT64 expected;
};

TEST_F(EpochTime, CountsSecondsSince1970)
{
  // The wrapped rows show a signed 32-bit count widened to 64 bits: 2147483648 is 0x80000000, its
  // top bit is set, and it comes out as 0xFFFFFFFF80000000.
  const EpochCase cases[] = {
    {2021, 3, 15, 10, 20, 30, 0, 1615803630ull},
    {2021, 3, 15, 10, 20, 30, EFI_UNSPECIFIED_TIMEZONE, 1615792830ull},   // -180 minutes
    {2021, 3, 15, 10, 20, 30, -60, 1615800030ull},
    {2021, 3, 15, 10, 20, 30, 60, 1615807230ull},
    {1970, 1, 1, 0, 0, 0, 0, 0ull},
    {1970, 1, 1, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, static_cast<UINT64>(-10800ll)},
    {2024, 2, 29, 23, 59, 59, 0, 1709251199ull},           // leap row for February 29
    {2000, 3, 1, 0, 0, 0, 0, 951868800ull},                // 2000 is a leap year
    {2001, 1, 1, 0, 0, 0, 0, 978307200ull},                // ... of 366 days
    {2100, 3, 1, 0, 0, 0, 0, 0xFFFFFFFFF4D41F80ull},       // 2100 is not; wrapped
    {2038, 1, 19, 3, 14, 7, 0, 2147483647ull},
    {2038, 1, 19, 3, 14, 8, 0, 0xFFFFFFFF80000000ull},     // the 32-bit count wraps
    {2021, 3, 0, 0, 0, 0, 0, 1614556800ull},               // day 0 counts as the 1st
    {2021, 3, 1, 0, 0, 0, 0, 1614556800ull},
  };
  for (const EpochCase &c : cases) {
    fw().clock.set(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone);
    // A marker that none of the rows expects, so a result that was not written would show.
    UINT64 seconds = 0x1234;
    ASSERT_EQ(get_epoch_time(&seconds), EFI_SUCCESS) << c.year;
    EXPECT_EQ(seconds, c.expected) << c.year << "-" << int(c.month) << "-" << int(c.day) << " "
                                   << int(c.hour) << ":" << int(c.minute) << ":"
                                   << int(c.second) << " zone " << c.zone;
  }
}

TEST_F(EpochTime, RejectsWhatIsNotATimeSince1970)
{
  // The last column is not read here. The rows cover the year before the first valid one and the
  // months on either side of 1 to 12.
  const EpochCase cases[] = {
    {1969, 12, 31, 23, 59, 59, 0, 0},
    {2021, 0, 15, 0, 0, 0, 0, 0},
    {2021, 13, 15, 0, 0, 0, 0, 0},
  };
  for (const EpochCase &c : cases) {
    fw().clock.set(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone);
    UINT64 seconds = 0x1234;
    EXPECT_EQ(get_epoch_time(&seconds), EFI_INVALID_PARAMETER) << c.year << "-" << int(c.month);
    EXPECT_EQ(seconds, 0x1234u) << "the caller's variable is not written";
  }
}

TEST_F(EpochTime, AFailingClockIsAnInvalidParameter)
{
  // The clock's own error is not passed on, so a caller cannot tell a failed read from a bad date.
  fw().faults.fail(fake::Call::GetTime, 1, EFI_DEVICE_ERROR);
  UINT64 seconds = 0x1234;
  EXPECT_EQ(get_epoch_time(&seconds), EFI_INVALID_PARAMETER);
  EXPECT_EQ(seconds, 0x1234u);
}
