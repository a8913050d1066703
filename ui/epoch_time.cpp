#include "ui/epoch_time.h"

// Days of the year before each month, by clock month 1..12; entry 13 is the
// length of the year. Row 1 is for leap years.
static const UINT32 days_before_month[2][14] = {
  { 0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
  { 0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static UINTN leap_row(UINT32 year)
{
  return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

EFI_STATUS get_epoch_time(UINT64 *seconds)
{
  EFI_TIME time;
  if (EFI_ERROR(gRT->GetTime(&time, NULL))) {
    return EFI_INVALID_PARAMETER;
  }
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32 year_seconds = 0;
  for (UINT32 year = 1970; year < time.Year; year++) {
    year_seconds += 86400u * days_before_month[leap_row(year)][13];
  }

  INT32 zone_minutes = static_cast<INT16>(time.TimeZone);
  if (time.TimeZone == EFI_UNSPECIFIED_TIMEZONE) {
    // The product's fixed value for a clock without a zone, not a slip for 0.
    zone_minutes = -180;
  }
  const UINT32 day_index = time.Day != 0 ? time.Day - 1u : 0u;
  const UINT32 days = days_before_month[leap_row(time.Year)][time.Month] + day_index;

  UINT32 count = ((days * 24u + time.Hour) * 60u + time.Minute) * 60u + time.Second;
  count += year_seconds;
  count += static_cast<UINT32>(zone_minutes * 60);

  *seconds = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(count)));
  return EFI_SUCCESS;
}
